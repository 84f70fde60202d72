// Argument checks of the RSA service, in the order the replies report them.
#define LOG_TAG "hwrsa"

#include "crypto/sss/sss_rsa.h"
#include "halden/err.h"
#include "halden/log.h"
#include "hwrsa_checks.h"

namespace {

// Lengths in bytes: 128 to 512 is a modulus of 1024 to 4096 bits.
constexpr uint64_t kMinModulusLen = 128;
constexpr uint64_t kMaxModulusLen = 512;
// OAEP with SHA-256 needs two 32-byte hashes and 2 more bytes.
constexpr uint64_t kOaepOverhead = 66;

// Logs `message` and gives -8 when `ok` is false.
bool check(bool ok, int line, const char* message) {
  if (!ok) halden_log(LOG_TAG, line, "%s", message);
  return ok;
}
// A macro so that the log carries the line of the check that failed.
#define HWRSA_CHECK(ok, message) check((ok), __LINE__, message)

bool modulus_len_valid(const hwrsa_arg& n_in) {
  return HWRSA_CHECK(n_in.size >= kMinModulusLen && n_in.size <= kMaxModulusLen,
                     "Public Modulus n length is invalid\n");
}

}  // namespace

int32_t hwrsa_encrypt(uint32_t e, const hwrsa_arg& pt_in, const hwrsa_arg& n_in, const hwrsa_arg& ct_out) {
  // The chain stops at the first failure, so one message is logged. The modulus length must be
  // checked before the plaintext limit: with at least 128 bytes the subtraction cannot wrap. A
  // 128-byte modulus allows 62 bytes of plaintext, a 512-byte one 446.
  if (!HWRSA_CHECK(pt_in.present(), "pt_in argument is missing\n") ||
      !HWRSA_CHECK(n_in.present(), "n_in argument is missing\n") ||
      !HWRSA_CHECK(e != 0, "e_in argument is zero\n") ||
      !HWRSA_CHECK(ct_out.present(), "ct_out argument is missing\n") || !modulus_len_valid(n_in) ||
      !HWRSA_CHECK(pt_in.size <= n_in.size - kOaepOverhead,
                   "Plaintext too long to be accurately covered by encryption\n") ||
      !HWRSA_CHECK(ct_out.size == n_in.size, "Ciphertext buffer not large enough to hold result.\n"))
    return ERR_INVALID_ARGS;

  int32_t rc =
      crypto_rsaes_oaep_enc_sha256(e, n_in.data, n_in.size, pt_in.data, pt_in.size, ct_out.data, n_in.size);
  if (rc != NO_ERROR) HALDEN_LOG("encrypt failed: %d\n", rc);
  return rc;
}

int32_t hwrsa_verify(uint32_t e, const hwrsa_arg& n_in, const hwrsa_arg& hash_in, const hwrsa_arg& sign_in) {
  // Only the modulus length is checked here; the sizes of the hash and the signature go to the
  // crypto call as given, and its status is returned unchanged.
  if (!HWRSA_CHECK(n_in.present(), "n_in argument is missing\n") ||
      !HWRSA_CHECK(e != 0, "e_in argument is zero\n") ||
      !HWRSA_CHECK(hash_in.present(), "hash_in argument is missing\n") ||
      !HWRSA_CHECK(sign_in.present(), "sign_in argument is missing\n") || !modulus_len_valid(n_in))
    return ERR_INVALID_ARGS;

  int32_t rc = crypto_rsassa_pkcs1_v1_5_verify_sha256(e, n_in.data, n_in.size, sign_in.data, sign_in.size,
                                                      hash_in.data, hash_in.size);
  if (rc != NO_ERROR) HALDEN_LOG("crypto_rsassa_pkcs1_v1_5_verify_sha256 failed %d\n", rc);
  return rc;
}
