/*
 * Lays out requests as raw little-endian bytes, header words first and the variable-length parts
 * behind them, and reads replies back by offset. The readers give 0 or no bytes when a message is
 * too short, so a test can look into a failed reply without a bounds check of its own. Two helpers
 * go further: one encrypts keybox content with OpenSSL, the other runs an external image builder
 * and parses what it prints.
 */
#include "requests.h"

#include <openssl/evp.h>

#include <map>
#include <sstream>

#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace secure_side {

namespace {

constexpr uint32_t kIecsEncrypt = 2, kIecsDecrypt = 0;
constexpr uint32_t kKeyboxUnwrap = 0;
constexpr size_t kKeyField = 64;

// The 160-byte IECS request header: command, two key fields {present, reserved, 64 bytes}, the
// payload length; then the payload.
Bytes iecs_request(uint32_t cmd, const std::optional<Bytes>& key1, const std::optional<Bytes>& key2,
                   const Bytes& payload) {
  // The header adds up as 8 bytes, two key fields of 8 + 64, and 8 more: 8 + 144 + 8 = 160.
  Bytes b;
  put32(b, cmd);
  put32(b, 0);
  for (const std::optional<Bytes>* key : {&key1, &key2}) {
    put32(b, key->has_value() ? 1 : 0);
    put32(b, 0);
    Bytes field = key->value_or(Bytes{});
    // A 32-byte private scalar gets 32 zero bytes behind it and an absent key becomes 64 zeros, so
    // the offsets after the field stay fixed.
    field.resize(kKeyField);
    b.insert(b.end(), field.begin(), field.end());
  }
  put32(b, uint32_t(payload.size()));
  put32(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// One argument descriptor of an AES request, inside the message: {u64 offset, u64 length, u32 no
// region, u32 0}; an absent one has offset and length 0.
void put_desc(Bytes& b, uint64_t offset, uint64_t len) {
  // gcm_request passes its running offset even for an empty argument, so it is cleared here.
  if (len == 0) offset = 0;
  put32(b, uint32_t(offset));
  put32(b, uint32_t(offset >> 32));
  put32(b, uint32_t(len));
  put32(b, uint32_t(len >> 32));
  put32(b, 0xFFFFFFFFu);
  put32(b, 0);
}

}  // namespace

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  // The bounds test does not depend on i, so all four bytes are read or none: in an 8-byte message
  // offset 4 gives the word, offset 5 gives 0.
  for (size_t i = 0; off + 4 <= b.size() && i < 4; ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

Bytes tail(const Bytes& b, size_t from) {
  return from < b.size() ? Bytes(b.begin() + long(from), b.end()) : Bytes{};
}

// All or nothing, unlike tail: a range that runs past the end gives no bytes, not a shortened
// piece.
Bytes slice(const Bytes& b, size_t from, size_t len) {
  return from + len <= b.size() ? Bytes(b.begin() + long(from), b.begin() + long(from + len)) : Bytes{};
}

Bytes keyslot_request(const std::string& slot_id) {
  Bytes b;
  // Five words make the 20-byte header; none holds the slot id's length, which follows only from
  // the message's size.
  for (uint32_t w : {0u, 0x1234u, 0xFFFFFFFFu, 0u, 0u}) put32(b, w);
  b.insert(b.end(), slot_id.begin(), slot_id.end());
  return b;
}

Bytes versioned_request(const Versioned& v) {
  Bytes b;
  // Version -1 goes out as 0xFFFFFFFF. These 6 words, 7 zero words and the last two make 15, so
  // the context starts at byte 60.
  for (uint32_t w : {4u, 0x77u, 0u, 1u, v.source, uint32_t(v.version)}) put32(b, w);
  for (int i = 1; i < 8; ++i) put32(b, 0);
  put32(b, v.shared ? 1 : 0);
  put32(b, v.key_size);
  b.insert(b.end(), v.context.begin(), v.context.end());
  return b;
}

Bytes iecs_seal_request(const std::optional<Bytes>& receiver_public,
                        const std::optional<Bytes>& sender_private, const Bytes& cleartext) {
  return iecs_request(kIecsEncrypt, receiver_public, sender_private, cleartext);
}

Bytes iecs_open_request(const std::optional<Bytes>& receiver_private,
                        const std::optional<Bytes>& sender_public, const Bytes& cryptogram) {
  return iecs_request(kIecsDecrypt, receiver_private, sender_public, cryptogram);
}

const Bytes kKeyboxSenderPrivateKey = {0x2e, 0xf3, 0x7f, 0x77, 0xeb, 0x5e, 0xea, 0xad, 0x5e, 0xe5, 0x2c,
                                       0x59, 0x61, 0x72, 0x46, 0xf2, 0x90, 0x1d, 0x81, 0x38, 0xb1, 0xd4,
                                       0xd6, 0x49, 0x87, 0x7c, 0x45, 0xb5, 0xec, 0x4f, 0x6f, 0x1e};

Bytes keybox_request(const Bytes& keybox) {
  Bytes b;
  put32(b, kKeyboxUnwrap);
  put32(b, 0);
  put32(b, uint32_t(keybox.size()));
  put32(b, 0);
  b.insert(b.end(), keybox.begin(), keybox.end());
  return b;
}

// The key must have 32 bytes and the nonce 12, GCM's default: OpenSSL gets bare pointers and
// cannot check. The tag exists only after the final step, which itself writes no bytes in GCM. Any
// failed step gives an empty result.
Bytes seal_content(const Bytes& key, const Bytes& nonce, const Bytes& content) {
  Bytes out(content.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, content.data(), int(content.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + content.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + content.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes{};
}

Bytes gcm_request(const Bytes& token, bool encrypt, const Bytes& iv, const Bytes& aad, const Bytes& text,
                  const Bytes& tag) {
  constexpr uint32_t kCmdAes = 2, kOpaque = 1, kGcm = 4;
  constexpr size_t kHeader = 200;  // no region descriptors follow: every argument is in the message
  Bytes b;
  put32(b, kCmdAes);
  put32(b, 0);
  size_t at = kHeader;
  // Inputs are placed back to back after the header of 8 + 7 * 24 + 24 = 200 bytes. With a 32-byte
  // token and a 12-byte IV, the IV is at 200 + 32 = 232 and the additional data at 244. The loop
  // that appends the bytes must keep this order.
  for (const Bytes* in : {&token, &iv, &aad, &text, &tag}) {
    put_desc(b, at, in->size());
    at += in->size();
  }
  // The two output offsets count from the start of the reply, not of this request.
  put_desc(b, 8, text.size());                     // text_out
  put_desc(b, 8 + text.size(), encrypt ? 16 : 0);  // tag_out
  for (uint32_t w : {kOpaque, 0u, kGcm, 0u, encrypt ? 1u : 0u, 0u}) put32(b, w);
  for (const Bytes* in : {&token, &iv, &aad, &text, &tag}) b.insert(b.end(), in->begin(), in->end());
  return b;
}

std::string trusted_key_pem(const std::string& name) {
  return std::string(BOARDKEEPER_KEY_DIR) + "/" + name + ".pem";
}

Image build_image(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  testsupport::OracleResult r = testsupport::run_oracle(BOARDKEEPER_IMAGE_BUILDER, {}, input);
  std::map<std::string, Bytes> out;
  std::istringstream words(r.out);
  // The builder prints pairs of a name and a hex string; a name it did not print gives an empty
  // part below.
  std::string name, hex;
  while (words >> name >> hex) out[name] = testsupport::from_hex(hex);
  if (r.exit_code != 0) return {};
  return {out["header"], out["body"]};
}

}  // namespace secure_side
