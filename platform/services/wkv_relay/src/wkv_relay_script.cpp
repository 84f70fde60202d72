// Answers the relay's requests locally from fixed test keys and scripted versions, with no mailbox
// involved. serve_port passes a request to the one WkvRelayScript, whose answer() records it,
// applies a scripted failure if one is set, then checks the layout the sub-command needs and
// computes the result with p256() or hkdf_sha256(). failure() and success() lay out the reply
// bytes. Test calls and answers share the script's state under mu_.
#define LOG_TAG "wkv_relay_script"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

#include "services/wkv_relay.h"

using services::append_le32;
using services::Bytes;
using services::load_le32;

const std::array<uint8_t, 32> kWkvTestDevicePrivateKey = {
    0xC9, 0xAF, 0xA9, 0xD8, 0x45, 0xBA, 0x75, 0x16, 0x6B, 0x5C, 0x21, 0x57, 0x67, 0xB1, 0xD6, 0x93,
    0x4E, 0x50, 0xC3, 0xDB, 0x36, 0xE8, 0x9B, 0x12, 0x7B, 0x8A, 0x62, 0x2B, 0x12, 0x0F, 0x67, 0x21};
const std::array<uint8_t, 32> kWkvTestInputKey = {
    0x3a, 0x91, 0x5e, 0x07, 0xc4, 0x2b, 0x88, 0xf1, 0x6d, 0x0e, 0xa3, 0x59, 0xb7, 0x14, 0xe2, 0x7c,
    0x95, 0x48, 0x1f, 0xd6, 0x02, 0x6b, 0xbe, 0x33, 0xc8, 0x7a, 0x51, 0x9d, 0xe4, 0x0f, 0x26, 0xa0};
