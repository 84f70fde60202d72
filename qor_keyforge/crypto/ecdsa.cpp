// ECDSA verification computed on the PKA: w = s^-1, u1 = e w and u2 = r w mod n, then the X of
// u1 G + u2 Q brought back to an integer mod n and compared with r.
#define LOG_TAG "crypto-ecdsa"

#include "crypto/ecdsa.h"

#include <cstring>

#include "crypto/ec_curves.h"
#include "crypto/pka.h"
#include "halden/err.h"
#include "halden/log.h"
#include "sss/sss_mb.h"

namespace {

// Slots of a verification.
enum : uint32_t {
  kSlotP = 0,
  kSlotR2P = 1,
  kSlotN = 2,
  kSlotR2N = 3,
  kSlotA = 4,  // s, then e, then u1
  kSlotGx = 5,
  kSlotGy = 6,
  kSlotB = 7,  // r, then u2
  kSlotW = 8,  // w, then X(Q)
  kSlotQy = 9,
  kSlotX = 10,
};
constexpr uint32_t kFormat = 13;

bool all_zero(const uint8_t* p, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; ++i) acc |= p[i];
  return acc == 0;
}

// a >= b for big-endian numbers of one length.
bool at_least(const uint8_t* a, const uint8_t* b, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

}  // namespace

int32_t ecdsa_verify(size_t coord_len, const uint8_t* public_key, size_t public_key_len,
                     const uint8_t* signature, size_t signature_len, const uint8_t* digest,
                     size_t digest_len) {
  const ec_curve_record* c = coord_len == 32 ? &kEcP256 : coord_len == 48 ? &kEcP384 : nullptr;
  if (!c) return ERR_INVALID_ARGS;
  if (public_key_len != c->public_key_len || signature_len != c->signature_len || digest_len != c->digest_len)
    return ERR_INVALID_ARGS;
  HALDEN_ASSERT(public_key && is_buf_u32_aligned(public_key, public_key_len));
  HALDEN_ASSERT(signature && is_buf_u32_aligned(signature, signature_len));
  HALDEN_ASSERT(digest && is_buf_u32_aligned(digest, digest_len));

  const size_t len = c->coord_len;
  const uint8_t* r = signature;
  const uint8_t* s = signature + len;
  if (all_zero(public_key, 2 * len) || std::memcmp(public_key, c->g, 2 * len) == 0 ||
      std::memcmp(public_key, c->neg_g, 2 * len) == 0 || all_zero(r, len) || all_zero(s, len) ||
      at_least(r, c->n, len) || at_least(s, c->n, len))
    return ERR_NOT_VALID;

  pka_write_control(c->pka_control);
  pka_mod_pair pair_p, pair_n;
  pka_set_modulus(&pair_p, kSlotP, c->p, len, kSlotR2P, c->r2_mod_p, len, kFormat);
  pka_set_modulus(&pair_n, kSlotN, c->n, len, kSlotR2N, c->r2_mod_n, len, kFormat);

  // w = s^(n-2) mod n, kept in the Montgomery domain.
  pka_load_slot(kSlotA, s, len);
  pka_to_mont(kSlotA, pair_n);
  pka_mod_reduce(kSlotA, pair_n);
  pka_load_slot(kSlotGx, c->n_minus_2, len);
  pka_mod_exp(kSlotA, kSlotGx, kSlotW, pair_n);

  // u1 = e w mod n.
  pka_load_slot(kSlotA, digest, len);
  pka_to_mont(kSlotA, pair_n);
  pka_mont_mul(kSlotW, kSlotA, kSlotA, pair_n);
  pka_from_mont(kSlotA, pair_n);
  pka_mod_reduce(kSlotA, pair_n);

  pka_load_slot(kSlotGx, c->gx_r, len);
  pka_load_slot(kSlotGy, c->gy_r, len);

  // u2 = r w mod n.
  pka_load_slot(kSlotB, r, len);
  pka_to_mont(kSlotB, pair_n);
  pka_mont_mul(kSlotW, kSlotB, kSlotB, pair_n);
  pka_from_mont(kSlotB, pair_n);
  pka_mod_reduce(kSlotB, pair_n);

  // Q into the Montgomery domain mod p.
  pka_load_slot(kSlotW, public_key, len);
  pka_to_mont(kSlotW, pair_p);
  pka_mod_reduce(kSlotW, pair_p);
  pka_load_slot(kSlotQy, public_key + len, len);
  pka_to_mont(kSlotQy, pair_p);

  pka_ec_dual_mul(pair_p);

  // X back to an integer below p, then reduced mod n.
  pka_mod_reduce(kSlotX, pair_p);
  pka_from_mont(kSlotX, pair_p);
  pka_mod_reduce(kSlotX, pair_p);
  pka_to_mont(kSlotX, pair_n);
  pka_mod_reduce(kSlotX, pair_n);
  pka_from_mont(kSlotX, pair_n);
  pka_mod_reduce(kSlotX, pair_n);

  alignas(4) uint8_t x[48] = {};
  pka_read_slot(kSlotX, x, len);
  uint8_t diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= uint8_t(x[i] ^ r[i]);
  return diff == 0 ? NO_ERROR : ERR_NOT_VALID;
}
