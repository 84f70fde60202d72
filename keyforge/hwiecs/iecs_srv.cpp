// The request reader of "com.orvik.halden.hwiecs".
#define LOG_TAG "iecs"

#include <openssl/crypto.h>

#include "halden/log.h"
#include "hwiecs/byte_reader.h"
#include "hwiecs/hwiecs.h"
#include "hwiecs/iecs.h"

namespace {

constexpr uint32_t kMinMsgSize = 8;
// Each key slot is 64 bytes behind its presence flag: key 1 fills 16-79, key 2 fills 88-151, and
// the payload length follows at 152.
constexpr size_t kOffKey1Present = 8;
constexpr size_t kOffKey1 = 16;
constexpr size_t kOffKey2Present = 80;
constexpr size_t kOffKey2 = 88;
constexpr size_t kOffPayloadLen = 152;
constexpr size_t kSuccessHeaderSize = 16;
constexpr size_t kFailureReplySize = 8;

// Results without a status of their own, ERR_GENERIC among them, become IECS_STATUS_FAILED.
uint32_t status_of(int engine_result) {
  switch (engine_result) {
    case NO_ERROR:
      return IECS_STATUS_OK;
    case ERR_INVALID_ARGS:
      return IECS_STATUS_MALFORMED;
    case ERR_NO_MEMORY:
      return IECS_STATUS_NO_MEMORY;
    case ERR_IO:
      return IECS_STATUS_REFUSED;
    case ERR_AUTH_FAILED:
      return IECS_STATUS_AUTH_FAILED;
    default:
      return IECS_STATUS_FAILED;
  }
}

// The decrypt branch: opens the cryptogram in the payload into `cleartext`.
int iecs_handle_dec_verify(const iecs_request_keys& keys, const uint8_t* payload, size_t payload_len,
                           uint8_t (&cleartext)[kIecsMaxOutputSize], size_t* out_len) {
  size_t cleartext_len = 0;
  // Here key1 is the receiver's private key and key2 the sender's public key; encryption reads the
  // same slots as receiver public and sender private.
  int rc = iecs_decrypt_and_verify(keys.key1, keys.key2, 0, payload, payload_len, cleartext, &cleartext_len,
                                   sizeof(cleartext));
  HALDEN_ASSERT(cleartext_len <= sizeof(cleartext));
  *out_len = cleartext_len;
  return rc;
}

// The engine result of a decrypt or encrypt request; the output goes to `out`.
int run_command(uint32_t cmd, const uint8_t* request, size_t msg_len, uint8_t (&out)[kIecsMaxOutputSize],
                size_t* out_len) {
  uint32_t payload_len = 0;
  ByteReader at_len(request + kOffPayloadLen, 4);
  at_len.u32(&payload_len);
  iecs_request_keys keys{};
  // The header size is checked first, so the subtraction cannot wrap. The declared length must
  // then match the rest of the message exactly: trailing bytes are refused as well as missing
  // ones.
  if (msg_len < kIecsRequestHeaderSize || payload_len != msg_len - kIecsRequestHeaderSize ||
      !iecs_read_request_keys(request, &keys)) {
    return ERR_INVALID_ARGS;
  }
  const uint8_t* payload = request + kIecsRequestHeaderSize;
  if (cmd == IECS_CMD_DECRYPT_AND_VERIFY)
    return iecs_handle_dec_verify(keys, payload, payload_len, out, out_len);
  return iecs_encrypt_and_sign(keys.key1, keys.key2, 0, payload, payload_len, out, out_len, sizeof(out));
}

}  // namespace

// The request can carry private keys and either buffer can hold cleartext, so all are wiped
// whichever way the handler returns. OPENSSL_cleanse is used because a plain memset on a dying
// object may be optimised away.
iecs_message_buffers::~iecs_message_buffers() {
  OPENSSL_cleanse(request, sizeof request);
  OPENSSL_cleanse(reply_header, sizeof reply_header);
  OPENSSL_cleanse(output, sizeof output);
}

