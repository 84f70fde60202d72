// EC public keys, P-256 ECDH, P-256 ECDSA signing and P-256 key pairs through the mailbox. Private
// keys and shared secrets are wiped from the window and from every local record after use.
#define LOG_TAG "sss-ecdh"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/ec_curves.h"
#include "crypto/ecdsa.h"
#include "halden/err.h"
#include "halden/log.h"
#include "sss/sss_mb.h"
#include "sss/sss_pk.h"

namespace {

// Each operation runs as one or two mailbox commands: the parameters and inputs go into the
// window, the engine runs, and the result is read back from the words that held the key. The
// crypto_ functions check sizes, alignment and key type and return statuses, while the sss_mb_
// functions below them drive the window and assert on what they are given. Signing needs its two
// commands back to back, first the key, then the digest. Pair generation draws a private key in
// software and reuses the public-key command for the other half.
constexpr uint32_t kCmdPublicKey = 0x12201;
constexpr uint32_t kCmdEcdh = 0x12301;
constexpr uint32_t kCmdEcdsaSetKey = 0x11101;
constexpr uint32_t kCmdEcdsaSign = 0x21101;
// Added to a command to use the device key in place of one in the window: 0x12201 becomes
// 0x0F012201.
constexpr uint32_t kDeviceKeyVariant = 0x0F000000;
constexpr uint32_t kEcdsaP256Sha256 = 0x2313;
// Window word indexes. A 32-byte private key fills words 4 to 11, so the 64-byte peer point
// follows it directly in words 12 to 27.
constexpr uint32_t kData = 4;
constexpr uint32_t kPeer = 12;
constexpr uint32_t kKeyTypeGiven = 1, kKeyTypeDevice = 2;
constexpr int kKeyDraws = 16;

// Takes the record by reference so that sizeof covers the whole of it, length field included; a
// pointer passed here would have only itself cleared. OPENSSL_cleanse is not optimised away as a
// plain memset before the end of a scope may be.
template <class T>
void wipe(T& record) {
  OPENSSL_cleanse(&record, sizeof record);
}

// A private key of the given size into a record; false when the buffer is not a 4-byte aligned key
// of that size.
bool key_record(sss_ec_prv_key& rec, const uint8_t* key, size_t key_len, size_t want) {
  // All checks come before the copy, so a refused key leaves nothing in the record.
  if (!key || key_len != want || !is_buf_u32_aligned(key, key_len)) return false;
  rec.prv_key_len = uint32_t(key_len);
  std::memcpy(rec.prv_key, key, key_len);
  return true;
}

// A P-256 private key in [1, n - 1].
bool valid_p256_key(const uint8_t* key) {
  // The zero scan must finish first: an all-zero key is below n at its first byte and the
  // comparison alone would accept it.
  bool zero = true;
  for (size_t i = 0; i < 32; ++i) zero = zero && key[i] == 0;
  // Compares from the most significant byte, and the first difference decides. The order n starts
  // FF FF FF FF 00, so a key starting FE passes at once and one starting FF FF FF FF 01 is refused
  // at its fifth byte.
  for (size_t i = 0; i < 32; ++i)
    if (key[i] != kEcP256.n[i]) return !zero && key[i] < kEcP256.n[i];
  // Reached when all 32 bytes match: the key equals n and is out of range.
  return false;
}

// Signs with the key that the set-key command has just given the engine, so it is of use only
// directly after that command. Returns the signature's byte count.
int32_t mb_ecdsa_sign_digest_cmd(uint8_t* signature, size_t signature_size, const uint8_t* digest) {
  // No TRNG check before the sign command.
  sss_mb_wait_idle();
  sss_mb_write32(SSS_MB_PARAM1, kEcdsaP256Sha256);
  sss_mb_write32(SSS_MB_PARAM2, 0);
  sss_mb_write32(SSS_MB_PARAM3, 0);
  // Puts the 32 digest bytes in words 4 to 11. The memcpy keeps their memory order; w = 7 moves
  // bytes 28 to 31 into word 11.
  for (uint32_t w = 0; w < 8; ++w) {
    uint32_t v;
    std::memcpy(&v, digest + 4 * w, 4);
    sss_mb_write32(SSS_MB_CMD + 4 * (kData + w), v);
  }
  if (sss_mb_exec_cmd(kCmdEcdsaSign) != 0) return ERR_GENERIC;
  uint32_t res_len = sss_mb_read32(SSS_MB_RES_LEN);
  // The engine reports the length, so it is checked against the caller's buffer before anything is
  // copied.
  HALDEN_ASSERT(res_len <= signature_size);
  sss_read_fifo(kData, signature, res_len);
  sss_wipe_fifo(kData, res_len);
  return int32_t(res_len);
}

}  // namespace

