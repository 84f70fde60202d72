// The input check of P-256 ECDH, before anything reaches the engine.
#define LOG_TAG "crypto-ecdh"

#include <openssl/bn.h>

#include "crypto/ec_curves.h"
#include "crypto/ecdsa.h"
#include "halden/err.h"
#include "halden/log.h"
#include "sss/sss_mb.h"

namespace {

constexpr size_t kCoord = 32;

bool below_p(const uint8_t* v) {
  for (size_t i = 0; i < kCoord; ++i)
    if (v[i] != kEcP256.p[i]) return v[i] < kEcP256.p[i];
  return false;
}

// y^2 = x^3 - 3x + b (mod p). A point off the curve would let a peer probe the device key on a
// weaker curve; any failure of the arithmetic counts as off the curve.
bool on_curve(const uint8_t* xy) {
  BN_CTX* ctx = BN_CTX_new();
  if (!ctx) return false;
  BN_CTX_start(ctx);
  BIGNUM *p = BN_CTX_get(ctx), *b = BN_CTX_get(ctx), *x = BN_CTX_get(ctx), *y = BN_CTX_get(ctx);
  BIGNUM *lhs = BN_CTX_get(ctx), *rhs = BN_CTX_get(ctx), *t = BN_CTX_get(ctx);
  bool ok = t && BN_bin2bn(kEcP256.p, kCoord, p) && BN_bin2bn(kEcP256.b, kCoord, b) &&
            BN_bin2bn(xy, kCoord, x) && BN_bin2bn(xy + kCoord, kCoord, y) && BN_mod_sqr(lhs, y, p, ctx) &&
            BN_mod_sqr(rhs, x, p, ctx) && BN_mod_mul(rhs, rhs, x, p, ctx) && BN_set_word(t, 3) &&
            BN_mod_mul(t, t, x, p, ctx) && BN_mod_sub(rhs, rhs, t, p, ctx) &&
            BN_mod_add(rhs, rhs, b, p, ctx) && BN_cmp(lhs, rhs) == 0;
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

}  // namespace

int32_t sss_ecdh_p256_validate_inputs(uint8_t* shr, size_t shr_len, const uint8_t* prv_mat,
                                      size_t prv_mat_len, uint32_t key_type, const uint8_t* pub,
                                      size_t pub_len) {
  HALDEN_ASSERT(shr && is_buf_u32_aligned(shr, shr_len));
  if (shr_len < kEcP256.coord_len) return ERR_INVALID_ARGS;
  HALDEN_ASSERT(pub && is_buf_u32_aligned(pub, pub_len));
  if ((key_type != 1 && key_type != 2) || pub_len != kEcP256.public_key_len) return ERR_INVALID_ARGS;
  if (key_type == 1) {
    HALDEN_ASSERT(prv_mat && is_buf_u32_aligned(prv_mat, prv_mat_len));
    if (prv_mat_len != kEcP256.coord_len) return ERR_INVALID_ARGS;
  } else if (prv_mat || prv_mat_len != 0) {
    return ERR_INVALID_ARGS;
  }
  bool zero = true;
  for (size_t i = 0; i < pub_len; ++i) zero = zero && pub[i] == 0;
  if (zero || !below_p(pub) || !below_p(pub + kCoord)) return ERR_INVALID_ARGS;
  if (!on_curve(pub)) return ERR_INVALID_ARGS;
  return NO_ERROR;
}
