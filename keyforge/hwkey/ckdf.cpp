/*
 * Derives a key of any requested length from a secret using AES-CMAC in counter mode. Each 16-byte
 * block is the CMAC, keyed with the secret, of a big-endian 32-bit counter starting at 1 followed
 * by the fixed input. Returns 0 on success and 1 on failure.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

#include "halden/log.h"
#include "hwkey/hwkey_srv.h"

int CKDF(uint8_t* out_key, size_t out_len, const uint8_t* secret, size_t secret_len,
         const uint8_t* fixed_input, size_t fixed_input_len) {
  HALDEN_ASSERT(out_key);
  HALDEN_ASSERT(secret);
  HALDEN_ASSERT(fixed_input);
  const char* cipher = secret_len == 32 ? "AES-256-CBC" : secret_len == 16 ? "AES-128-CBC" : nullptr;
  if (!cipher) return 1;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(mac);
  if (!ctx) return 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
      OSSL_PARAM_construct_end()};

  int rc = 0;
  uint8_t block[16];
  // For 40 bytes, counters 1, 2 and 3 contribute 16, 16 and 8 bytes.
  for (uint32_t i = 1; out_len > 0; ++i) {
    const uint8_t counter[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    size_t block_len = 0;
    if (EVP_MAC_init(ctx, secret, secret_len, params) != 1 ||
        EVP_MAC_update(ctx, counter, sizeof counter) != 1 ||
        EVP_MAC_update(ctx, fixed_input, fixed_input_len) != 1 ||
        EVP_MAC_final(ctx, block, &block_len, sizeof block) != 1 || block_len != sizeof block) {
      rc = 1;
      break;
    }
    size_t take = std::min(out_len, sizeof block);
    std::copy(block, block + take, out_key);
    out_key += take;
    out_len -= take;
    OPENSSL_cleanse(block, sizeof block);
  }
  OPENSSL_cleanse(block, sizeof block);
  EVP_MAC_CTX_free(ctx);
  return rc;
}
