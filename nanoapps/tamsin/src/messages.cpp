/*
 * Sends records to clients: to host endpoints as encoded protobuf, to nanoapps as a plain copy of
 * the struct. Both paths place the data in a runtime heap block and pass mosaHeapFree along as its
 * release function.
 */
#include "messages.h"

#include <cstring>

#include "log.h"
#include "mosa/mosa.h"
#include "pb_encode.h"

namespace tamsin {

bool SendHostMessage(uint16_t endpoint, uint32_t type, const pb_msgdesc_t* fields, const void* record) {
  size_t size = 0;
  // Measuring first gives a buffer of exactly the encoded size; callback fields must therefore
  // encode the same way in both passes.
  if (!pb_get_encoded_size(&size, fields, record)) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to calculate encoded size for message %d", kTag,
            static_cast<int>(type));
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(mosaHeapAlloc(static_cast<uint32_t>(size)));
  if (buffer == nullptr) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to allocate %zu bytes for message %d", kTag, size,
            static_cast<int>(type));
    return false;
  }
  pb_ostream_t stream = pb_ostream_from_buffer(buffer, size);
  if (!pb_encode(&stream, fields, record)) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to encode protobuf for message %d, error %s", kTag,
            static_cast<int>(type), PB_GET_ERROR(&stream));
    // The buffer has not been handed over yet, so it must be freed here.
    mosaHeapFree(buffer);
    return false;
  }
  if (!mosaSendMessageToHostEndpoint(buffer, stream.bytes_written, type, endpoint, mosaHeapFree)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to send message %d", kTag, static_cast<int>(type));
    return false;
  }
  return true;
}

bool SendNanoappEvent(uint32_t instance, uint16_t type, const void* record, size_t size) {
  void* data = mosaHeapAlloc(static_cast<uint32_t>(size));
  if (data == nullptr) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to allocate %zu bytes for message %d", kTag, size, type);
    return false;
  }
  // Copying lets callers pass a local record, as HandleNanoappRequest does with its ack.
  std::memcpy(data, record, size);
  if (!mosaSendEvent(type, data, mosaHeapFree, instance)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to send message %d", kTag, type);
    return false;
  }
  return true;
}

}  // namespace tamsin