// Any key type other than the given one selects the device key, and the key record is then not
// read; callers must have refused unknown types.
int32_t sss_mb_ecdh_compute_pubkey(sss_ec_pub_key* pub, const sss_ec_prv_key* key, uint32_t curve,
                                   uint32_t key_type) {
  sss_mb_begin(curve, 0, 0);
  uint32_t command = kCmdPublicKey;
  if (key_type == kKeyTypeGiven)
    sss_write_fifo(kData, key->prv_key, key->prv_key_len);
  else
    command += kDeviceKeyVariant;
  uint32_t err = sss_mb_exec_cmd(command);
  if (err == 0) {
    pub->pub_key_len = sss_mb_read32(SSS_MB_RES_LEN);
    // The reported length must be whole words and fit the record before the read relies on it.
    HALDEN_ASSERT(!(pub->pub_key_len & (sizeof(uint32_t) - 1)));
    HALDEN_ASSERT(pub->pub_key_len >= CRYPTO_P192_PUBLIC_KEY_LEN);
    HALDEN_ASSERT(pub->pub_key_len <= sizeof(pub->pub_key));
    sss_read_fifo(kData, pub->pub_key, pub->pub_key_len);
  }
  // Runs after failures too, and only after the read: key and result share word 4 onwards, so an
  // earlier wipe would destroy the start of the public key.
  if (key_type == kKeyTypeGiven) sss_wipe_fifo(kData, key->prv_key_len);
  return err == 0 ? NO_ERROR : ERR_GENERIC;
}

int32_t crypto_ec_p256_compute_pubkey(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                                      uint32_t key_type) {
  if (!out || out_len != 64 || !is_buf_u32_aligned(out, out_len)) return ERR_INVALID_ARGS;
  sss_ec_prv_key prv{};
  // A device key is named by its type alone, so a key pointer or a length beside it is refused.
  // The record then stays zeroed.
  if (key_type == kKeyTypeDevice) {
    if (key || key_len != 0) return ERR_INVALID_ARGS;
  } else if (key_type != kKeyTypeGiven || !key_record(prv, key, key_len, 32)) {
    return ERR_INVALID_ARGS;
  }
  sss_ec_pub_key pub{};
  int32_t rc = sss_mb_ecdh_compute_pubkey(&pub, &prv, kSssCurveP256, key_type);
  // Wiped before the status is looked at, so both outcomes are covered; the output is written only
  // on success.
  wipe(prv);
  if (rc == NO_ERROR) std::memcpy(out, pub.pub_key, 64);
  return rc;
}

int32_t crypto_ec_p384_compute_pubkey(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                                      uint32_t key_type) {
  // Tested before the buffers, so a device key gets this status even when other arguments are bad
  // as well.
  if (key_type == kKeyTypeDevice) return ERR_NOT_IMPLEMENTED;
  sss_ec_prv_key prv{};
  // key_record comes last in the chain: the key is copied only when all else has passed, and this
  // early return has no key to wipe.
  if (!out || out_len != 96 || !is_buf_u32_aligned(out, out_len) || key_type != kKeyTypeGiven ||
      !key_record(prv, key, key_len, 48))
    return ERR_INVALID_ARGS;
  sss_ec_pub_key pub{};
  int32_t rc = sss_mb_ecdh_compute_pubkey(&pub, &prv, kSssCurveP384, key_type);
  wipe(prv);
  if (rc == NO_ERROR) std::memcpy(out, pub.pub_key, 96);
  return rc;
}

