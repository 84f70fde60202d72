// RSA signature check of a SHA-256 digest: the engine loads the modulus, the exponent and the
// signature and checks the digest against them (its padding is RSASSA-PKCS1-v1_5).
#define LOG_TAG "sss-rsa"

#include "halden/err.h"
#include "halden/log.h"
#include "sss/sss_mb.h"
#include "sss/sss_pk.h"

namespace {

// Splits a signature check into four mailbox commands, each with its own sss_mb_begin, and stops
// at the first that fails. The order matters, as the digest check relies on the values loaded
// before it. The outer function checks the lengths and folds each later failure into one status,
// so its callers cannot tell a wrong signature from an engine error.
constexpr uint32_t kCmdLoadModulus = 0x11601;
constexpr uint32_t kCmdLoadExponent = 0x21601;
constexpr uint32_t kCmdLoadSignature = 0x31601;
constexpr uint32_t kCmdCheckDigest = 0x41601;
constexpr uint32_t kErrBadSignature = 0x0AFF500F;
constexpr uint32_t kData = 4;

// Returns 0 for an unsupported size, which trips the assertion in mb_rsassa_verify_hash.
uint32_t rsa_oid(uint32_t key_bits) {
  switch (key_bits) {
    case 2048:
      return 0x23B2;
    case 3072:
      return 0x23B3;
    case 4096:
      return 0x23B4;
    default:
      return 0;
  }
}

// Expects sss_mb_begin and the inputs to be done already.
int32_t run(uint32_t command) {
  uint32_t err = sss_mb_exec_cmd(command);
  if (err == 0) return NO_ERROR;
  return err == kErrBadSignature ? ERR_AUTH_FAILED : ERR_GENERIC;
}

}  // namespace

int32_t mb_rsassa_verify_hash(uint32_t key_bits, const uint8_t* modulus, uint32_t exponent,
                              const uint8_t* signature, const uint8_t* digest) {
  const uint32_t oid = rsa_oid(key_bits);
  HALDEN_ASSERT(oid);
  const size_t k = key_bits / 8;

  sss_mb_begin(oid, 0, 0);
  sss_write_fifo(kData, modulus, k);
  int32_t rc = run(kCmdLoadModulus);
  if (rc != NO_ERROR) return rc;

  // The exponent as a key-size field: zero words, then the exponent as a big-endian word.
  sss_mb_begin(oid, 0, 0);
  for (uint32_t w = 0; w < key_bits / 32 - 1; ++w) sss_mb_write32(SSS_MB_CMD + 4 * (kData + w), 0);
  // For 2048 bits, 63 zero words precede this one at word 67. The swap stores 65537 as the bytes
  // 00 01 00 01.
  sss_mb_write32(SSS_MB_CMD + 4 * (kData + key_bits / 32 - 1), __builtin_bswap32(exponent));
  rc = run(kCmdLoadExponent);
  if (rc != NO_ERROR) return rc;

  sss_mb_begin(oid, 0, 0);
  sss_write_fifo(kData, signature, k);
  rc = run(kCmdLoadSignature);
  if (rc != NO_ERROR) return rc;

  sss_mb_begin(oid, 0, 0);
  sss_write_fifo(kData, digest, CRYPTO_SHA256_OUTPUT_LEN);
  // The digest fills words 4 to 11, so its length goes into word 12.
  sss_mb_write32(SSS_MB_CMD + 4 * (kData + 8), CRYPTO_SHA256_OUTPUT_LEN);
  return run(kCmdCheckDigest);
}

int32_t sss_mb_rsa_verify_sha256(uint32_t exponent, const uint8_t* modulus, size_t modulus_len,
                                 const uint8_t* signature, size_t signature_len, const uint8_t* digest,
                                 size_t digest_len) {
  if ((modulus_len != 256 && modulus_len != 384 && modulus_len != 512) || signature_len != modulus_len ||
      digest_len != CRYPTO_SHA256_OUTPUT_LEN)
    return ERR_INVALID_ARGS;
  int32_t rc = mb_rsassa_verify_hash(uint32_t(8 * modulus_len), modulus, exponent, signature, digest);
  return rc < 0 ? ERR_NOT_VALID : NO_ERROR;
}