// Twelve lowercase letters, then sixteen binary bytes.
const std::array<uint8_t, 28> kWkvTestLabel = {'w',  'k',  'v',  't',  'e',  's',  't',  'l',  'a',  'b',
                                               'e',  'l',  0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

namespace {

constexpr uint32_t kReplyBit = 0x80000000u;
constexpr size_t kPrivLen = 32;
constexpr size_t kPubLen = 64;
// The largest key that still fits one message: 4096 bytes less the 8-byte reply header.
constexpr uint32_t kMaxDerivedLen = 4088;
constexpr size_t kMaxAppInfoPayload = 192;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  // Clears the number before freeing it, since private scalars and shared secrets are held in this
  // type.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// P-256 with a private scalar: the public key (peer null) or the X of priv * peer.
bool p256(const uint8_t* priv, const uint8_t* peer_xy, uint8_t* out, size_t out_len) {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr d(BN_bin2bn(priv, kPrivLen, nullptr)), x(BN_new()), y(BN_new());
  if (!group || !ctx || !d || !x || !y) return false;
  // A private scalar has to lie between 1 and the group order minus 1; zero would give the point
  // at infinity, which has no affine coordinates.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return false;
  PointPtr result(EC_POINT_new(group.get()));
  if (!result) return false;
  if (peer_xy == nullptr) {
    // The third argument multiplies the curve's generator, which gives the public key; the ECDH
    // branch leaves it null and passes the peer's point with the scalar instead.
    if (EC_POINT_mul(group.get(), result.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return false;
  } else {
    PointPtr peer(EC_POINT_new(group.get()));
    BnPtr px(BN_bin2bn(peer_xy, 32, nullptr)), py(BN_bin2bn(peer_xy + 32, 32, nullptr));
    if (!peer || !px || !py) return false;
    // Fails for coordinates that are not on the curve, so such a peer key is refused before the
    // multiplication.
    if (EC_POINT_set_affine_coordinates(group.get(), peer.get(), px.get(), py.get(), ctx.get()) != 1)
      return false;
    if (EC_POINT_mul(group.get(), result.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1) return false;
  }
  if (EC_POINT_get_affine_coordinates(group.get(), result.get(), x.get(), y.get(), ctx.get()) != 1)
    return false;
  // Padded to 32 bytes, so an X with leading zero bytes keeps its fixed width in the reply.
  if (BN_bn2binpad(x.get(), out, 32) != 32) return false;
  // With an out_len of 32 only X is wanted; otherwise Y follows it and out needs room for 64
  // bytes.
  return out_len == 32 || BN_bn2binpad(y.get(), out + 32, 32) == 32;
}

bool hkdf_sha256(const uint8_t* ikm, size_t ikm_len, const uint8_t* info, size_t info_len, uint8_t* out,
                 size_t out_len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first step that fails, and the context is freed below on either path.
  // Extract and expand both run in the final derive, with the test label as salt.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, kWkvTestLabel.data(), int(kWkvTestLabel.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm, int(ikm_len)) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info, int(info_len)) == 1 &&
            EVP_PKEY_derive(ctx, out, &out_len) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Takes the complete first word rather than the sub-command, because sub-command 6 is answered
// with the word of 5. success() uses it too, to write its header.
Bytes failure(uint32_t word, int32_t status) {
  Bytes reply;
  append_le32(reply, word);
  append_le32(reply, uint32_t(status));
  return reply;
}

Bytes success(uint32_t cmd, const uint8_t* payload, size_t len) {
  Bytes reply = failure(cmd | kReplyBit, NO_ERROR);
  reply.insert(reply.end(), payload, payload + len);
  return reply;
}

}  // namespace

void WkvRelayScript::set_versions(uint32_t running, uint32_t committed) {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = running;
  committed_ = committed;
  registered_ = true;
}

void WkvRelayScript::set_versions_unregistered() {
  std::lock_guard<std::mutex> lock(mu_);
  // The version numbers are kept but not used until set_versions() or reset() registers them
  // again.
  registered_ = false;
}

void WkvRelayScript::fail(uint32_t sub_command, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stays in force for every later request of this sub-command until reset(); a second call
  // replaces the status.
  failures_[sub_command] = status;
}

void WkvRelayScript::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = 3;
  committed_ = 2;
  registered_ = true;
  failures_.clear();
  requests_.clear();
  faults.clear();
}

std::vector<Bytes> WkvRelayScript::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

Bytes WkvRelayScript::answer(std::span<const uint8_t> req) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before any check, so requests() also shows malformed and refused requests.
  requests_.emplace_back(req.begin(), req.end());
  if (req.size() < 4) return {};
  const uint32_t cmd = load_le32(req, 0);
  const uint32_t word = cmd | kReplyBit;
  if (cmd < 1 || cmd > 7) return {};
  // A scripted failure comes before the layout checks, so even a malformed request of that
  // sub-command gets the scripted status.
  if (auto f = failures_.find(cmd); f != failures_.end())
    return failure(cmd == 6 ? 0x80000005u : word, f->second);

  switch (cmd) {
    case 1: {
      if (req.size() < 12) return failure(kReplyBit, ERR_INVALID_ARGS);
      uint32_t source = load_le32(req, 8);
      if (load_le32(req, 4) != kPrivLen) return failure(word, ERR_INVALID_ARGS);
      // Source 2 uses the device key and ends after the 12-byte header; source 1 appends its own
      // 32-byte scalar, 12 + 32 = 44.
      if (!((source == 2 && req.size() == 12) || (source == 1 && req.size() == 44))) {
        return failure(word, ERR_INVALID_ARGS);
      }
      uint8_t pub[kPubLen];
      const uint8_t* priv = source == 1 ? req.data() + 12 : kWkvTestDevicePrivateKey.data();
      if (!p256(priv, nullptr, pub, sizeof pub)) return failure(word, ERR_INVALID_ARGS);
      return success(cmd, pub, sizeof pub);
    }
    case 2: {
      if (req.size() < 16) return failure(word, ERR_INVALID_ARGS);
      uint32_t source = load_le32(req, 12);
      if (load_le32(req, 4) != kPrivLen || load_le32(req, 8) != kPubLen)
        return failure(word, ERR_INVALID_ARGS);
      // The peer's 64-byte point follows the 16-byte header, so source 2 needs 80 bytes; source 1
      // adds a 32-byte scalar at offset 80, which makes 112.
      if (!((source == 2 && req.size() == 80) || (source == 1 && req.size() == 112))) {
        return failure(word, ERR_INVALID_ARGS);
      }
      uint8_t secret[32];
      const uint8_t* priv = source == 1 ? req.data() + 80 : kWkvTestDevicePrivateKey.data();
      if (!p256(priv, req.data() + 16, secret, sizeof secret)) return failure(word, ERR_INVALID_ARGS);
      Bytes reply = success(cmd, secret, sizeof secret);
      // The reply holds its own copy by now, so the stack copy can be wiped.
      OPENSSL_cleanse(secret, sizeof secret);
      return reply;
    }
    case 3:
    case 4: {
      if (req.size() < 16) return failure(word, ERR_INVALID_ARGS);
      uint32_t key_len = load_le32(req, 4), payload_len = load_le32(req, 8);
      uint8_t version = req[12], type = req[13], second = req[14];
      // The size check above keeps the subtraction from wrapping. A 40-byte request, for example,
      // has to state a payload of 24.
      if (payload_len != req.size() - 16 || key_len > kMaxDerivedLen) return failure(word, ERR_INVALID_ARGS);
      // With running 3 and committed 2, type 1 allows versions up to 3 and type 2 up to 2. Any
      // other type gets -24, which is below every version byte, so it is refused even for version
      // 0. The signed 64-bit type keeps large version numbers positive in that comparison.
      int64_t current = type == 1   ? int64_t(running_)
                        : type == 2 ? int64_t(std::min(running_, committed_))
                                    : -24;
      if (!registered_ || current < version || second > 2 || payload_len > kMaxAppInfoPayload) {
        return failure(word, ERR_INVALID_ARGS);
      }
      Bytes info;
      // The second version is left out when 0, not written as a zero byte: version 2 of type 1
      // gives {2, 1, payload}, and with second version 1 it gives {1, 2, 1, payload}.
      if (second != 0) info.push_back(second);
      info.push_back(version);
      info.push_back(type);
      info.insert(info.end(), req.begin() + 16, req.end());
      const uint8_t* ikm = cmd == 3 ? kWkvTestDevicePrivateKey.data() : kWkvTestInputKey.data();
      Bytes key(key_len);
      if (!hkdf_sha256(ikm, 32, info.data(), info.size(), key.data(), key.size())) {
        return failure(word, ERR_GENERIC);
      }
      Bytes reply = success(cmd, key.data(), key.size());
      OPENSSL_cleanse(key.data(), key.size());
      return reply;
    }
    case 5: {
      if (!registered_) return failure(word, ERR_INVALID_ARGS);
      // The committed version is reported no higher than the running one: 7 and 9 are answered as
      // {7, 7, 0, 0}. The words are sent in host byte order, which matches the wire format on a
      // little-endian machine.
      uint32_t v[4] = {running_, std::min(running_, committed_), 0, 0};
      return success(cmd, reinterpret_cast<const uint8_t*>(v), sizeof v);
    }
    case 6:
      return failure(0x80000005u, ERR_NOT_IMPLEMENTED);
    // Only sub-command 7 gets here, because the range check above turned away everything outside 1
    // to 7.
    default: {
      uint32_t v[4] = {2, 0, 0, 0};
      return success(cmd, reinterpret_cast<const uint8_t*>(v), sizeof v);
    }
  }
}

WkvRelayScript& wkv_relay_script() {
  // One instance for the whole process, so what a test scripts is what the served port answers
  // with.
  static WkvRelayScript script;
  return script;
}

int wkv_relay_scripted_main() {
  return services::serve_port(kWkvRelayPort, kWkvRelayMaxMsg, wkv_relay_script().faults,
                              [](std::span<const uint8_t> req) { return wkv_relay_script().answer(req); });
}
