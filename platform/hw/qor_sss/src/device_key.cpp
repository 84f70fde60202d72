/*
 * Derives 32-byte keys from a device secret and packs or opens 48-byte wrapped keys. Both uses
 * rest on engine_kdf: derive_device_key passes it a caller's descriptor, while make_key48 and
 * unwrap_key48 pass a different label and no context to get the same wrapping key. A blob made
 * under one secret therefore fails the unwrap check under another.
 */
#include "hw/qor_sss/device_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

namespace hw::qor_sss {

namespace {

constexpr char kDeviceKeyLabel[] = "qor sss device key";
constexpr char kWrappingKeyLabel[] = "qor sss key wrapping key";
constexpr uint8_t kKey48Header[8] = {'Q', 'K', '4', '8', 0x01, 0x00, 0x20, 0x00};

// RFC 3394 key wrap (encrypt) or unwrap (decrypt) of 32 key bytes with AES-256; false when the
// unwrap's integrity check fails.
bool key_wrap(const Key32& kek, bool wrap, const uint8_t* in, size_t in_len, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr, wrap ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, int(in_len)) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &m) == 1 && size_t(n + m) == (wrap ? in_len + 8 : in_len - 8);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

DeviceSecret default_device_secret() {
  DeviceSecret s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(0xC0 + 3 * i);
  return s;
}

// One block of an HMAC-SHA256 counter-mode KDF. The MAC covers the counter 1, the label without
// its terminator, a zero byte, the context and the output length in bits: the last bytes 0, 0, 1,
// 0 are big-endian 256, for 32 bytes. Changing any of these changes the wrapping key too, so
// existing key48 blobs would stop opening.
Key32 engine_kdf(const DeviceSecret& secret, const char* label, const uint8_t* context, size_t context_len) {
  std::vector<uint8_t> input = {0, 0, 0, 1};
  input.insert(input.end(), label, label + std::strlen(label));
  input.push_back(0);
  if (context_len) input.insert(input.end(), context, context + context_len);
  input.insert(input.end(), {0, 0, 1, 0});
  Key32 out{};
  unsigned n = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), input.data(), input.size(), out.data(), &n);
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

Key32 derive_device_key(const DeviceSecret& secret, const uint8_t* descriptor, size_t len) {
  return engine_kdf(secret, kDeviceKeyLabel, descriptor, len);
}

// key48 must point at 48 readable bytes: the 8-byte header, then 40 bytes that unwrap to 32.
std::optional<Key32> unwrap_key48(const DeviceSecret& secret, const uint8_t* key48) {
  if (std::memcmp(key48, kKey48Header, sizeof kKey48Header) != 0) return std::nullopt;
  Key32 kek = engine_kdf(secret, kWrappingKeyLabel, nullptr, 0);
  Key32 key{};
  bool ok = key_wrap(kek, false, key48 + 8, 40, key.data());
  OPENSSL_cleanse(kek.data(), kek.size());
  if (ok) return key;
  // A failed unwrap may have written output already, so the buffer is wiped before it goes out of
  // scope.
  OPENSSL_cleanse(key.data(), key.size());
  return std::nullopt;
}

Key48 make_key48(const DeviceSecret& secret, const Key32& key) {
  Key48 out{};
  std::memcpy(out.data(), kKey48Header, sizeof kKey48Header);
  key_wrap(engine_kdf(secret, kWrappingKeyLabel, nullptr, 0), true, key.data(), key.size(), out.data() + 8);
  return out;
}

}  // namespace hw::qor_sss