// Leaves null for an absent key, which the engine takes as the device key. Present keys are not
// copied: the pointers lead into the header, so the request buffer must outlive them. A flag other
// than 0 or 1 fails the request and leaves out untouched.
bool iecs_read_request_keys(const uint8_t* header, iecs_request_keys* out) {
  uint32_t key1_present = 0, key2_present = 0;
  ByteReader flag1(header + kOffKey1Present, 4), flag2(header + kOffKey2Present, 4);
  if (!flag1.u32(&key1_present) || !flag2.u32(&key2_present) || key1_present > 1 || key2_present > 1)
    return false;
  out->key1 = key1_present ? header + kOffKey1 : nullptr;
  out->key2 = key2_present ? header + kOffKey2 : nullptr;
  return true;
}

// Returns the message length, or a negative error. Once get_msg has succeeded, every path hands
// the message back with put_msg. buf must have room for kIecsMaxMsgSize bytes.
int iecs_receive_request(handle_t chan, uint8_t* buf) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc != NO_ERROR) return rc;
  if (info.len < kMinMsgSize || info.len > kIecsMaxMsgSize) {
    put_msg(chan, info.id);
    return ERR_BAD_LEN;
  }
  iovec iov = {buf, kIecsMaxMsgSize};
  ipc_msg msg = {1, &iov, 0, nullptr};
  ssize_t n = read_msg(chan, info.id, 0, &msg);
  put_msg(chan, info.id);
  if (n < 0) return int(n);
  // A read shorter than the announced length would leave part of buf unfilled, so it counts as an
  // error.
  if (size_t(n) != info.len) return ERR_BAD_LEN;
  return int(n);
}

// Sends header and output as one message; anything but a complete send is an error. A failure
// reply passes an output length of 0.
int iecs_send_reply(handle_t chan, iecs_message_buffers& b, size_t header_len, size_t output_len) {
  iovec iov[2] = {{b.reply_header, header_len}, {b.output, output_len}};
  ipc_msg msg = {2, iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &msg);
  if (sent < 0) return int(sent);
  return size_t(sent) == header_len + output_len ? NO_ERROR : ERR_BAD_LEN;
}

int iecs_read_req(const hipc_port*, handle_t chan, void*) {
  iecs_message_buffers b;
  int msg_len = iecs_receive_request(chan, b.request);
  if (msg_len < 0) {
    HALDEN_LOG("Failed (%d) to receive IECS request header\n", msg_len);
    return 1;
  }
  uint32_t cmd = 0;
  // The result needs no check, as iecs_receive_request accepts nothing shorter than 8 bytes.
  ByteReader(b.request, size_t(msg_len)).u32(&cmd);

  uint32_t status = IECS_STATUS_MALFORMED;
  size_t out_len = 0;
  if (cmd == IECS_CMD_DECRYPT_AND_VERIFY || cmd == IECS_CMD_ENCRYPT_AND_SIGN) {
    status = status_of(run_command(cmd, b.request, size_t(msg_len), b.output, &out_len));
  } else {
    HALDEN_LOG("Invalid IECS command: %d\n", int(cmd));
  }

  // The reply repeats the command with its lowest bit set, for unknown commands too; command 6
  // would come back as 7.
  store_le32(b.reply_header, cmd | 1);
  store_le32(b.reply_header + 4, status);
  size_t header_len = kFailureReplySize;
  // The output length is used only on success, because the engine may set it before failing:
  // sealing 10 bytes into a 181-byte buffer reports 182 and an error.
  if (status == IECS_STATUS_OK) {
    store_le32(b.reply_header + 8, uint32_t(out_len));
    store_le32(b.reply_header + 12, 0);
    header_len = kSuccessHeaderSize;
  }
  int rc = iecs_send_reply(chan, b, header_len, status == IECS_STATUS_OK ? out_len : 0);
  if (rc != NO_ERROR) {
    HALDEN_LOG("IPC failed: (%d)\n", rc);
    return 3;
  }
  return NO_ERROR;
}

const hipc_srv_ops kHwiecsOps = {nullptr, iecs_read_req, nullptr, nullptr, nullptr};
