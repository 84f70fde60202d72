// The request reader of "com.orvik.halden.hwkeybox" and the keybox unwrap.
#define LOG_TAG "keybox"

#include <openssl/crypto.h>

#include "halden/log.h"
#include "hwiecs/byte_reader.h"
#include "hwiecs/hwiecs.h"
#include "hwiecs/iecs_aead.h"
#include "hwkeybox/hwkeybox.h"

namespace {

// The header cryptogram, a 12-byte nonce and a 16-byte tag add up to the overhead: 204 + 12 + 16 =
// 232. These offsets index the keybox itself, while the length offsets below index the whole
// request.
constexpr size_t kHeaderCryptogramSize = 204;  // a cryptogram of the 32-byte content key
constexpr size_t kContentKeySize = 32;
constexpr size_t kOffContentNonce = 204;
constexpr size_t kOffContent = 216;
constexpr size_t kContentOverhead = 232;  // header cryptogram, nonce and tag
constexpr size_t kOffUnwrapLen = 8;
constexpr size_t kUnwrapHeaderSize = 16;
constexpr size_t kOffWithKeysLen = 152;
constexpr size_t kWithKeysHeaderSize = 160;
constexpr size_t kMaxOutputSize = kIecsMaxOutputSize;
constexpr size_t kSuccessHeaderSize = 16;
constexpr size_t kFailureReplySize = 8;
constexpr int kReceiveOrSendFailed = 4;
// The keybox port receives with the IECS port's reader and buffers.
static_assert(kKeyboxMaxMsgSize == kIecsMaxMsgSize);

// The keybox of a request whose u64 length sits at `len_off` and whose keybox follows at
// `keybox_off`; false unless the message holds exactly that keybox.
bool locate_keybox(const uint8_t* request, size_t msg_len, size_t len_off, size_t keybox_off,
                   uint64_t* out_len) {
  uint64_t keybox_len = 0, end = 0;
  ByteReader r(request, msg_len);
  if (!r.skip(len_off) || !r.u64(&keybox_len)) return false;
  // The sum must equal the message size exactly, so trailing bytes are refused as well as a short
  // keybox. A length of 2^64 - 8 with the 16-byte header would wrap to 8 and is refused as an
  // overflow. On success the length is bounded by the message, so the callers' casts to size_t
  // lose nothing.
  if (__builtin_add_overflow(keybox_len, uint64_t(keybox_off), &end) || end != msg_len) return false;
  *out_len = keybox_len;
  return true;
}

// Expects one of the two known commands, since whatever is not KEYBOX_CMD_UNWRAP is parsed as the
// form with keys. Writes out_len only when the keybox opens.
uint32_t serve(uint32_t cmd, const uint8_t* request, size_t msg_len, uint8_t* out, size_t* out_len) {
  uint64_t keybox_len = 0;
  if (cmd == KEYBOX_CMD_UNWRAP) {
    if (!locate_keybox(request, msg_len, kOffUnwrapLen, kUnwrapHeaderSize, &keybox_len))
      return KEYBOX_STATUS_MALFORMED;
    return keybox_unwrap(nullptr, kKeyboxSenderPublicKey, request + kUnwrapHeaderSize, size_t(keybox_len),
                         out, kMaxOutputSize, out_len);
  }
  iecs_request_keys keys{};
  // The length check has to come first: it proves that the whole 160-byte header is present, and
  // the key reader is not told the message size.
  if (!locate_keybox(request, msg_len, kOffWithKeysLen, kWithKeysHeaderSize, &keybox_len) ||
      !iecs_read_request_keys(request, &keys)) {
    return KEYBOX_STATUS_MALFORMED;
  }
  return keybox_unwrap(keys.key1, keys.key2, request + kWithKeysHeaderSize, size_t(keybox_len), out,
                       kMaxOutputSize, out_len);
}

}  // namespace

