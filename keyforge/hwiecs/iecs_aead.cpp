/*
 * Seals and opens short messages with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * key a fresh context, run the additional data and then the text through feed, and finish with the
 * tag, which sits directly after the ciphertext. The context is freed on every return path by its
 * owning pointer. Setup failures are reported separately from failures of the operation itself,
 * and no state passes between calls except the cached cipher description.
 */
#include "hwiecs/iecs_aead.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "hwiecs/crypto_kept.h"

namespace {

constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The cipher description, fetched once and kept.
const EVP_CIPHER* aes_256_gcm() {
  // The static is initialised on the first call only, so a failed fetch is not retried later.
  static const crypto_kept<EVP_CIPHER, EVP_CIPHER_free> cipher{
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  return cipher.object;
}

// Takes the oldest entry off OpenSSL's error queue, cut to 32 bits; 0 when nothing is queued.
uint32_t last_error() {
  return uint32_t(ERR_get_error());
}

// A context keyed for one operation (EVP_CIPHER_CTX_free wipes the key schedule).
CipherCtx keyed_context(const uint8_t* key, const uint8_t* nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_256_gcm();
  if (!ctx || !cipher) return nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr);
  return ok == 1 ? std::move(ctx) : nullptr;
}

// The EVP update calls take int lengths, so a larger size_t must be refused before the casts in
// feed.
bool fits_int(size_t n) {
  return n <= size_t(INT_MAX);
}

// Runs the additional data and the text through the context; the text goes to out.
bool feed(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* aad, size_t aad_len, const uint8_t* in,
          size_t in_len, uint8_t* out) {
  int n = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (!fits_int(aad_len) || !fits_int(in_len)) return false;
  // A null output pointer marks the input as additional data, which GCM needs before any text.
  if (aad_len > 0 && update(ctx, nullptr, &n, aad, int(aad_len)) != 1) return false;
  return in_len == 0 || update(ctx, out, &n, in, int(in_len)) == 1;
}

}  // namespace

iecs_aead_result iecs_aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad,
                                size_t aad_len, const uint8_t* in, size_t in_len, uint8_t* out,
                                size_t out_cap, uint32_t* out_err) {
  CipherCtx ctx = keyed_context(key, nonce, true);
  if (!ctx) {
    *out_err = last_error();
    return IECS_AEAD_INIT_FAILED;
  }
  int n = 0;
  // The tag size is compared first so that the subtraction cannot wrap. For 40 bytes of text,
  // out_cap must be at least 56, and the tag lands at out + 40.
  if (out_cap < kTagSize || in_len > out_cap - kTagSize ||
      !feed(ctx.get(), true, aad, aad_len, in, in_len, out) ||
      EVP_EncryptFinal_ex(ctx.get(), out + in_len, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + in_len) != 1) {
    *out_err = last_error();
    return IECS_AEAD_FAILED;
  }
  return IECS_AEAD_OK;
}

iecs_aead_result iecs_aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad,
                                size_t aad_len, const uint8_t* in, size_t in_len, uint8_t* out,
                                size_t out_cap, uint32_t* out_err) {
  CipherCtx ctx = keyed_context(key, nonce, false);
  if (!ctx) {
    *out_err = last_error();
    return IECS_AEAD_INIT_FAILED;
  }
  // No library call has failed here, so the error code is 0.
  if (in_len < kTagSize || in_len - kTagSize > out_cap) {
    *out_err = 0;
    return IECS_AEAD_FAILED;
  }
  const size_t text_len = in_len - kTagSize;
  uint8_t tag[kTagSize];
  std::copy(in + text_len, in + in_len, tag);
  int n = 0;
  bool ok = feed(ctx.get(), false, aad, aad_len, in, text_len, out) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + text_len, &n) == 1;
  OPENSSL_cleanse(tag, sizeof tag);
  if (!ok) {
    // The cipher writes the cleartext before the tag is checked.
    OPENSSL_cleanse(out, text_len);
    *out_err = last_error();
    return IECS_AEAD_FAILED;
  }
  return IECS_AEAD_OK;
}
