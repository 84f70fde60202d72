/*
 * Answers the mailbox's public-key and random-number commands, with OpenSSL doing the arithmetic.
 * RSA verification and ECDSA signing take several commands: earlier ones leave loads or a key in
 * this object, and the final one consumes them. EC public key, ECDH and random requests each
 * finish in one command. Inputs are read from the window, and results go back to it from word 4
 * on.
 */
#include "hw/qor_sss/pk_firmware.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "model_text.h"

namespace hw::qor_sss {

namespace {

constexpr uint32_t kCmdRsaLoadModulus = 0x11601;
constexpr uint32_t kCmdRsaLoadExponent = 0x21601;
constexpr uint32_t kCmdRsaLoadSignature = 0x31601;
constexpr uint32_t kCmdRsaCheck = 0x41601;
constexpr uint32_t kCmdEcPublicKey = 0x12201;
constexpr uint32_t kCmdEcdh = 0x12301;
constexpr uint32_t kCmdEcdsaSetKey = 0x11101;
constexpr uint32_t kCmdEcdsaSign = 0x21101;
constexpr uint32_t kCmdRandom = 0x16101;
// Added to an EC command to select the variant that uses the device's key, so 0x12201 becomes
// 0x0F012201.
constexpr uint32_t kDeviceKey = 0x0F000000;

constexpr uint32_t kCurveP256 = 0x13, kCurveP384 = 0x14;
constexpr uint32_t kEcdsaP256 = 0x2313;
constexpr uint32_t kData = 4;   // window word of inputs and results
constexpr uint32_t kPeer = 12;  // window word of the ECDH peer point
constexpr uint32_t kRandomMax = 1008;

// RSA key sizes by size code.
size_t rsa_bytes(uint32_t code) {
  switch (code) {
    case 0x23B2:
      return 256;
    case 0x23B3:
      return 384;
    case 0x23B4:
      return 512;
    default:
      // Zero marks an unknown code, which the callers refuse.
      return 0;
  }
}

// These 19 bytes stand directly before the digest in the block that rsa_check builds.
constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Scope for temporary big numbers. What get() returns belongs to the context and must not be freed
// or used after this object is gone. Once one get() fails the later ones fail too, so callers test
// only the last number they took.
struct BnCtx {
  BnCtx() : ctx(BN_CTX_new()) {
    if (ctx) BN_CTX_start(ctx);
  }
  ~BnCtx() {
    if (ctx) BN_CTX_end(ctx);
    BN_CTX_free(ctx);
  }
  BnCtx(const BnCtx&) = delete;
  BnCtx& operator=(const BnCtx&) = delete;
  BIGNUM* get() { return ctx ? BN_CTX_get(ctx) : nullptr; }
  BN_CTX* ctx;
};

struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Null for an unknown curve code, which callers that take the code from the window must test.
Group group_of(uint32_t curve) {
  int nid = curve == kCurveP256 ? NID_X9_62_prime256v1 : curve == kCurveP384 ? NID_secp384r1 : NID_undef;
  return Group(nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid));
}

// Any code other than P-256 gives 48, so group_of must have accepted the curve first.
size_t coord_len(uint32_t curve) {
  return curve == kCurveP256 ? 32 : 48;
}

// A private key as a scalar in [1, n - 1]; null when it is outside.
BIGNUM* scalar(BnCtx& bn, const EC_GROUP* group, const uint8_t* key, size_t len) {
  BIGNUM* d = bn.get();
  // Zero and values from the group order upwards are refused. The number returned belongs to bn.
  if (!d || !BN_bin2bn(key, int(len), d) || BN_is_zero(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0)
    return nullptr;
  return d;
}

// Writes x and then y, big-endian and padded to len bytes each, so out needs room for 2 * len: 96
// bytes for P-384. It fails for the point at infinity, which has no affine coordinates.
bool point_bytes(const EC_GROUP* group, const EC_POINT* pt, BnCtx& bn, uint8_t* out, size_t len) {
  BIGNUM *x = bn.get(), *y = bn.get();
  return y && EC_POINT_get_affine_coordinates(group, pt, x, y, bn.ctx) &&
         BN_bn2binpad(x, out, int(len)) >= 0 && BN_bn2binpad(y, out + len, int(len)) >= 0;
}

// The key and out may be the same buffer, as rfc6979_nonces uses it, because HMAC has taken in the
// key before it writes the result.
bool hmac_sha256(const uint8_t key[32], const std::vector<uint8_t>& data, uint8_t out[32]) {
  unsigned len = 32;
  return HMAC(EVP_sha256(), key, 32, data.data(), data.size(), out, &len) != nullptr;
}

// RFC 6979 section 3.2 for P-256 with SHA-256 (qlen = hlen = 256): candidates k for the key and
// digest, in order; `next` is called for each until it accepts one.
template <class Accept>
bool rfc6979_nonces(const uint8_t key[32], const uint8_t digest[32], const BIGNUM* n, BnCtx& bn,
                    Accept accept) {
  BIGNUM* h = bn.get();
  uint8_t h1[32], v[32], k[32];
  // The digest is reduced modulo n and padded back to 32 bytes, since the derivation takes the
  // reduced value.
  if (!h || !BN_bin2bn(digest, 32, h) || !BN_nnmod(h, h, n, bn.ctx) || BN_bn2binpad(h, h1, 32) < 0)
    return false;
  std::memset(v, 0x01, 32);
  std::memset(k, 0x00, 32);
  bool ok = true;
  // Both rounds mix in the private key and the reduced digest and differ only in the separator
  // byte.
  for (uint8_t round : {0x00, 0x01}) {
    std::vector<uint8_t> in(v, v + 32);
    in.push_back(round);
    in.insert(in.end(), key, key + 32);
    in.insert(in.end(), h1, h1 + 32);
    // v is passed as a copy, so the data is not the buffer that the result is written to.
    ok = ok && hmac_sha256(k, in, k) && hmac_sha256(k, std::vector<uint8_t>(v, v + 32), v);
    OPENSSL_cleanse(in.data(), in.size());
  }
  BIGNUM* candidate = bn.get();
  // The result does not say whether a candidate was accepted: after 64 refusals it is still true.
  // The caller has to note acceptance itself.
  for (int tries = 0; ok && candidate && tries < 64; ++tries) {
    ok = hmac_sha256(k, std::vector<uint8_t>(v, v + 32), v) && BN_bin2bn(v, 32, candidate);
    // Zero and values not below n are skipped, so accept sees only valid nonces.
    if (ok && !BN_is_zero(candidate) && BN_cmp(candidate, n) < 0 && accept(candidate)) break;
    // After a refusal k and v are renewed before the next candidate is drawn.
    std::vector<uint8_t> in(v, v + 32);
    in.push_back(0x00);
    ok = ok && hmac_sha256(k, in, k) && hmac_sha256(k, std::vector<uint8_t>(v, v + 32), v);
  }
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(v, sizeof v);
  return ok && candidate;
}

}  // namespace

PkFirmware::PkFirmware(Mailbox& mailbox) : mailbox_(mailbox) {
  mailbox.add_command(kCmdRsaLoadModulus,
                      [this](FirmwareCall& c) { return rsa_load(c, &RsaLoads::modulus); });
  mailbox.add_command(kCmdRsaLoadExponent,
                      [this](FirmwareCall& c) { return rsa_load(c, &RsaLoads::exponent); });
  mailbox.add_command(kCmdRsaLoadSignature,
                      [this](FirmwareCall& c) { return rsa_load(c, &RsaLoads::signature); });
  mailbox.add_command(kCmdRsaCheck, [this](FirmwareCall& c) { return rsa_check(c); });
  // Registers each of these EC commands twice, with and without the device key. The flag is
  // captured by value because it changes with the loop.
  for (bool device : {false, true}) {
    uint32_t variant = device ? kDeviceKey : 0;
    mailbox.add_command(kCmdEcPublicKey + variant,
                        [this, device](FirmwareCall& c) { return ec_public_key(c, device); });
    mailbox.add_command(kCmdEcdh + variant, [this, device](FirmwareCall& c) { return ecdh(c, device); });
    mailbox.add_command(kCmdEcdsaSetKey + variant,
                        [this, device](FirmwareCall& c) { return ecdsa_set_key(c, device); });
  }
  mailbox.add_command(kCmdEcdsaSign, [this](FirmwareCall& c) { return ecdsa_sign(c); });
  mailbox.add_command(kCmdRandom, [this](FirmwareCall& c) { return random_bytes(c); });
}

// Wipes a key that was set but never used to sign.
PkFirmware::~PkFirmware() {
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
}

std::vector<PkFirmware::RandomDraw> PkFirmware::random_draws() const {
  auto lock = mailbox_.guard();
  return random_draws_;
}

void PkFirmware::clear_random_draws() {
  auto lock = mailbox_.guard();
  random_draws_ = {};
}

// One handler serves the three loads; field says which part is stored. They may come in any order,
// and a repeated load replaces the earlier one.
Outcome PkFirmware::rsa_load(FirmwareCall& call, std::vector<uint8_t> RsaLoads::*field) {
  const uint32_t code = call.param(1);
  const size_t k = rsa_bytes(code);
  if (k == 0) {
    call.misuse("RSA load with size code " + hex(code));
    return Outcome::failed(kErrBadParameter);
  }
  // Parts of different key sizes are never mixed: a modulus loaded with code 0x23B2 is dropped
  // when an exponent arrives with 0x23B3.
  if (code != rsa_.code) rsa_ = RsaLoads{code, {}, {}, {}};
  rsa_.*field = call.bytes(kData, k);
  return Outcome::done();
}

Outcome PkFirmware::rsa_check(FirmwareCall& call) {
  // The loads are taken before any check, so a refused check uses them up as well and all three
  // must be sent again.
  const RsaLoads loads = std::move(rsa_);
  rsa_ = RsaLoads{};
  const size_t k = rsa_bytes(call.param(1));
  if (k == 0 || loads.code != call.param(1) || loads.modulus.empty() || loads.exponent.empty() ||
      loads.signature.empty()) {
    call.misuse("RSA check without the three loads of size code " + hex(call.param(1)));
    return Outcome::failed(kErrSequence);
  }
  // Word 12, just after the 32 digest bytes in words 4 to 11, must hold their length.
  if (call.word(kData + 8) != 32) {
    call.misuse("RSA check with digest length " + std::to_string(call.word(kData + 8)));
    return Outcome::failed(kErrBadParameter);
  }
  const std::vector<uint8_t> digest = call.bytes(kData, 32);
  // Builds the whole block that a valid signature must yield. For a 256-byte key the tail is 19 +
  // 32 = 51 bytes: 00 01, then FF up to byte 203, 00 at byte 204, the prefix at 205 to 223 and the
  // digest at 224 to 255.
  std::vector<uint8_t> expected(k, 0xFF);
  expected[0] = 0x00;
  expected[1] = 0x01;
  const size_t tail = sizeof kSha256DigestInfo + 32;
  expected[k - tail - 1] = 0x00;
  std::memcpy(&expected[k - tail], kSha256DigestInfo, sizeof kSha256DigestInfo);
  std::memcpy(&expected[k - 32], digest.data(), 32);

  BnCtx bn;
  BIGNUM *n = bn.get(), *e = bn.get(), *s = bn.get(), *m = bn.get();
  std::vector<uint8_t> got(k);
  // The full block is compared, padding included. An even modulus, a zero exponent or a signature
  // not below the modulus is answered as a bad signature, not reported as misuse.
  bool ok = m && BN_bin2bn(loads.modulus.data(), int(k), n) && BN_bin2bn(loads.exponent.data(), int(k), e) &&
            BN_bin2bn(loads.signature.data(), int(k), s) && BN_is_odd(n) && !BN_is_zero(e) &&
            BN_cmp(s, n) < 0 && BN_mod_exp(m, s, e, n, bn.ctx) && BN_bn2binpad(m, got.data(), int(k)) >= 0 &&
            CRYPTO_memcmp(got.data(), expected.data(), k) == 0;
  return ok ? Outcome::done() : Outcome::failed(kErrRsaBadSignature);
}

Outcome PkFirmware::ec_public_key(FirmwareCall& call, bool device) {
  const uint32_t curve = call.param(1);
  Group group = group_of(curve);
  // The device key exists for P-256 only. This test also has to come before coord_len, which does
  // not check the curve.
  if (!group || (device && curve != kCurveP256)) {
    call.misuse("EC public key with curve code " + hex(curve) + (device ? " and the device key" : ""));
    return Outcome::failed(kErrBadParameter);
  }
  const size_t len = coord_len(curve);
  std::vector<uint8_t> key =
      device ? std::vector<uint8_t>(knobs_.device_ec_key.begin(), knobs_.device_ec_key.end())
             : call.bytes(kData, len);
  BnCtx bn;
  BIGNUM* d = scalar(bn, group.get(), key.data(), len);
  // The scalar now holds the key, so the byte copy is wiped before the result is computed.
  OPENSSL_cleanse(key.data(), key.size());
  Point q(EC_POINT_new(group.get()));
  std::vector<uint8_t> out(2 * len);
  if (!d || !q || !EC_POINT_mul(group.get(), q.get(), d, nullptr, nullptr, bn.ctx) ||
      !point_bytes(group.get(), q.get(), bn, out.data(), len))
    return Outcome::failed(kErrBadParameter);
  BN_clear(d);
  return put_result(call, out.data(), uint32_t(out.size()));
}

Outcome PkFirmware::ecdh(FirmwareCall& call, bool device) {
  if (call.param(1) != kCurveP256) {
    call.misuse("ECDH with curve code " + hex(call.param(1)));
    return Outcome::failed(kErrBadParameter);
  }
  Group group = group_of(kCurveP256);
  std::vector<uint8_t> key =
      device ? std::vector<uint8_t>(knobs_.device_ec_key.begin(), knobs_.device_ec_key.end())
             : call.bytes(kData, 32);
  // The peer's x is in words 12 to 19 and its y in words 20 to 27, right behind the caller's key
  // in words 4 to 11.
  const std::vector<uint8_t> peer = call.bytes(kPeer, 64);
  BnCtx bn;
  BIGNUM* d = scalar(bn, group.get(), key.data(), 32);
  OPENSSL_cleanse(key.data(), key.size());
  BIGNUM *x = bn.get(), *y = bn.get();
  Point q(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
  // Room for both coordinates, because point_bytes writes x and y; only x, the first 32 bytes, is
  // returned as the shared secret.
  uint8_t secret[64];
  // The firmware refuses a peer point off the curve (setting the coordinates checks it).
  bool ok = d && y && q && shared && BN_bin2bn(peer.data(), 32, x) && BN_bin2bn(peer.data() + 32, 32, y) &&
            EC_POINT_set_affine_coordinates(group.get(), q.get(), x, y, bn.ctx) &&
            EC_POINT_mul(group.get(), shared.get(), nullptr, q.get(), d, bn.ctx) &&
            point_bytes(group.get(), shared.get(), bn, secret, 32);
  if (d) BN_clear(d);
  Outcome outcome = ok ? put_result(call, secret, 32) : Outcome::failed(kErrBadParameter);
  OPENSSL_cleanse(secret, sizeof secret);
  return outcome;
}

Outcome PkFirmware::ecdsa_set_key(FirmwareCall& call, bool device) {
  // A wrong parameter returns here and leaves a key set earlier in place.
  if (call.param(1) != kEcdsaP256) {
    call.misuse("ECDSA key with parameter " + hex(call.param(1)));
    return Outcome::failed(kErrBadParameter);
  }
  std::vector<uint8_t> key =
      device ? std::vector<uint8_t>(knobs_.device_ec_key.begin(), knobs_.device_ec_key.end())
             : call.bytes(kData, 32);
  Group group = group_of(kCurveP256);
  BnCtx bn;
  const bool in_range = scalar(bn, group.get(), key.data(), 32) != nullptr;
  if (in_range) std::memcpy(signing_key_.data(), key.data(), 32);
  // A key out of range also clears the flag, so no signature can follow until a valid key is set.
  signing_key_held_ = in_range;
  OPENSSL_cleanse(key.data(), key.size());
  return in_range ? Outcome::done() : Outcome::failed(kErrBadParameter);
}

// Signs the 32-byte digest in words 4 to 11 with the held key and returns r followed by s. The
// nonce is derived from key and digest, so the same pair gives the same signature each time.
Outcome PkFirmware::ecdsa_sign(FirmwareCall& call) {
  if (call.param(1) != kEcdsaP256 || !signing_key_held_) {
    call.misuse("ECDSA sign without a held key, parameter " + hex(call.param(1)));
    return Outcome::failed(kErrSequence);
  }
  // A held key serves one signature. The flag falls before the work starts, so even after a failed
  // attempt a second sign answers kErrSequence.
  signing_key_held_ = false;
  const std::vector<uint8_t> digest = call.bytes(kData, 32);
  Group group = group_of(kCurveP256);
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  BnCtx bn;
  BIGNUM *d = bn.get(), *e = bn.get(), *r = bn.get(), *s = bn.get(), *kinv = bn.get(), *x = bn.get();
  Point kg(EC_POINT_new(group.get()));
  uint8_t sig[64];
  bool ok = x && kg && BN_bin2bn(signing_key_.data(), 32, d) && BN_bin2bn(digest.data(), 32, e) &&
            BN_nnmod(e, e, n, bn.ctx);
  // Records that a nonce led to a usable r and s, which the return value of rfc6979_nonces alone
  // does not tell.
  bool signed_ok = false;
  ok = ok && rfc6979_nonces(signing_key_.data(), digest.data(), n, bn, [&](const BIGNUM* k) {
         // r = X(k G) mod n, s = k^-1 (e + r d) mod n; a zero r or s takes the next k.
         signed_ok = EC_POINT_mul(group.get(), kg.get(), k, nullptr, nullptr, bn.ctx) &&
                     EC_POINT_get_affine_coordinates(group.get(), kg.get(), x, nullptr, bn.ctx) &&
                     BN_nnmod(r, x, n, bn.ctx) && !BN_is_zero(r) && BN_mod_inverse(kinv, k, n, bn.ctx) &&
                     BN_mod_mul(s, r, d, n, bn.ctx) && BN_mod_add(s, s, e, n, bn.ctx) &&
                     BN_mod_mul(s, s, kinv, n, bn.ctx) && !BN_is_zero(s);
         return signed_ok;
       });
  OPENSSL_cleanse(signing_key_.data(), signing_key_.size());
  if (d) BN_clear(d);
  if (!ok || !signed_ok || BN_bn2binpad(r, sig, 32) < 0 || BN_bn2binpad(s, sig + 32, 32) < 0)
    return Outcome::failed(kErrBadParameter);
  return put_result(call, sig, sizeof sig);
}

// Writes the result and reports its length, or the knob's length if that is set. A longer knob
// repeats the result: 32 bytes reported as 40 end with the first 8 again. A shorter one still
// writes the full result. len must not be zero, because it is the divisor below.
Outcome PkFirmware::put_result(FirmwareCall& call, const uint8_t* result, uint32_t len) {
  const uint32_t reported = knobs_.result_len ? knobs_.result_len : len;
  std::vector<uint8_t> out(std::max(reported, len));
  for (size_t i = 0; i < out.size(); ++i) out[i] = result[i % len];
  call.put_bytes(kData, out.data(), out.size());
  OPENSSL_cleanse(out.data(), out.size());
  return Outcome::done(reported);
}

// The output is reproducible: it depends on the source, the number of the draw and the count, so
// the same sequence of requests yields the same bytes unless a script replaces them.
Outcome PkFirmware::random_bytes(FirmwareCall& call) {
  const uint32_t n = call.param(1), source = call.param(2);
  if (n > kRandomMax || (source != 0 && source != 4)) {
    call.misuse("random bytes: count " + std::to_string(n) + ", source " + std::to_string(source));
    return Outcome::failed(kErrBadParameter);
  }
  uint32_t short_by = knobs_.rng_short_by;
  // short_by was copied first, so the last short draw is still short. With rng_short_by 8 and
  // rng_short_draws 1, a request for 32 bytes gets 24 and the next gets 32. If rng_short_draws is
  // 0 from the outset, the shortage stays.
  if (knobs_.rng_short_draws != 0 && --knobs_.rng_short_draws == 0) knobs_.rng_short_by = 0;
  const uint32_t count = n > short_by ? n - short_by : 0;
  std::vector<uint8_t> out;
  // A refused request returns earlier and uses no draw number; a scripted one does use one.
  const uint64_t draw = draws_++;
  for (uint32_t block = 0; out.size() < count; ++block) {
    // Each block hashes the source byte, the draw number in 8 bytes and the block number in 4,
    // both low byte first. A count of 40 takes two blocks, cut from 64 bytes by the resize below.
    uint8_t in[13] = {uint8_t(source)};
    for (int i = 0; i < 8; ++i) in[1 + i] = uint8_t(draw >> (8 * i));
    for (int i = 0; i < 4; ++i) in[9 + i] = uint8_t(block >> (8 * i));
    uint8_t digest[32];
    unsigned len = 0;
    EVP_Digest(in, sizeof in, digest, &len, EVP_sha256(), nullptr);
    out.insert(out.end(), digest, digest + 32);
  }
  if (!knobs_.rng_script.empty()) {
    out = std::move(knobs_.rng_script.front());
    knobs_.rng_script.pop_front();
  }
  // Also fits a scripted answer to the count: a longer one is cut, a shorter one is filled up with
  // zeros.
  out.resize(count);
  call.put_bytes(kData, out.data(), out.size());
  // The count goes into word 1 as well; complete() reports it in word 2 and leaves word 1 alone on
  // success.
  call.set_word(1, count);
  random_draws_.push_back({source, out});
  return Outcome::done(count);
}

}  // namespace hw::qor_sss
