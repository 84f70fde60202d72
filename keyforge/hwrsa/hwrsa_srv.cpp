// The request reader of "com.orvik.halden.hwrsa": framing, the packed data arguments, the reply.
#define LOG_TAG "hwrsa_srv"

#include <openssl/crypto.h>

#include "halden/log.h"
#include "hwrsa.h"
#include "hwrsa_checks.h"

namespace {

// Handles one client message per call: it is copied into a zero-filled buffer, its header decoded,
// its descriptors turned into pointers, and the command passed on to be encrypted or verified.
// Transport errors, a bad length or a non-zero reserved word end the call with a negative status
// and no reply. Past that point each outcome, refusals included, is sent as a status in a reply. A
// ciphertext goes straight into the reply buffer, right after the 8-byte header.
constexpr uint32_t kOffCmd = 0;
constexpr uint32_t kOffReserved = 4;
constexpr uint32_t kOffE = 8;
constexpr uint32_t kOffDesc = 16;
// Each descriptor is an offset and a size of 8 bytes each, so the three fill bytes 16 to 63 and
// the arguments can start at 64.
constexpr uint32_t kDescSize = 16;
constexpr uint32_t kDescCount = 3;

uint64_t le_read(const uint8_t* p, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
uint32_t le32_at(const uint8_t* buf, uint32_t off) {
  return uint32_t(le_read(buf + off, 4));
}
void put_le32(uint8_t* p, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct data_desc {
  uint64_t offset;
  uint64_t size;
};

// Both buffers live for one request; they may hold a plaintext, so they are wiped at the end.
struct HwrsaBuffers {
  // The zero fill makes descriptors beyond a short message read as size 0, and the full-size array
  // keeps the header reads in bounds.
  alignas(8) uint8_t request[kHwrsaMaxMsgSize] = {};
  alignas(8) uint8_t reply[kHwrsaMaxMsgSize] = {};
  ~HwrsaBuffers() {
    OPENSSL_cleanse(request, sizeof request);
    OPENSSL_cleanse(reply, sizeof reply);
  }
};

data_desc desc_at(const uint8_t* request, uint32_t i) {
  const uint8_t* p = request + kOffDesc + kDescSize * i;
  return {le_read(p, 8), le_read(p + 8, 8)};
}

// Places a present argument at `expected`: it must start there and end within `limit`. On success
// *out covers buf[offset, offset + size). A failure is logged, followed by the argument's line.
bool place(const data_desc& d, uint64_t expected, uint64_t limit, uint8_t* buf, const char* name,
           hwrsa_arg* out) {
  // The sum is tested for wrap-around before the limit: offset 64 with size 2^64 - 11 would wrap
  // to 53 and pass as inside the message.
  uint64_t end = 0;
  if (d.offset != expected) {
    HALDEN_LOG("offset is not equal to the one specified by data_desc\n");
  } else if (__builtin_add_overflow(d.offset, d.size, &end)) {
    HALDEN_LOG("the calculation of offset overflows\n");
  } else if (end > limit) {
    HALDEN_LOG("offset (%zu) exceeds the maximum message size\n", size_t(end));
  } else {
    *out = {buf + d.offset, d.size};
    return true;
  }
  HALDEN_LOG("failed to set %s\n", name);
  return false;
}

// Request arguments, packed from offset 64 in descriptor order.
class InputPacker {
 public:
  InputPacker(uint8_t* request, uint64_t msg_len) : request_(request), msg_len_(msg_len) {}
  bool next(const data_desc& d, const char* name, hwrsa_arg* out) {
    // Size 0 means absent: the offset is ignored, `out` stays null and the next argument keeps the
    // same expected start. Whether absence is an error is left to hwrsa_encrypt and hwrsa_verify.
    if (d.size == 0) return true;
    if (!place(d, running_, msg_len_, request_, name, out)) return false;
    running_ = d.offset + d.size;
    return true;
  }

 private:
  uint8_t* request_;
  uint64_t msg_len_;
  uint64_t running_ = kHwrsaRequestHeaderSize;
};

bool place_ct_out(const data_desc& d, uint8_t* reply, hwrsa_arg* out) {
  return d.size == 0 || place(d, kHwrsaReplyHeaderSize, kHwrsaMaxMsgSize, reply, "ct_out", out);
}

// The reply's status and length for one request of `msg_len` bytes.
struct Outcome {
  int32_t status;
  uint64_t reply_len;
};

Outcome serve(uint8_t* request, uint64_t msg_len, uint8_t* reply) {
  const uint32_t cmd = le32_at(request, kOffCmd);
  const uint32_t e = le32_at(request, kOffE);
  data_desc desc[kDescCount];
  for (uint32_t i = 0; i < kDescCount; ++i) desc[i] = desc_at(request, i);
  InputPacker inputs(request, msg_len);

  switch (cmd) {
    case HWRSA_CMD_ENCRYPT: {
      hwrsa_arg pt_in, n_in, ct_out;
      // Each call moves the expected start, so the descriptors must be taken in order: 10 bytes at
      // 64 put the modulus at 74.
      if (!inputs.next(desc[0], "pt_in", &pt_in) || !inputs.next(desc[1], "n_in", &n_in) ||
          !place_ct_out(desc[2], reply, &ct_out))
        return {ERR_INVALID_ARGS, kHwrsaReplyHeaderSize};
      int32_t status = hwrsa_encrypt(e, pt_in, n_in, ct_out);
      // Only success sends the ciphertext area; place() has kept 8 + size within the reply buffer.
      return {status, status == NO_ERROR ? kHwrsaReplyHeaderSize + ct_out.size : kHwrsaReplyHeaderSize};
    }
    case HWRSA_CMD_VERIFY: {
      hwrsa_arg n_in, hash_in, sign_in;
      if (!inputs.next(desc[0], "n_in", &n_in) || !inputs.next(desc[1], "hash_in", &hash_in) ||
          !inputs.next(desc[2], "sign_in", &sign_in))
        return {ERR_INVALID_ARGS, kHwrsaReplyHeaderSize};
      return {hwrsa_verify(e, n_in, hash_in, sign_in), kHwrsaReplyHeaderSize};
    }
    default:
      HALDEN_LOG("unsupported request: %d\n", int(cmd));
      return {ERR_NOT_IMPLEMENTED, kHwrsaReplyHeaderSize};
  }
}

// Reads the whole message into `request`; its length, or a negative status (no reply is sent).
int read_request(handle_t chan, uint8_t* request) {
  ipc_msg_info msg_inf{};
  int rc = get_msg(chan, &msg_inf);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to get_msg()\n", rc);
    return rc;
  }
  // Checked before reading, because the buffer holds kHwrsaMaxMsgSize bytes. The exits below each
  // call put_msg, since get_msg has succeeded by now.
  if (msg_inf.len < kHwrsaMinMsgSize || msg_inf.len > kHwrsaMaxMsgSize) {
    HALDEN_LOG("unexpected msg size: buffer too small or too big\n");
    put_msg(chan, msg_inf.id);
    return ERR_BAD_LEN;
  }
  iovec iov = {request, kHwrsaMaxMsgSize};
  ipc_msg msg = {1, &iov, 0, nullptr};
  rc = int(read_msg(chan, msg_inf.id, 0, &msg));
  if (rc < 0) {
    HALDEN_LOG("failed (%d) to read_msg()\n", rc);
    put_msg(chan, msg_inf.id);
    return rc;
  }
  HALDEN_ASSERT(rc == (int)msg_inf.len);
  put_msg(chan, msg_inf.id);
  return rc;
}

}  // namespace

int hwrsa_read_req(const hipc_port*, handle_t chan, void*) {
  HwrsaBuffers buffers;
  int msg_len = read_request(chan, buffers.request);
  if (msg_len < 0) {
    HALDEN_LOG("failed (%d) to hwrsa_read_req()\n", msg_len);
    return msg_len;
  }
  // A message shorter than the header reads as zeros beyond its end.
  uint32_t reserved = le32_at(buffers.request, kOffReserved);
  if (reserved != 0) {
    HALDEN_LOG("bad general header, reserved not 0, (%d)\n", int(reserved));
    return ERR_NOT_VALID;
  }

  // Commands 2 and 4 are answered as 3 and 5. This word and the status fill bytes 0 to 7, so
  // neither overlaps a ciphertext, which starts at 8.
  put_le32(buffers.reply, le32_at(buffers.request, kOffCmd) | 1u);
  Outcome outcome = serve(buffers.request, uint64_t(msg_len), buffers.reply);
  put_le32(buffers.reply + 4, uint32_t(outcome.status));

  iovec iov = {buffers.reply, outcome.reply_len};
  ipc_msg msg = {1, &iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &msg);
  if (sent != ssize_t(outcome.reply_len)) {
    HALDEN_LOG("failed (%d) to send message. Expected to send %zu bytes.\n", int(sent),
               size_t(outcome.reply_len));
    // A short send has no negative code to pass on: 6 of 8 bytes becomes ERR_BAD_LEN.
    return sent < 0 ? int(sent) : ERR_BAD_LEN;
  }
  return NO_ERROR;
}

const hipc_srv_ops kHwrsaOps = {nullptr, hwrsa_read_req, nullptr, nullptr, nullptr};