int32_t sss_mb_ecdh_compute_secret(sss_ec_shr_key* shr, const sss_ec_prv_key* key, const sss_ec_pub_key* peer,
                                   uint32_t curve, uint32_t key_type) {
  sss_mb_begin(curve, 0, 0);
  uint32_t command = kCmdEcdh;
  if (key_type == kKeyTypeGiven)
    sss_write_fifo(kData, key->prv_key, key->prv_key_len);
  else
    command += kDeviceKeyVariant;
  // The peer point is 64 bytes whatever the record's length field says.
  sss_write_fifo(kPeer, peer->pub_key, 64);
  uint32_t err = sss_mb_exec_cmd(command);
  size_t secret_len = 0;
  if (err == 0) {
    shr->shr_key_len = sss_mb_read32(SSS_MB_RES_LEN);
    HALDEN_ASSERT(!(shr->shr_key_len & (sizeof(uint32_t) - 1)));
    HALDEN_ASSERT(shr->shr_key_len >= CRYPTO_P192_PRIVATE_KEY_LEN);
    HALDEN_ASSERT(shr->shr_key_len <= sizeof(shr->shr_key));
    sss_read_fifo(kData, shr->shr_key, shr->shr_key_len);
    secret_len = shr->shr_key_len;
  }
  // The private key and the secret both sat from word 4 on; a secret of up to 68 bytes reaches
  // over the peer point's words too.
  const size_t key_len = key_type == kKeyTypeGiven ? key->prv_key_len : 0;
  // Takes the longer of the two: a given key whose command failed wipes 32 bytes for a P-256 key,
  // and a device key that failed wipes none.
  sss_wipe_fifo(kData, std::max(key_len, secret_len));
  return err == 0 ? NO_ERROR : ERR_GENERIC;
}

int32_t crypto_ecdh_p256_compute_secret(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                                        uint32_t key_type, const uint8_t* peer, size_t peer_len) {
  if (sss_ecdh_p256_validate_inputs(out, out_len, key, key_len, key_type, peer, peer_len) != NO_ERROR)
    return ERR_INVALID_ARGS;
  sss_ec_pub_key peer_rec{};
  peer_rec.pub_key_len = 64;
  std::memcpy(peer_rec.pub_key, peer, 64);
  sss_ec_prv_key prv{};
  if (key_type == kKeyTypeGiven) key_record(prv, key, key_len, 32);
  sss_ec_shr_key shr{};
  int32_t rc = sss_mb_ecdh_compute_secret(&shr, &prv, &peer_rec, kSssCurveP256, key_type);
  if (rc == NO_ERROR) std::memcpy(out, shr.shr_key, 32);
  // Both records are cleared on failure as well; the peer point is public and is left.
  wipe(prv);
  wipe(shr);
  return rc;
}

int32_t sss_mb_ecdsa_p256_sign_sha256_digest(uint8_t* signature, size_t signature_cap, const uint8_t* digest,
                                             size_t digest_len, const uint8_t* key, size_t key_len) {
  // Wrong lengths end the app here, which is why crypto_p256_ecdsa_sign_digest turns them into a
  // status first.
  HALDEN_ASSERT(digest_len == CRYPTO_SHA256_OUTPUT_LEN);
  HALDEN_ASSERT(!key_len || key_len == EC_P256_PRIVATE_KEY_SIZE);
  sss_mb_begin(kEcdsaP256Sha256, 0, 0);
  // The key length alone decides: 0 means the device key, with command 0x0F011101.
  uint32_t command = kCmdEcdsaSetKey + kDeviceKeyVariant;
  if (key_len) {
    sss_write_fifo(kData, key, key_len);
    command = kCmdEcdsaSetKey;
  }
  uint32_t err = sss_mb_exec_cmd(command);
  // The key leaves the window before the error check, so a refused command does not leave it
  // behind.
  if (key_len) sss_wipe_fifo(kData, key_len);
  if (err != 0) {
    HALDEN_LOG("Failed to set ecdsa d: %d\n", ERR_GENERIC);
    return ERR_GENERIC;
  }
  return mb_ecdsa_sign_digest_cmd(signature, signature_cap, digest);
}

