/*
 * Builds a whole message in one static buffer, then copies it piece by piece into heap fragments
 * that are passed to the runtime. The message header is part of the data being cut, so only the
 * first fragment contains it, while each fragment has a header of its own. Since the buffer and
 * the message id are shared by all calls, a call must finish before the next one begins.
 */
#include "glimmet.h"

#include <cstring>

#include "log.h"
#include "mosa/mosa.h"
#include "pb_encode.h"

namespace health {

namespace {

struct GlimmetState {
  uint8_t buffer[kGlimmetHeaderSize + kGlimmetMaxBody];  // message header, then the body
  uint8_t message_id;                                    // counted up once per message sent completely
};

GlimmetState glimmet;

}  // namespace

int32_t GlimmetSend(uint16_t message_type, uint8_t version, const pb_msgdesc_t* fields, const void* payload,
                    uint32_t length) {
  // A null payload is accepted only with length 0, also when fields is given and the length is
  // otherwise ignored.
  if (payload == nullptr && length != 0) {
    return -1;
  }
  uint8_t* const header = glimmet.buffer;
  uint8_t* const body = glimmet.buffer + kGlimmetHeaderSize;
  std::memset(header, 0, kGlimmetHeaderSize);

  uint32_t body_len = 0;
  if (fields != nullptr) {
    pb_ostream_t stream = pb_ostream_from_buffer(body, kGlimmetMaxBody);
    if (!pb_encode(&stream, fields, payload)) {
      mosaLog(MOSA_LOG_ERROR, "%s Error encoding message", kGlimmetTag);
      return -1;
    }
    body_len = static_cast<uint32_t>(stream.bytes_written);
  } else {
    if (length > kGlimmetMaxBody) {
      mosaLog(MOSA_LOG_WARN, "%s Insufficient Glimmet memory", kGlimmetTag);
      return -1;
    }
    if (length != 0) {  // a null payload may come with length 0
      std::memcpy(body, payload, length);
    }
    body_len = length;
  }

  header[1] = static_cast<uint8_t>(message_type >> 8);
  header[2] = static_cast<uint8_t>(message_type & 0xFF);
  header[3] = version;

  uint32_t remaining = body_len + kGlimmetHeaderSize;
  const uint8_t* position = header;
  uint8_t index = 0;
  while (remaining > 0) {
    // A full body of 2044 bytes makes 2048 with the message header, which gives one fragment of
    // 2044 bytes and a last one of 4.
    const bool last = remaining <= kGlimmetMaxFragmentData;
    const uint32_t n = last ? remaining : kGlimmetMaxFragmentData;
    auto* fragment = static_cast<uint8_t*>(mosaHeapAlloc(n + kGlimmetHeaderSize));
    if (fragment == nullptr) {
      mosaLog(MOSA_LOG_WARN, "%s Cannot allocate fragment!", kGlimmetTag);
      return -1;
    }
    // Bit 0 marks the last fragment and the high four bits carry the message id, of which the cast
    // keeps only the low four bits: id 18 in a last fragment gives 0x21.
    fragment[0] = static_cast<uint8_t>((last ? 1 : 0) | (glimmet.message_id << 4));
    fragment[1] = index;
    fragment[2] = static_cast<uint8_t>(n >> 8);
    fragment[3] = static_cast<uint8_t>(n & 0xFF);
    std::memcpy(fragment + kGlimmetHeaderSize, position, n);
    // The runtime frees the fragment whether or not the send succeeds.
    mosaSendMessageToHostEndpoint(fragment, n + kGlimmetHeaderSize, kGlimmetHostMessageType, 0, mosaHeapFree);
    position += n;
    remaining -= n;
    index = static_cast<uint8_t>(index + 1);
  }
  // An early return skips this step, so the next message uses the same id again.
  glimmet.message_id = static_cast<uint8_t>(glimmet.message_id + 1);
  return 0;
}

}  // namespace health
