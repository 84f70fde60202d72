// HKDF-SHA-256 on the engine's HMAC.
#define LOG_TAG "keyforge-srv"

#include <openssl/crypto.h>

#include <cstring>

#include "keyforge_cmds.h"
#include "sss/sss_hash.h"

namespace {

// Derives key material with HMAC-SHA-256 in two steps: keyforge_hkdf_sha256 extracts a 32-byte key
// from the request's IKM and the salt, then keyforge_hkdf_expand stretches it block by block. The
// expand step can also be called alone with a device-key descriptor.
constexpr size_t kHashLen = 32;
constexpr size_t kMaxHkdfLen = 255 * kHashLen;
constexpr size_t kMaxInfoLen = 256;
constexpr size_t kMaxOutLen = 256;

}  // namespace

int32_t keyforge_hkdf_expand(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                             uint32_t key_type, const uint8_t* info, size_t info_len) {
  if (out_len > kMaxHkdfLen || info_len > kMaxInfoLen) return ERR_INVALID_ARGS;
  const size_t blocks = (out_len + kHashLen - 1) / kHashLen;
  // The rounded size is what counts, since whole blocks are written: 250 bytes need 8 blocks, or
  // 256, and pass, while 257 need 9, or 288, and are refused.
  if (blocks * kHashLen > kMaxOutLen) return ERR_INVALID_ARGS;
  // T(i-1) | info | i
  alignas(4) uint8_t work[kHashLen + kMaxInfoLen + 1] = {};
  if (info_len) std::memcpy(work + kHashLen, info, info_len);
  int32_t rc = NO_ERROR;
  for (size_t i = 1; i <= blocks && rc >= 0; ++i) {
    // The counter goes right behind the info, overwriting the previous round's value in the same
    // place.
    work[kHashLen + info_len] = uint8_t(i);
    uint8_t* t = out + kHashLen * (i - 1);
    // T(1) has no previous block in front of the info.
    const uint8_t* data = i == 1 ? work + kHashLen : work;
    const size_t data_len = (i == 1 ? 0 : kHashLen) + info_len + 1;
    rc = sss_mb_hmac_sha256(t, kHashLen, key, key_len, key_type, data, data_len);
    if (rc >= 0) std::memcpy(work, t, kHashLen);
  }
  OPENSSL_cleanse(work, sizeof work);
  return rc < 0 ? rc : int32_t(out_len);
}

int32_t keyforge_hkdf_sha256(uint8_t* out, size_t out_len, size_t ikm_len, const uint8_t* salt,
                             size_t salt_len, const uint8_t* info, size_t info_len) {
  alignas(4) static const uint8_t kZeroSalt[kHashLen] = {};
  alignas(4) uint8_t prk[kHashLen] = {};
  // RFC 5869 replaces an absent salt with one hash length of zeros.
  if (salt_len == 0) {
    salt = kZeroSalt;
    salt_len = sizeof kZeroSalt;
  }
  int32_t rc =
      sss_mb_hmac_sha256(prk, sizeof prk, salt, salt_len, SSS_HMAC_KEY_PLAIN, keyforge_req_buf + 24, ikm_len);
  if (rc >= 0) rc = keyforge_hkdf_expand(out, out_len, prk, sizeof prk, SSS_HMAC_KEY_PLAIN, info, info_len);
  OPENSSL_cleanse(prk, sizeof prk);
  return rc;
}
