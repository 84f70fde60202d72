// RSAES-OAEP and RSASSA-PKCS1-v1_5 with SHA-256 (RFC 8017) over the public-key engine.
#define LOG_TAG "sss"

#include "sss_rsa.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "halden/log.h"
#include "sss_device.h"

namespace {

constexpr uint64_t kMaxModulusLen = 384;  // the size of the encoding buffers
// Two leading bytes, one zero separator, the 19-byte prefix and the 32-byte hash add up to 54. A
// smaller modulus would make ps_len in the verifier wrap around.
constexpr uint64_t kMinVerifyModulusLen = 54;
constexpr size_t kSha256Len = 32;
constexpr uint64_t kOaepOverhead = 2 * kSha256Len + 2;

// SHA-256 of the empty label.
constexpr uint8_t kEmptyLabelHash[kSha256Len] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

// DER of DigestInfo { sha256, NULL } up to the digest.
constexpr uint8_t kSha256DigestInfoPrefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Hashes the seed followed by the counter as four big-endian bytes, the form MGF1 prescribes. A
// failed allocation ends the && chain, and freeing a null context does nothing.
bool sha256_with_counter(const uint8_t* seed, uint64_t seed_len, uint32_t counter, uint8_t out[kSha256Len]) {
  const uint8_t c[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16), uint8_t(counter >> 8),
                        uint8_t(counter)};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, seed, seed_len) == 1 && EVP_DigestUpdate(ctx, c, sizeof c) == 1 &&
            EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

// XORs the mask into `buf` in place, so the same call with the same seed also removes it. On
// failure `buf` may be partly masked and must be discarded.
int32_t mgf1_sha256_xor(uint8_t* buf, uint64_t buf_len, const uint8_t* seed, uint64_t seed_len) {
  uint8_t mask[kSha256Len];
  int32_t rc = NO_ERROR;
  for (uint64_t done = 0, counter = 0; done < buf_len; done += kSha256Len, ++counter) {
    if (!sha256_with_counter(seed, seed_len, uint32_t(counter), mask)) {
      rc = ERR_GENERIC;
      break;
    }
    // The last block is cut to what remains: a 351-byte buffer takes ten full blocks and then 31
    // bytes.
    uint64_t n = buf_len - done < kSha256Len ? buf_len - done : kSha256Len;
    for (uint64_t i = 0; i < n; ++i) buf[done + i] ^= mask[i];
  }
  OPENSSL_cleanse(mask, sizeof mask);
  return rc;
}

int32_t crypto_rsaes_oaep_enc_sha256(uint32_t e, const uint8_t* n, uint64_t n_len, const uint8_t* msg,
                                     uint64_t msg_len, uint8_t* out, uint64_t out_len) {
  if (!sss_ready(__func__)) return ERR_NOT_READY;
  const uint64_t k = n_len;
  // The lower bound on k is tested before k - kOaepOverhead is formed, so the subtraction cannot
  // wrap. With a 256-byte modulus the message may have up to 256 - 66 = 190 bytes.
  if (k > kMaxModulusLen || k < kOaepOverhead || msg_len > k - kOaepOverhead || out_len < k)
    return ERR_INVALID_ARGS;

  // EM = 00 | seed | lHash | 00 .. 00 | 01 | msg, then masked in place.
  uint8_t em[kMaxModulusLen] = {};
  uint8_t* seed = em + 1;
  uint8_t* db = em + 1 + kSha256Len;
  const uint64_t db_len = k - 1 - kSha256Len;
  std::memcpy(db, kEmptyLabelHash, kSha256Len);
  // For k = 256 and a 5-byte message the marker lands at index 250 and the message at 251 to 255.
  // The zeros before the marker come from the array's initialiser.
  em[k - msg_len - 1] = 0x01;
  if (msg_len) std::memcpy(em + k - msg_len, msg, msg_len);

  int32_t rc = RAND_bytes(seed, kSha256Len) == 1 ? NO_ERROR : ERR_GENERIC;
  // The order matters: the data block is masked with the clear seed, then the seed with the masked
  // data block. A receiver undoes them in reverse.
  if (rc == NO_ERROR) rc = mgf1_sha256_xor(db, db_len, seed, kSha256Len);
  if (rc == NO_ERROR) rc = mgf1_sha256_xor(seed, kSha256Len, db, db_len);
  if (rc == NO_ERROR) rc = pke_modexp(e, n, k, em, k, out, k);
  OPENSSL_cleanse(em, sizeof em);
  return rc;
}

int32_t crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t e, const uint8_t* n, uint64_t n_len,
                                               const uint8_t* sig, uint64_t sig_len, const uint8_t* hash,
                                               uint64_t hash_len) {
  if (!sss_ready(__func__)) return ERR_NOT_READY;
  const uint64_t k = n_len;
  if (k < kMinVerifyModulusLen || k > kMaxModulusLen || sig_len != k || hash_len != kSha256Len)
    return ERR_INVALID_ARGS;
  // A signature representative must lie below the modulus; otherwise s + N would verify as s.
  if (std::memcmp(sig, n, k) >= 0) return ERR_NOT_VALID;

  uint8_t m[kMaxModulusLen] = {};
  int32_t rc = pke_modexp(e, n, k, sig, k, m, k);
  if (rc == NO_ERROR) {
    // EM' = 00 01 FF .. FF 00 | DigestInfo prefix | hash, compared over every byte.
    uint8_t expected[kMaxModulusLen] = {};
    expected[1] = 0x01;
    // For k = 256 this is 256 - 3 - 19 - 32 = 202, so the prefix starts at 205 and the hash at
    // 224, ending exactly at the modulus length.
    const uint64_t ps_len = k - 3 - sizeof kSha256DigestInfoPrefix - kSha256Len;
    std::memset(expected + 2, 0xFF, ps_len);
    std::memcpy(expected + 3 + ps_len, kSha256DigestInfoPrefix, sizeof kSha256DigestInfoPrefix);
    std::memcpy(expected + k - kSha256Len, hash, kSha256Len);
    uint8_t diff = 0;
    // Collects the differences of all bytes without stopping early, so padding, prefix and hash
    // must all match for `diff` to stay zero.
    for (uint64_t i = 0; i < k; ++i) diff |= m[i] ^ expected[i];
    rc = diff == 0 ? NO_ERROR : ERR_NOT_VALID;
    OPENSSL_cleanse(expected, sizeof expected);
  }
  OPENSSL_cleanse(m, sizeof m);
  return rc;
}