int32_t crypto_p256_ecdsa_sign_digest(uint8_t* signature, size_t signature_cap, const uint8_t* key,
                                      size_t key_len, uint32_t key_type, const uint8_t* digest,
                                      size_t digest_len) {
  if (digest_len != CRYPTO_SHA256_OUTPUT_LEN || signature_cap < 64) return ERR_INVALID_ARGS;
  if (key_type == kKeyTypeDevice) {
    // The lower function sees no key type, only the length, so a device request must arrive with
    // length 0.
    if (key || key_len != 0) return ERR_INVALID_ARGS;
  } else if (key_type != kKeyTypeGiven || !key || key_len != EC_P256_PRIVATE_KEY_SIZE) {
    return ERR_INVALID_ARGS;
  }
  HALDEN_ASSERT(signature && is_buf_u32_aligned(signature, signature_cap));
  HALDEN_ASSERT(digest && is_buf_u32_aligned(digest, digest_len));
  HALDEN_ASSERT(!key || is_buf_u32_aligned(key, key_len));
  int32_t rc =
      sss_mb_ecdsa_p256_sign_sha256_digest(signature, signature_cap, digest, digest_len, key, key_len);
  if (rc < 0) {
    HALDEN_LOG("Failed to sign digest: %d\n", rc);
    return rc;
  }
  // The signature's byte count from below becomes a plain 0.
  return NO_ERROR;
}

int32_t crypto_p256_gen_pair(uint8_t* private_key, size_t private_key_len, uint8_t* public_key,
                             size_t public_key_len) {
  HALDEN_ASSERT(private_key && is_buf_u32_aligned(private_key, private_key_len));
  HALDEN_ASSERT(public_key && is_buf_u32_aligned(public_key, public_key_len));
  if (private_key_len < 32 || public_key_len < 64) return ERR_INVALID_ARGS;
  // The 32 key bytes, drawn again in the rare case they are not a key in [1, n - 1].
  sss_ec_prv_key prv{};
  // Set by hand because the key is drawn straight into the record; the public-key command loads
  // this many bytes.
  prv.prv_key_len = 32;
  bool valid = false;
  // About one draw in 2^32 falls outside the range, so a second round is rare and the limit of 16
  // only bounds the loop. A failing generator is not tried again.
  for (int draw = 0; draw < kKeyDraws && !valid; ++draw) {
    int32_t rc = rng(prv.prv_key, 32);
    if (rc != 32) {
      HALDEN_LOG("rng() failed (%d)\n", rc);
      wipe(prv);
      return ERR_BAD_LEN;
    }
    valid = valid_p256_key(prv.prv_key);
  }
  if (!valid) {
    wipe(prv);
    return ERR_BAD_LEN;
  }
  sss_ec_pub_key pub{};
  int32_t rc = sss_mb_ecdh_compute_pubkey(&pub, &prv, kSssCurveP256, kKeyTypeGiven);
  // Both halves are written together, so a failure leaves the caller's two buffers untouched.
  if (rc == NO_ERROR) {
    std::memcpy(private_key, prv.prv_key, 32);
    std::memcpy(public_key, pub.pub_key, 64);
  }
  wipe(prv);
  return rc == NO_ERROR ? NO_ERROR : ERR_GENERIC;
}
