// The commands of the crypto port: hashes, HMAC, RSA, EC, random bytes, KDF and the refused ones.
#define LOG_TAG "keyforge-srv"

#include "keyforge_cmds.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/ecdsa.h"
#include "halden/log.h"
#include "ssmt_ipc_client.h"
#include "sss/sss_hash.h"
#include "sss/sss_pk.h"

// Serves the crypto requests in the command table: a handler reads its fields from the shared
// request buffer, checks lengths and identifiers, and then runs the engine or refuses the
// operation. The dispatcher finds the handler by command number and passes it the byte count of
// the request. On success, handlers with a result point the payload at one of the two static
// buffers below; a negative status leaves the payload untouched. Since the handlers share these
// buffers, a reply has to be sent before the next request is handled.
alignas(4) uint8_t keyforge_digest_buf[64];
// The largest KDF output, eight 32-byte blocks, fills this buffer exactly, and random requests
// have the same 256-byte limit.
alignas(4) uint8_t keyforge_out_buf[256];

namespace {

// The curve numbers equal the identifiers of the hashes paired with them, 1 with SHA-256 and 2
// with SHA-384. ecdsa_verify_checked compares the two fields directly, so renumbering one side
// breaks it.
constexpr uint32_t kCurveP256 = 1;
constexpr uint32_t kCurveP384 = 2;

// Offsets count from the start of the message: the command word is at 0 and a command's first
// argument at 4.
uint32_t w(size_t offset) {
  return keyforge_req_word(offset);
}

// There is no bounds check here; the caller has to prove against len that the field lies inside
// the request.
const uint8_t* at(size_t offset) {
  return keyforge_req_buf + offset;
}

// The digest length of a hash identifier (1 SHA-256, 2 SHA-384, 3 SHA-512).
size_t hash_len_of(uint32_t alg) {
  // Gives 32, 48 and 64 for 1, 2 and 3. Other values give sizes that belong to no hash, so alg has
  // to be range-checked before the result is used.
  return 16 * (alg + 1);
}

// `n` rounded up to a multiple of 4 in *out; false when that wraps.
bool pad4(uint32_t n, uint32_t* out) {
  // The largest value let through is 0xFFFFFFFC, already a multiple of 4. 0xFFFFFFFD plus 3 would
  // wrap to 0 and make a huge length look empty.
  if (n > UINT32_MAX - 3) return false;
  *out = (n + 3) & ~3u;
  return true;
}

// The pointer is stored without copying the bytes, so data has to outlive the handler. Results are
// therefore placed in the static buffers, not on the stack.
int32_t done(keyforge_payload* out, const uint8_t* data, size_t len) {
  out->data = data;
  out->len = len;
  return NO_ERROR;
}

// A private key taken from a request, in an aligned buffer that is wiped when it goes.
struct KeyCopy {
  // 48 bytes hold the longest key used here, a P-384 private key. The constructor does not check
  // n; its callers pass 0, 32 or 48.
  alignas(4) uint8_t bytes[48] = {};
  size_t len = 0;
  KeyCopy(const uint8_t* from, size_t n) : len(n) {
    if (n) std::memcpy(bytes, from, n);
  }
  // OPENSSL_cleanse is needed because a compiler may drop a plain memset on an object that is
  // about to die.
  ~KeyCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  // An empty key becomes a null pointer, which is how ecdsa_sign passes a device key that has no
  // bytes in the request.
  const uint8_t* data() const { return len ? bytes : nullptr; }
};

// Hashes count bytes at an address the request gives as a low and a high word, without looking up
// a shared-memory slot.
int32_t hash_phys(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  if (len < 24) return ERR_BAD_LEN;
  const uint32_t lo = w(4), hi = w(8), alg = w(12), count = w(16), domain = w(20);
  // Both the length and the address have to be multiples of 16: 48 bytes at low word 0x1010 pass,
  // while 40 bytes or low word 0x1008 are refused.
  if (count < 16 || count % 16 != 0 || lo % 16 != 0) return ERR_INVALID_ARGS;
  if (domain != 0) {
    // A non-zero domain is passed on first, and a negative answer ends the command before the
    // engine is started.
    int32_t rc = ssmt_ipc_call(domain);
    if (rc < 0) return rc;
  }
  if (alg < SSS_HASH_SHA256 || alg > SSS_HASH_SHA512) return ERR_NOT_SUPPORTED;
  const size_t hash_len = hash_len_of(alg);
  // The SHA-256 call reports a length or an error, which is checked; the call for the two longer
  // hashes gives no result to check here.
  if (alg == SSS_HASH_SHA256) {
    int32_t rc = mb_hash_dma_cmd(keyforge_digest_buf, sizeof keyforge_digest_buf, count, lo, hi, count,
                                 SSS_CMD_SHA256_DMA_BUFFER);
    if (rc < 0) return rc;
    HALDEN_ASSERT((size_t)rc == hash_len);
  } else {
    sss_hash_phys(keyforge_digest_buf, lo, hi, count, alg);
  }
  return done(out, keyforge_digest_buf, hash_len);
}

// Builds a two-entry DMA list, with the shared-memory region first and the bytes behind the
// 32-byte header second, and gives it to the routine for alg. Either piece may be absent.
int32_t hash_shm(handle_t, keyforge_shm_slot* ctx, size_t len, keyforge_payload* out) {
  // The zero sizes matter: an entry whose size is still 0 marks a piece that was not prepared, and
  // the clean-up at the end skips it.
  dma_pmem list[2] = {};
  const uint32_t alg = w(4);
  if (len < 32 || alg < SSS_HASH_SHA256 || alg > SSS_HASH_SHA512) return ERR_INVALID_ARGS;
  const size_t hash_len = hash_len_of(alg);
  const uint32_t count = w(20);
  uint8_t* region = nullptr;
  uint8_t* inline_data = keyforge_req_buf + 32;
  const size_t inline_len = len - 32;
  if (count != 0) {
    region = keyforge_srv_get_shm(ctx, w(12), w(16), count);
    if (!region) return ERR_INVALID_ARGS;
    int rc = prepare_dma(region, count, DMA_FLAG_TO_DEVICE, &list[0], 1);
    // Nothing else is prepared yet, so this can return directly. A failure for the inline data has
    // to fall through instead, or the region would never be finished.
    if (rc < 0) return rc;
  }
  int32_t rc = NO_ERROR;
  if (inline_len > 0) {
    int prepared = prepare_dma(inline_data, inline_len, DMA_FLAG_TO_DEVICE, &list[1], 1);
    if (prepared < 0) rc = prepared;
  }
  if (rc == NO_ERROR) {
    if (alg == SSS_HASH_SHA256)
      rc = sss_mb_sha256_dma_list(keyforge_digest_buf, sizeof keyforge_digest_buf, list, 2, 0);
    else if (alg == SSS_HASH_SHA384)
      rc = sss_sha384_dma_list(keyforge_digest_buf, hash_len, list, 2, 0);
    else
      rc = sss_sha512_dma_list(keyforge_digest_buf, hash_len, list, 2, 0);
  }
  // Every preparation that succeeded is finished, on the error paths too.
  if (list[0].size != 0) {
    int finished = finish_dma(region, count, DMA_FLAG_TO_DEVICE);
    if (finished < 0) HALDEN_LOG("Failed to finish_dma rc(%d)\n", finished);
  }
  if (list[1].size != 0) {
    int finished = finish_dma(inline_data, inline_len, DMA_FLAG_TO_DEVICE);
    if (finished < 0) HALDEN_LOG("Failed to finish_dma rc(%d)\n", finished);
  }
  if (rc <= 0) return rc;
  HALDEN_ASSERT((size_t)rc == hash_len);
  return done(out, keyforge_digest_buf, hash_len);
}

int32_t hash(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  if (len < 12) {
    HALDEN_LOG("Invalid req len\n");
    return ERR_INVALID_ARGS;
  }
  const uint32_t alg = w(4), data_len = w(8);
  // Subtracting from len, known to be at least 12, avoids the wrap that adding 12 to data_len
  // could cause. Surplus bytes are ignored: with len 50 and data_len 32, 32 of the 38 bytes are
  // hashed.
  if (len - 12 < data_len) {
    HALDEN_LOG("Invalid data len\n");
    return ERR_INVALID_ARGS;
  }
  if (alg == SSS_HASH_SHA256) {
    int32_t rc = sss_mb_sha256(keyforge_digest_buf, sizeof keyforge_digest_buf, at(12), data_len);
    if (rc < 0) {
      HALDEN_LOG("HASH err = %d\n", rc);
      return rc;
    }
    return done(out, keyforge_digest_buf, size_t(rc));
  }
  if (alg == SSS_HASH_SHA384 || alg == SSS_HASH_SHA512) {
    sss_hash_cpu(keyforge_digest_buf, at(12), data_len, alg);
    return done(out, keyforge_digest_buf, hash_len_of(alg));
  }
  HALDEN_LOG("HASH err = %d\n", ERR_NOT_SUPPORTED);
  return ERR_NOT_SUPPORTED;
}

// The key starts at byte 20 and is padded to a multiple of 4, and the data follows it. A 30-byte
// key takes 32 bytes, so its data starts at 52.
int32_t hmac(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  if (len < 20) {
    HALDEN_LOG("Invalid req len\n");
    return ERR_INVALID_ARGS;
  }
  const uint32_t alg = w(4), key_len = w(8), key_type = w(12), data_len = w(16);
  uint32_t padded = 0;
  if (!pad4(key_len, &padded) || padded > len - 20) {
    HALDEN_LOG("Invalid key len %u\n", key_len);
    return ERR_INVALID_ARGS;
  }
  // The padded key is known to fit by now, so this subtraction cannot go below zero. The order of
  // the two checks has to stay.
  if (data_len > len - 20 - padded) {
    HALDEN_LOG("Invalid data len\n");
    return ERR_INVALID_ARGS;
  }
  int32_t rc = NO_ERROR;
  if (alg != SSS_HASH_SHA256) {
    rc = ERR_NOT_SUPPORTED;
  } else if (key_type != KEYFORGE_KEY_PLAIN && key_type != KEYFORGE_KEY_DEVICE) {
    HALDEN_LOG("Unsupported key_type %d\n", key_type);
    rc = ERR_NOT_SUPPORTED;
  } else if (key_type == KEYFORGE_KEY_DEVICE && keyforge_is_kdn_descriptor(at(20), key_len)) {
    // Descriptors laid out like the key-derivation node's own are refused before the engine sees
    // them.
    rc = ERR_INVALID_ARGS;
  } else {
    rc = sss_mb_hmac_sha256(keyforge_digest_buf, sizeof keyforge_digest_buf, at(20), key_len, key_type,
                            at(20 + padded), data_len);
  }
  if (rc < 0) {
    HALDEN_LOG("HMAC err = %d\n", rc);
    return rc;
  }
  return done(out, keyforge_digest_buf, 32);
}

// The modulus and signature lie in shared memory, n bytes each, while the digest is inline at byte
// 32. For 2048 bits n is 256, and a SHA-256 request is exactly 64 bytes long.
int32_t rsa_verify(handle_t, keyforge_shm_slot* ctx, size_t len, keyforge_payload*) {
  const uint32_t alg = w(4), bits = w(8), exponent = w(12);
  const uint32_t n = bits / 8;
  if (len < 32 || (bits != 2048 && bits != 3072 && bits != 4096) || alg < 1 || alg > 3 ||
      (exponent != 65537 && exponent != 3) || len != 32 + hash_len_of(alg))
    return ERR_INVALID_ARGS;
  const uint8_t* modulus = keyforge_srv_get_shm(ctx, w(16), w(20), n);
  const uint8_t* signature = keyforge_srv_get_shm(ctx, w(24), w(28), n);
  if (!modulus || !signature) return ERR_INVALID_ARGS;
  // The longer hashes are turned down after the regions are resolved, so a bad region gives
  // ERR_INVALID_ARGS even for SHA-384.
  if (alg == SSS_HASH_SHA384) return ERR_NOT_IMPLEMENTED;
  if (alg == SSS_HASH_SHA512) return ERR_INVALID_ARGS;
  // A non-zero engine result of whatever kind becomes ERR_NOT_VALID, so the caller cannot tell a
  // mismatch from an engine error.
  return sss_mb_rsa_verify_sha256(exponent, modulus, n, signature, n, at(32), 32) == 0 ? NO_ERROR
                                                                                       : ERR_NOT_VALID;
}

int32_t rsaes_oaep_encrypt(handle_t, keyforge_shm_slot* ctx, size_t len, keyforge_payload*) {
  if (len < 32) {
    HALDEN_LOG("Bad request header length %d\n", int(len - 4));
    return ERR_INVALID_ARGS;
  }
  const uint32_t bits = w(4);
  // The second test leaves 4096 as the one accepted size, since 2048 / 8 is 256 and 3072 / 8 is
  // 384.
  if ((bits != 2048 && bits != 3072 && bits != 4096) || bits / 8 != 512) return ERR_INVALID_ARGS;
  if (len != KEYFORGE_MAX_MSG_SIZE) {
    HALDEN_LOG("Bad request length %d\n", int(len - 4));
    return ERR_INVALID_ARGS;
  }
  if (!keyforge_srv_get_shm(ctx, w(8), w(12), w(16))) {
    HALDEN_LOG("Fail to get source address\n");
    return ERR_INVALID_ARGS;
  }
  if (!keyforge_srv_get_shm(ctx, w(20), w(24), w(16))) {
    HALDEN_LOG("Fail to get destination address\n");
    return ERR_INVALID_ARGS;
  }
  // A request that passes the checks still ends here with an error; the lookups above just decide
  // which status the caller gets.
  HALDEN_LOG("RSAES-OAEP encryption failed. rc = %d\n", ERR_NOT_IMPLEMENTED);
  return ERR_NOT_IMPLEMENTED;
}

int32_t get_qor_ec_calc_public_key(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  const uint32_t curve = w(4), key_type = w(8);
  if (len < 16 || (curve != kCurveP256 && curve != kCurveP384) ||
      (key_type != KEYFORGE_KEY_PLAIN && key_type != KEYFORGE_KEY_DEVICE))
    return ERR_INVALID_ARGS;
  // A public key is two coordinates, each as long as the private key: 64 bytes for P-256 and 96
  // for P-384.
  const size_t key_len = curve == kCurveP256 ? 32 : 48, pub_len = 2 * key_len;
  int32_t rc;
  if (key_type == KEYFORGE_KEY_DEVICE) {
    // A device key has no bytes in the request, so the message must end with its 16-byte header.
    if (len != 16) return ERR_INVALID_ARGS;
    if (curve == kCurveP384) return ERR_NOT_IMPLEMENTED;
    rc = crypto_ec_p256_compute_pubkey(keyforge_out_buf, pub_len, nullptr, 0, key_type);
  } else {
    if (len != 16 + key_len) return ERR_INVALID_ARGS;
    // The copy gives the engine a 4-byte aligned key and is wiped when this block ends, before rc
    // is examined.
    KeyCopy key(at(16), key_len);
    rc = curve == kCurveP256
             ? crypto_ec_p256_compute_pubkey(keyforge_out_buf, pub_len, key.data(), key_len, key_type)
             : crypto_ec_p384_compute_pubkey(keyforge_out_buf, pub_len, key.data(), key_len, key_type);
  }
  if (rc < 0) {
    if (curve == kCurveP256)
      HALDEN_LOG("crypto_ec_p256_compute_pubkey() failed (%d)\n", rc);
    else
      HALDEN_LOG("crypto_ec_p384_compute_pubkey() failed (%d)\n", rc);
    return rc;
  }
  return done(out, keyforge_out_buf, pub_len);
}

int32_t ecdh(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  const uint32_t curve = w(4), key_type = w(8);
  if (len < 20 || curve != kCurveP256 || len < 84 ||
      (key_type != KEYFORGE_KEY_PLAIN && key_type != KEYFORGE_KEY_DEVICE))
    return ERR_INVALID_ARGS;
  struct Inputs {
    alignas(4) uint8_t peer[64];
    uint8_t private_key[32];
  } inputs;
  std::memcpy(&inputs, at(20), sizeof inputs);
  int32_t rc = ERR_INVALID_ARGS;
  // The 20-byte header and the 64-byte peer point make 84 bytes, and a plain key adds 32 for 116.
  // A length that belongs to the other key type is refused.
  if (key_type == KEYFORGE_KEY_DEVICE && len == 84) {
    rc = crypto_ecdh_p256_compute_secret(keyforge_out_buf, 32, nullptr, 0, key_type, inputs.peer, 64);
  } else if (key_type == KEYFORGE_KEY_PLAIN && len == 116) {
    KeyCopy key(inputs.private_key, 32);
    rc = crypto_ecdh_p256_compute_secret(keyforge_out_buf, 32, key.data(), 32, key_type, inputs.peer, 64);
  } else {
    OPENSSL_cleanse(&inputs, sizeof inputs);
    return ERR_INVALID_ARGS;
  }
  // Wiping before rc is examined covers success and failure alike.
  OPENSSL_cleanse(&inputs, sizeof inputs);
  if (rc < 0) {
    HALDEN_LOG("crypto_ecdh_p256_compute_secret() failed (%d)\n", rc);
    return rc;
  }
  return done(out, keyforge_out_buf, 32);
}

// Signs a digest the caller has already computed. The digest starts at byte 20 and a plain key
// follows it directly; each curve accepts a single hash, which fixes the digest length.
int32_t ecdsa_sign(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  if (len < 20) {
    HALDEN_LOG("Bad length\n");
    return ERR_INVALID_ARGS;
  }
  const uint32_t curve = w(4), hash_id = w(8), key_type = w(12);
  size_t digest_len = 0;
  if (curve == kCurveP384) {
    if (hash_id != SSS_HASH_SHA384) {
      HALDEN_LOG("P384 hash must be SHA384\n");
      return ERR_INVALID_ARGS;
    }
    digest_len = 48;
  } else if (curve == kCurveP256) {
    if (hash_id != SSS_HASH_SHA256) {
      HALDEN_LOG("P256 hash must be SHA256\n");
      return ERR_INVALID_ARGS;
    }
    digest_len = 32;
  } else {
    HALDEN_LOG("Unsupported curve\n");
    return ERR_INVALID_ARGS;
  }
  size_t key_len = 0;
  if (key_type == KEYFORGE_KEY_PLAIN) {
    // On both curves the private key is as long as the digest, 32 or 48 bytes. For a device key
    // the length stays 0.
    key_len = digest_len;
  } else if (key_type != KEYFORGE_KEY_DEVICE) {
    HALDEN_LOG("Invalid key type\n");
    return ERR_INVALID_ARGS;
  }
  // For P-256 this means 20 + 32 + 32 = 84 bytes with a plain key and 52 with a device key.
  if (len != 20 + digest_len + key_len) {
    HALDEN_LOG("Inconsistent request: req_len = %zu: %zu %zu\n", len - 4, digest_len, key_len);
    return ERR_INVALID_ARGS;
  }
  // A well-formed P-384 request keeps this status, because the engine is called for P-256 alone.
  int32_t rc = ERR_NOT_IMPLEMENTED;
  if (curve == kCurveP256) {
    KeyCopy key(at(20 + digest_len), key_len);
    rc = crypto_p256_ecdsa_sign_digest(keyforge_out_buf, 64, key.data(), key_len, key_type, at(20),
                                       digest_len);
  }
  if (rc < 0) {
    HALDEN_LOG("ECDSA_sign_digest failed (%d)\n", rc);
    return rc;
  }
  return done(out, keyforge_out_buf, 64);
}

int32_t ec_gen_pair(handle_t, keyforge_shm_slot*, size_t, keyforge_payload* out) {
  struct Pair {
    alignas(4) uint8_t private_key[32];
    uint8_t public_key[64];
  } pair;
  int32_t rc = crypto_p256_gen_pair(pair.private_key, sizeof pair.private_key, pair.public_key,
                                    sizeof pair.public_key);
  // The struct is the reply layout: the private key in bytes 0 to 31 and the public key in 32 to
  // 95. Its 96 bytes are a multiple of the 4-byte alignment, so no padding is sent.
  if (rc == NO_ERROR) std::memcpy(keyforge_out_buf, &pair, sizeof pair);
  OPENSSL_cleanse(&pair, sizeof pair);
  if (rc < 0) {
    HALDEN_LOG("crypto_p256_gen_pair() failed (%d)\n", rc);
    return rc;
  }
  return done(out, keyforge_out_buf, sizeof pair);
}

int32_t ecdsa_verify_checked(size_t len) {
  if (len < 20) {
    HALDEN_LOG("Bad length\n");
    return ERR_INVALID_ARGS;
  }
  const uint32_t curve = w(4), hash_id = w(8), key_type = w(12);
  size_t digest_len, point_len;
  if (curve == kCurveP256) {
    digest_len = 32;
    point_len = 64;
  } else if (curve == kCurveP384) {
    digest_len = 48;
    point_len = 96;
  } else {
    HALDEN_LOG("Unsupported curve\n");
    return ERR_INVALID_ARGS;
  }
  // This works because a curve and its hash share a number; P-256 with SHA-384 is 1 against 2 and
  // is refused.
  if (hash_id != curve) {
    HALDEN_LOG("Invalid hash id\n");
    return ERR_INVALID_ARGS;
  }
  if (key_type == KEYFORGE_KEY_DEVICE) {
    HALDEN_LOG("Unsupported key type\n");
    return ERR_NOT_SUPPORTED;
  }
  if (key_type != KEYFORGE_KEY_PLAIN) {
    HALDEN_LOG("Invalid key type\n");
    return ERR_INVALID_ARGS;
  }
  // The exact length is 20 + 32 + 128 = 180 for P-256 and 20 + 48 + 192 = 260 for P-384.
  if (len != 20 + digest_len + 2 * point_len) {
    HALDEN_LOG("Inconsistent request: req_len = %zu: %zu + %zu + %zu\n", len - 4, digest_len, point_len,
               point_len);
    return ERR_INVALID_ARGS;
  }
  // The request holds the digest and then two fields of point_len bytes. The last field is passed
  // first, so the arguments do not follow the request order.
  return ecdsa_verify(digest_len, at(20 + digest_len + point_len), point_len, at(20 + digest_len), point_len,
                      at(20), digest_len);
}

// Failed checks and failed verifications both come back through here, so each gets this common log
// line after any specific one.
int32_t ecdsa_verify_digest(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload*) {
  int32_t rc = ecdsa_verify_checked(len);
  if (rc != NO_ERROR) HALDEN_LOG("ECDSA_verify_digest failed (%d)\n", rc);
  return rc;
}

// Each path ends in an error: an inconsistent length or a curve other than P-384 gives
// ERR_INVALID_ARGS, and a consistent P-384 request gives ERR_NOT_IMPLEMENTED.
int32_t ec_derive_private_key(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload*) {
  const uint32_t seed_len = w(8);
  if (seed_len > 0xFFFFFFF7 || len != 12 + size_t(seed_len)) {
    HALDEN_LOG("Inconsistent request: req_len = %zu: %u\n", len - 4, seed_len);
    return ERR_INVALID_ARGS;
  }
  if (w(4) == kCurveP384) {
    HALDEN_LOG("crypto_ec_p384_derive_private_key() failed (%d)\n", ERR_NOT_IMPLEMENTED);
    return ERR_NOT_IMPLEMENTED;
  }
  HALDEN_LOG("Key derivation from seed only supports EC P384\n");
  return ERR_INVALID_ARGS;
}

int32_t random_bytes(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  // Clearing first keeps bytes of an earlier result out of the buffer when this request is refused
  // or rng fails.
  OPENSSL_cleanse(keyforge_out_buf, sizeof keyforge_out_buf);
  const uint32_t count = w(4);
  if (len != 8 || count > sizeof keyforge_out_buf) return ERR_INVALID_ARGS;
  int32_t rc = rng(keyforge_out_buf, count);
  // A short count is treated as a failure, and an error code from rng is logged but replaced by
  // ERR_BAD_LEN.
  if (rc != int32_t(count)) {
    HALDEN_LOG("rng() failed (%d)\n", rc);
    return ERR_BAD_LEN;
  }
  return done(out, keyforge_out_buf, count);
}

// The checks of command 100; 0 or -8 with the offsets of salt and info.
int32_t kdf_layout(size_t len, uint32_t* ikm_padded, uint32_t* salt_padded) {
  if (len < 24) {
    HALDEN_LOG("Invalid req len\n");
    return ERR_INVALID_ARGS;
  }
  // IKM, salt and info follow the 24-byte header, the first two padded to 4. With lengths 30, 5
  // and 10 in a 74-byte message, 50 bytes remain at first, 18 after the IKM and 10 after the salt,
  // so the info just fits. Each check makes the next subtraction valid.
  const uint32_t ikm_len = w(12), salt_len = w(16), info_len = w(20);
  if (!pad4(ikm_len, ikm_padded) || *ikm_padded > len - 24) {
    HALDEN_LOG("Invalid IKM len %u\n", ikm_len);
    return ERR_INVALID_ARGS;
  }
  if (!pad4(salt_len, salt_padded) || *salt_padded > len - 24 - *ikm_padded) {
    HALDEN_LOG("Invalid Salt len %u\n", salt_len);
    return ERR_INVALID_ARGS;
  }
  if (info_len > len - 24 - *ikm_padded - *salt_padded) return ERR_INVALID_ARGS;
  return NO_ERROR;
}

int32_t kdf(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload* out) {
  OPENSSL_cleanse(keyforge_out_buf, sizeof keyforge_out_buf);
  uint32_t ikm_padded = 0, salt_padded = 0;
  int32_t rc = kdf_layout(len, &ikm_padded, &salt_padded);
  if (rc < 0) {
    HALDEN_LOG("KDF failed (%d)\n", rc);
    return rc;
  }
  const uint32_t type = w(4), out_len = w(8), ikm_len = w(12), salt_len = w(16), info_len = w(20);
  // These pointers are formed after kdf_layout has accepted the lengths; the padded sizes place
  // the salt at 56 and the info at 64 for the lengths 30 and 5.
  const uint8_t* salt = at(24 + ikm_padded);
  const uint8_t* info = at(24 + ikm_padded + salt_padded);
  switch (type) {
    case 3:
      // Type 3 fails for each length; the size just selects the error.
      rc = out_len <= sizeof keyforge_out_buf ? ERR_NOT_IMPLEMENTED : ERR_INVALID_ARGS;
      break;
    case 2:
      // Type 2 expands straight from a device-key descriptor without an extract step, so the salt
      // has its length checked but is not used.
      rc = keyforge_is_kdn_descriptor(at(24), ikm_len)
               ? ERR_INVALID_ARGS
               : keyforge_hkdf_expand(keyforge_out_buf, out_len, at(24), ikm_len, KEYFORGE_KEY_DEVICE, info,
                                      info_len);
      break;
    case 1:
      // No IKM pointer is passed: keyforge_hkdf_sha256 reads it from byte 24 of the request
      // itself, so the two have to change together.
      rc = keyforge_hkdf_sha256(keyforge_out_buf, out_len, ikm_len, salt, salt_len, info, info_len);
      break;
    default:
      rc = ERR_NOT_SUPPORTED;
  }
  if (rc < 0) {
    HALDEN_LOG("KDF failed (%d)\n", rc);
    HALDEN_LOG("KDF failed (%d)\n", rc);
    return rc;
  }
  // The expansion writes whole blocks, but the reply carries just out_len bytes: a request for 40
  // writes 64 and sends 40.
  return done(out, keyforge_out_buf, out_len);
}

int32_t load_tz_l1_key(handle_t, keyforge_shm_slot*, size_t len, keyforge_payload*) {
  if (len < 12) {
    HALDEN_LOG("Request is wrong size: %zu != %zu\n", len - 4, size_t(8));
    return ERR_BAD_LEN;
  }
  // Slots 0 to 255 pass this check, yet the command then ends in ERR_NOT_IMPLEMENTED and loads
  // nothing.
  const uint32_t slot = w(4);
  if (slot >= 256) {
    HALDEN_LOG("Target key slot too large: %d\n", slot);
    return ERR_INVALID_ARGS;
  }
  HALDEN_LOG("crypto_derive_and_load_tz_l1_ss_key failed: %d\n", ERR_NOT_IMPLEMENTED);
  return ERR_NOT_IMPLEMENTED;
}

struct CommandEntry {
  uint32_t cmd;
  keyforge_cmd_handler handler;
};

// The lookup takes the first match, so the order is free as long as each command number appears
// once.
constexpr CommandEntry kCommands[] = {
    {KEYFORGE_CMD_HASH_PHYS, hash_phys},
    {KEYFORGE_CMD_HASH_SHM, hash_shm},
    {KEYFORGE_CMD_HASH, hash},
    {KEYFORGE_CMD_HMAC, hmac},
    {KEYFORGE_CMD_RSA_VERIFY, rsa_verify},
    {KEYFORGE_CMD_RSAES_OAEP_ENCRYPT, rsaes_oaep_encrypt},
    {KEYFORGE_CMD_EC_PUBLIC_KEY, get_qor_ec_calc_public_key},
    {KEYFORGE_CMD_ECDH, ecdh},
    {KEYFORGE_CMD_ECDSA_SIGN, ecdsa_sign},
    {KEYFORGE_CMD_EC_GEN_PAIR, ec_gen_pair},
    {KEYFORGE_CMD_ECDSA_VERIFY, ecdsa_verify_digest},
    {KEYFORGE_CMD_EC_DERIVE_PRIVATE_KEY, ec_derive_private_key},
    {KEYFORGE_CMD_RNG, random_bytes},
    {KEYFORGE_CMD_KDF, kdf},
    {KEYFORGE_CMD_LOAD_TZ_L1_KEY, load_tz_l1_key},
};

}  // namespace

keyforge_cmd_handler keyforge_find_cmd_handler(uint32_t cmd) {
  for (const CommandEntry& e : kCommands)
    if (e.cmd == cmd) return e.handler;
  return nullptr;
}

bool keyforge_is_kdn_descriptor(const uint8_t* desc, size_t len) {
  static constexpr char kKdnLabel[] = "kdnkey";
  // Testing the length first keeps memcmp from reading past a shorter descriptor. The label is
  // compared without its terminator, so bytes 4 to 9 have to match.
  return len == 31 && std::memcmp(desc + 4, kKdnLabel, sizeof kKdnLabel - 1) == 0;
}