uint32_t keybox_unwrap(const uint8_t* receiver_priv, const uint8_t* sender_pub, const uint8_t* keybox,
                       size_t keybox_len, uint8_t* out, size_t out_cap, size_t* out_len) {
  // This minimum keeps the fixed offsets inside the keybox and the subtraction of kOffContent from
  // wrapping. At 248 bytes, 32 remain for the open: 16 of ciphertext and 16 of tag.
  if (keybox_len < kKeyboxMinSize) {
    HALDEN_LOG("Keybox too short: %zu\n", keybox_len);
    return KEYBOX_STATUS_MALFORMED;
  }
  uint8_t content_key[kContentKeySize] = {};
  size_t key_len = 0;
  int rc = iecs_decrypt_and_verify(receiver_priv, sender_pub, 0, keybox, kHeaderCryptogramSize, content_key,
                                   &key_len, sizeof content_key);
  if (rc != NO_ERROR) {
    OPENSSL_cleanse(content_key, sizeof content_key);
    HALDEN_LOG("IECS failed for keybox header: %d\n", rc);
    return KEYBOX_STATUS_NOT_OPENED;
  }
  uint32_t err = 0;
  iecs_aead_result opened =
      iecs_aead_open(content_key, keybox + kOffContentNonce, nullptr, 0, keybox + kOffContent,
                     keybox_len - kOffContent, out, out_cap, &err);
  // Wiped before the result is examined, so the key is gone from the stack whichever case returns.
  OPENSSL_cleanse(content_key, sizeof content_key);
  switch (opened) {
    case IECS_AEAD_OK:
      *out_len = keybox_len - kContentOverhead;
      return KEYBOX_STATUS_OK;
    case IECS_AEAD_INIT_FAILED:
      HALDEN_LOG("Unable to initialize AEAD context: 0x%x\n", err);
      return KEYBOX_STATUS_AEAD_SETUP;
    case IECS_AEAD_FAILED:
      break;
  }
  // A content failure gives the same status as a header failure; only the log tells them apart.
  HALDEN_LOG("BoringSSL error in AEAD decryption: 0x%x\n", err);
  return KEYBOX_STATUS_NOT_OPENED;
}

int keybox_read_req(const hipc_port*, handle_t chan, void*) {
  iecs_message_buffers b;
  int msg_len = iecs_receive_request(chan, b.request);
  if (msg_len < 0) {
    HALDEN_LOG("Failed (%d) to receive Keybox message\n", msg_len);
    return kReceiveOrSendFailed;
  }
  uint32_t cmd = 0;
  ByteReader(b.request, size_t(msg_len)).u32(&cmd);

  uint32_t status = KEYBOX_STATUS_MALFORMED;
  // This word answers an unknown command, so 3 is answered with 3. The known commands are even and
  // get cmd + 1, so 2000 is answered with 2001.
  uint32_t reply_word = cmd | 1;
  size_t out_len = 0;
  if (cmd == KEYBOX_CMD_UNWRAP || cmd == KEYBOX_CMD_UNWRAP_WITH_KEYS) {
    reply_word = cmd + 1;
    status = serve(cmd, b.request, size_t(msg_len), b.output, &out_len);
  } else {
    HALDEN_LOG("Invalid Keybox command: %d\n", int(cmd));
  }

  store_le32(b.reply_header, reply_word);
  store_le32(b.reply_header + 4, status);
  size_t header_len = kFailureReplySize;
  // The length and the cleartext go out only on success; a failure reply stops after the status
  // word, at 8 bytes.
  if (status == KEYBOX_STATUS_OK) {
    store_le64(b.reply_header + 8, out_len);
    header_len = kSuccessHeaderSize;
  }
  return iecs_send_reply(chan, b, header_len, status == KEYBOX_STATUS_OK ? out_len : 0) == NO_ERROR
             ? NO_ERROR
             : kReceiveOrSendFailed;
}

const hipc_srv_ops kHwkeyboxOps = {nullptr, keybox_read_req, nullptr, nullptr, nullptr};
