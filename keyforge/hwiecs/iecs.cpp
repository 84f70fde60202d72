// Seals a cleartext into a cryptogram for a P-256 receiver and opens such cryptograms again. Both
// directions run two key exchanges, condense the secrets into a PRK with HMAC, and expand it under
// labels bound to both public keys. Private-key operations go through wkv_call, where a null
// private key selects the device key, while hashing, expansion and ephemeral key generation use
// OpenSSL. Parts of the derivation read the cryptogram header itself, so sealing must fill in the
// header fields before deriving from them, and opening checks the header before any exchange.
// Functions return NO_ERROR or a negative-style error code after logging the cause.
#define LOG_TAG "iecs"

#include "hwiecs/iecs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "halden/err.h"
#include "halden/log.h"
#include "hwiecs/byte_reader.h"
#include "hwiecs/crypto_kept.h"
#include "hwiecs/iecs_aead.h"
#include "hwkey/qor_wkv.h"

namespace {

constexpr uint8_t PUBKEY_UNCOMPRESSED = 0x04;
constexpr size_t kEncodedPointSize = 1 + IECS_PUB_KEY_SIZE;
// Two encoded points of 1 + 64 = 65 bytes each, 130 in all.
constexpr size_t kKeyBlockSize = 2 * kEncodedPointSize;
constexpr size_t kExtractionKeySize = 64;
constexpr size_t kExtractionFieldsSize = 14;  // counter, length and reserved word

// Offsets in a cryptogram.
constexpr size_t kOffSenderKey = 1;
// The fields lie back to back: 1 + 64 = 65, 66 + 64 = 130, an 8-byte counter up to 138, a 4-byte
// length up to 142, a 2-byte reserved word up to 144.
constexpr size_t kOffEphemeralPrefix = 65;
constexpr size_t kOffEphemeralKey = 66;
constexpr size_t kOffCounter = 130;
constexpr size_t kOffLength = 138;
constexpr size_t kOffNonce = 144;

// Seven bytes: the number, five letters and the terminating NUL, which is part of the label. The
// literal is split because a hex escape takes every hex digit after it, so the "c" of "crypt"
// would otherwise join the escape.
const char kCryptLabel[7] =
    "\x01"
    "crypt";
const char kIvGenLabel[7] =
    "\x02"
    "IVgen";

// Takes the oldest entry off OpenSSL's error queue, or gives 0 when the queue is empty. Entries
// left behind by an earlier failure would be reported here in place of the current one.
uint32_t last_error() {
  return uint32_t(ERR_get_error());
}

// Crypto descriptions, set up once on first use and kept.
const EC_GROUP* p256() {
  // Initialization of a function-local static runs once, even with concurrent first calls. A null
  // result is kept as well, so callers test the pointer each time.
  static const crypto_kept<EC_GROUP, EC_GROUP_free> group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  return group.object;
}
EVP_MAC* hmac_mac() {
  static const crypto_kept<EVP_MAC, EVP_MAC_free> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  return mac.object;
}
EVP_KDF* hkdf_kdf() {
  static const crypto_kept<EVP_KDF, EVP_KDF_free> kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
  return kdf.object;
}

// Every secret of one operation, wiped when it goes out of scope, whatever the path.
struct IecsScratch {
  uint8_t ephemeral_priv[IECS_PRIV_KEY_SIZE] = {};
  // The two shared secrets side by side, the one with the ephemeral key first.
  uint8_t z[2 * IECS_SHARED_SECRET_SIZE] = {};
  // HMAC-SHA256 fills only the first 32 bytes, and the rest must stay zero. iecs_hkdf_expand
  // passes all 64 as the key; HMAC pads shorter keys with zeros to its 64-byte block, so the
  // result equals that of the 32-byte PRK.
  uint8_t prk[64] = {};
  uint8_t aead_key[32] = {};
  uint8_t nonce_key[32] = {};
  uint8_t nonce_mac[32] = {};
  uint8_t info[IECS_LABEL_INFO_SIZE] = {};
  // A plain memset on a dying object may be dropped by the compiler; OPENSSL_cleanse is not.
  ~IecsScratch() { OPENSSL_cleanse(this, sizeof *this); }
};

// The 64-byte HMAC key of the extraction: bytes 130 to 143 of the cryptogram, then zeros.
void extraction_key(const uint8_t* cryptogram, uint8_t out[kExtractionKeySize]) {
  std::memset(out, 0, kExtractionKeySize);
  // Because the counter, length and reserved word key the extraction, changing any of them in
  // transit gives the opener a different PRK. They must be in the cryptogram before this runs.
  std::memcpy(out, cryptogram + kOffCounter, kExtractionFieldsSize);
}

// 0x04, the sender's key from the cryptogram, 0x04, the receiver's key.
void key_block(const uint8_t* cryptogram, const uint8_t* receiver_pub, uint8_t out[kKeyBlockSize]) {
  // The sender's key is read from the cryptogram, so sealing has to store it there first. The
  // ephemeral key has no place in this block; it affects the keys through the exchange.
  out[0] = PUBKEY_UNCOMPRESSED;
  std::memcpy(out + 1, cryptogram + kOffSenderKey, IECS_PUB_KEY_SIZE);
  out[kEncodedPointSize] = PUBKEY_UNCOMPRESSED;
  std::memcpy(out + kEncodedPointSize + 1, receiver_pub, IECS_PUB_KEY_SIZE);
}

// Z = ECDH(receiver, ephemeral) || ECDH(receiver, sender), then PRK = HMAC(extraction key, Z).
// Z is wiped before this returns.
int derive_prk(const uint8_t* first_priv, const uint8_t* second_priv, const uint8_t* first_peer,
               const uint8_t* second_peer, const uint8_t* cryptogram, IecsScratch& s) {
  // The order of the two exchanges is part of the format: both sides must put the ephemeral secret
  // in the first half of Z. The second exchange is skipped when the first fails.
  int rc = iecs_key_exchange(first_priv, first_peer, s.z);
  if (rc == NO_ERROR) rc = iecs_key_exchange(second_priv, second_peer, s.z + IECS_SHARED_SECRET_SIZE);
  if (rc == NO_ERROR) {
    uint8_t ext_key[kExtractionKeySize];
    extraction_key(cryptogram, ext_key);
    rc = iecs_hmac_sha256(ext_key, sizeof ext_key, s.z, sizeof s.z, s.prk);
  }
  OPENSSL_cleanse(s.z, sizeof s.z);
  return rc;
}

// One HKDF-Expand of the PRK under `label` for the key block.
int expand(const char* label, const uint8_t block[kKeyBlockSize], IecsScratch& s, uint8_t out[32]) {
  // Each call overwrites s.info, so the same scratch serves one label after the other.
  build_label(s.info, label, block);
  return iecs_hkdf_expand(s.prk, s.info, sizeof s.info, out);
}

// The engine result of the seal or open of a cryptogram, its failure logged.
int aead_outcome(iecs_aead_result result, uint32_t err, bool sealing) {
  // Only a failed open becomes ERR_AUTH_FAILED. A context that could not be set up is ERR_GENERIC
  // in both directions, so that it is not mistaken for a forged cryptogram.
  if (result == IECS_AEAD_OK) return NO_ERROR;
  if (result == IECS_AEAD_INIT_FAILED) {
    HALDEN_LOG("Unable to initialize AEAD context: 0x%x\n", err);
    return ERR_GENERIC;
  }
  if (sealing) {
    HALDEN_LOG("BoringSSL error in AEAD encryption: 0x%x\n", err);
    return ERR_GENERIC;
  }
  HALDEN_LOG("BoringSSL error in AEAD decryption: 0x%x\n", err);
  return ERR_AUTH_FAILED;
}

}  // namespace

int iecs_get_public_key(const uint8_t* priv, uint8_t out_pub[IECS_PUB_KEY_SIZE]) {
  // A null priv selects the device key and sends no key bytes; otherwise the key travels as a
  // separate buffer after the request.
  const wkv_get_public_key_req req = {WKV_GET_PUBLIC_KEY, WKV_PRIV_KEY_SIZE,
                                      priv ? WKV_KEY_SOURCE_REQUEST : WKV_KEY_SOURCE_DEVICE};
  size_t len = 0;
  int32_t rc = wkv_call(&req, sizeof req, priv, priv ? IECS_PRIV_KEY_SIZE : 0, nullptr, 0, out_pub,
                        IECS_PUB_KEY_SIZE, &len);
  if (rc != NO_ERROR) {
    HALDEN_LOG("Could not get public key for user provided key: %d\n", rc);
    return ERR_IO;
  }
  // A successful call can still report another length; accepting it would leave part of out_pub
  // unset.
  if (len != IECS_PUB_KEY_SIZE) {
    HALDEN_LOG("Got wrong size for pubkey - expected %d got %zu\n", IECS_PUB_KEY_SIZE, len);
    return ERR_GENERIC;
  }
  return NO_ERROR;
}

// Takes bare X||Y and restores the 0x04 prefix that the decoder expects. The 65-byte uncompressed
// form cannot express the point at infinity.
int iecs_check_on_curve(const uint8_t pub[IECS_PUB_KEY_SIZE]) {
  const EC_GROUP* group = p256();
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  if (!point) return ERR_NO_MEMORY;
  uint8_t encoded[kEncodedPointSize];
  encoded[0] = PUBKEY_UNCOMPRESSED;
  std::memcpy(encoded + 1, pub, IECS_PUB_KEY_SIZE);
  // Decoding checks that the coordinates are field elements and that the point is on the curve.
  int ok = EC_POINT_oct2point(group, point, encoded, sizeof encoded, nullptr);
  EC_POINT_free(point);
  // A refused point leaves entries in the error queue, which last_error would later report for an
  // unrelated failure.
  ERR_clear_error();
  if (ok != 1) {
    HALDEN_LOG("Public key not on curve\n");
    return ERR_INVALID_ARGS;
  }
  return NO_ERROR;
}

// Does not test whether the peer is on the curve; callers run iecs_check_on_curve on outside keys
// first. A null priv uses the device key, and a null peer or output is answered with ERR_IO, like
// a failed call.
int iecs_key_exchange(const uint8_t* priv, const uint8_t* peer, uint8_t* out_secret) {
  if (!peer || !out_secret) {
    HALDEN_LOG("Failed to perform key exchange: %d\n", ERR_INVALID_ARGS);
    return ERR_IO;
  }
  wkv_ecdh_req req = {WKV_ECDH,
                      WKV_PRIV_KEY_SIZE,
                      WKV_PUB_KEY_SIZE,
                      priv ? WKV_KEY_SOURCE_REQUEST : WKV_KEY_SOURCE_DEVICE,
                      {}};
  std::memcpy(req.peer_key, peer, sizeof req.peer_key);
  size_t len = 0;
  int32_t rc = wkv_call(&req, sizeof req, priv, priv ? IECS_PRIV_KEY_SIZE : 0, nullptr, 0, out_secret,
                        IECS_SHARED_SECRET_SIZE, &len);
  if (rc != NO_ERROR) {
    // The call may have written part of a secret before failing, so the output is wiped here and
    // on a wrong length below.
    OPENSSL_cleanse(out_secret, IECS_SHARED_SECRET_SIZE);
    HALDEN_LOG("Failed to perform key exchange: %d\n", rc);
    return ERR_IO;
  }
  if (len != IECS_SHARED_SECRET_SIZE) {
    OPENSSL_cleanse(out_secret, IECS_SHARED_SECRET_SIZE);
    HALDEN_LOG("Wrong key exchange size, expected %d got %zu\n", IECS_SHARED_SECRET_SIZE, len);
    return ERR_GENERIC;
  }
  return NO_ERROR;
}

int iecs_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
                     uint8_t out[32]) {
  EVP_MAC* mac = hmac_mac();
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // The parameter takes a non-const string, hence the local array; length 0 makes OpenSSL measure
  // it with strlen.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  size_t out_len = 0;
  // The chain stops at the first failure, so a null context never reaches the later calls.
  bool ok = ctx && EVP_MAC_init(ctx, key, key_len, params) == 1 && EVP_MAC_update(ctx, data, data_len) == 1 &&
            EVP_MAC_final(ctx, out, &out_len, 32) == 1;
  EVP_MAC_CTX_free(ctx);  // wipes the keyed state
  if (!ok) {
    HALDEN_LOG("BoringSSL error in HMAC: 0x%x\n", last_error());
    return ERR_GENERIC;
  }
  if (out_len != 32) {
    HALDEN_LOG("HMAC produced incorrect size. Expected %d got %u.\n", 32, unsigned(out_len));
    return ERR_GENERIC;
  }
  return NO_ERROR;
}

int iecs_hkdf_expand(const uint8_t prk[64], const uint8_t* info, size_t info_len, uint8_t out[32]) {
  EVP_KDF* kdf = hkdf_kdf();
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // Extraction has already been done by derive_prk, so the PRK is used directly as the key. The
  // parameters hold pointers to mode and digest, which must therefore outlive the derive call.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk), 64),
      info_len ? OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info), info_len)
               : OSSL_PARAM_construct_end(),
      OSSL_PARAM_END};
  // 32 bytes are exactly one SHA-256 output, so the expansion takes a single HMAC round.
  bool ok = ctx && EVP_KDF_derive(ctx, out, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    HALDEN_LOG("BoringSSL error in HKDF_expand: 0x%x\n", last_error());
    return ERR_GENERIC;
  }
  return NO_ERROR;
}

namespace {

// A copy that must stay inside the output; a miss is a programming error.
void checked_memcpy(uint8_t* out, size_t* offset, size_t out_size, const void* in, size_t in_size) {
  // Checked before the copy, so an overrun stops here rather than writing past the output.
  HALDEN_ASSERT(*offset + in_size <= out_size);
  std::memcpy(out + *offset, in, in_size);
  *offset += in_size;
}

}  // namespace

// Layout: 7 label bytes, the 130-byte key block and a closing 0xFF, 138 in all. The final
// assertion ties this sum to IECS_LABEL_INFO_SIZE, so a change to one part must change the
// constant too.
void build_label(uint8_t out[IECS_LABEL_INFO_SIZE], const char label[7], const uint8_t block[kKeyBlockSize]) {
  const size_t buf_len = IECS_LABEL_INFO_SIZE;
  const uint8_t end_marker = 0xFF;
  size_t offset = 0;
  checked_memcpy(out, &offset, buf_len, label, 7);
  checked_memcpy(out, &offset, buf_len, block, kKeyBlockSize);
  checked_memcpy(out, &offset, buf_len, &end_marker, 1);
  HALDEN_ASSERT(offset == buf_len);
}

int iecs_gen_ecdh(uint8_t out_priv[IECS_PRIV_KEY_SIZE], uint8_t out_pub[IECS_PUB_KEY_SIZE]) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_group_name(ctx, "P-256") != 1) {
    EVP_PKEY_CTX_free(ctx);
    HALDEN_LOG("BoringSSL error in EC key definition: 0x%x\n", last_error());
    return ERR_GENERIC;
  }
  EVP_PKEY* key = nullptr;
  int ok = EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) {
    HALDEN_LOG("BoringSSL error in EC key generation: 0x%x\n", last_error());
    return ERR_GENERIC;
  }
  uint8_t boring_pubkey[kEncodedPointSize];
  size_t pub_len = 0;
  BIGNUM* bn_private = nullptr;
  int rc = NO_ERROR;
  // The length must be 65, which also rules out a compressed encoding of 33 bytes.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, boring_pubkey, sizeof boring_pubkey,
                                      &pub_len) != 1 ||
      pub_len != sizeof boring_pubkey) {
    HALDEN_LOG("Failed to allocate boring_pubkey\n");
    rc = ERR_NO_MEMORY;
  } else if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn_private) != 1) {
    HALDEN_LOG("BoringSSL error in EC key generation: 0x%x\n", last_error());
    rc = ERR_GENERIC;
  } else {
    HALDEN_ASSERT(boring_pubkey[0] == PUBKEY_UNCOMPRESSED);
    // A BIGNUM drops leading zero bytes: a key below 2^248 has at most 31. The padded conversion
    // puts the zeros back on the left, so out_priv is always a full 32-byte big-endian number.
    HALDEN_ASSERT(BN_num_bytes(bn_private) <= IECS_PRIV_KEY_SIZE);
    BN_bn2binpad(bn_private, out_priv, IECS_PRIV_KEY_SIZE);
    std::memcpy(out_pub, boring_pubkey + 1, IECS_PUB_KEY_SIZE);
  }
  // The getter allocated this copy of the private key; it is wiped as it is freed, and null is
  // accepted when the getter was not reached.
  BN_clear_free(bn_private);
  EVP_PKEY_free(key);
  return rc;
}

int iecs_encrypt_and_sign(const uint8_t* receiver_pub, const uint8_t* sender_priv, uint64_t counter,
                          const uint8_t* cleartext, size_t cleartext_len, uint8_t* cryptogram_buf,
                          size_t* cryptogram_len, size_t cryptogram_cap) {
  HALDEN_ASSERT(cleartext);
  HALDEN_ASSERT(cryptogram_buf);
  HALDEN_ASSERT(cryptogram_len);
  if (cryptogram_cap < IECS_HEADER_SIZE) {
    HALDEN_LOG("Cryptogram too short to contain complete header\n");
    return ERR_INVALID_ARGS;
  }
  uint8_t* c = cryptogram_buf;
  c[0] = PUBKEY_UNCOMPRESSED;
  c[kOffEphemeralPrefix] = PUBKEY_UNCOMPRESSED;
  // Counter, length and reserved word are written before derive_prk reads them back from the
  // header. A length of 300 is stored as 2c 01 00 00 at offset 138.
  store_le64(c + kOffCounter, counter);
  store_le32(c + kOffLength, uint32_t(cleartext_len));
  // The reserved word enters the extraction key too, so leftover bytes of the caller's buffer must
  // not remain in it.
  c[kOffLength + 4] = 0;
  c[kOffLength + 5] = 0;
  // The full size is reported before the capacity check, so a caller with too small a buffer
  // learns what it needs. A set length is therefore no sign of success.
  const uint64_t total = iecs_cryptogram_size(cleartext_len);
  *cryptogram_len = size_t(total);
  // The length field has 32 bits, so a longer cleartext would be recorded truncated.
  if (cleartext_len > UINT32_MAX || total > cryptogram_cap) {
    HALDEN_LOG("Cryptogram too short to contain message\n");
    return ERR_INVALID_ARGS;
  }

  IecsScratch s;
  int rc = iecs_gen_ecdh(s.ephemeral_priv, c + kOffEphemeralKey);
  if (rc != NO_ERROR) return rc;
  // Stored straight into the header, where key_block picks it up later.
  rc = iecs_get_public_key(sender_priv, c + kOffSenderKey);
  if (rc != NO_ERROR) return rc;
  uint8_t receiver[IECS_PUB_KEY_SIZE];
  if (receiver_pub) {
    std::memcpy(receiver, receiver_pub, sizeof receiver);
  } else {
    // Without a receiver key the message is sealed to the device itself.
    rc = iecs_get_public_key(nullptr, receiver);
    if (rc != NO_ERROR) return rc;
  }
  rc = iecs_check_on_curve(receiver);
  if (rc != NO_ERROR) return rc;

  // The opener computes the same Z from the other halves: here ephemeral and sender private keys
  // each meet the receiver's public key. A null sender_priv makes the second exchange use the
  // device key.
  rc = derive_prk(s.ephemeral_priv, sender_priv, receiver, receiver, c, s);
  // Wiped before the result is looked at, so it is gone on failure as well; the PRK below is
  // treated the same way.
  OPENSSL_cleanse(s.ephemeral_priv, sizeof s.ephemeral_priv);
  if (rc != NO_ERROR) return rc;

  uint8_t block[kKeyBlockSize];
  key_block(c, receiver, block);
  rc = expand(kCryptLabel, block, s, s.aead_key);
  if (rc == NO_ERROR) rc = expand(kIvGenLabel, block, s, s.nonce_key);
  OPENSSL_cleanse(s.prk, sizeof s.prk);
  if (rc != NO_ERROR) return rc;

  // The nonce is the start of an HMAC over the cleartext under its own derived key, so it needs no
  // random source. It is sent in the header for the opener.
  rc = iecs_hmac_sha256(s.nonce_key, sizeof s.nonce_key, cleartext, cleartext_len, s.nonce_mac);
  if (rc != NO_ERROR) return rc;
  std::memcpy(c + kOffNonce, s.nonce_mac, IECS_NONCE_SIZE);

  uint32_t err = 0;
  // The leading header bytes are authenticated as they stand, so none of them may change after
  // this call. The subtraction cannot wrap, because a capacity below the header size was refused
  // at the start.
  iecs_aead_result sealed =
      iecs_aead_seal(s.aead_key, c + kOffNonce, c, IECS_AAD_SIZE, cleartext, cleartext_len,
                     c + IECS_HEADER_SIZE, cryptogram_cap - IECS_HEADER_SIZE, &err);
  return aead_outcome(sealed, err, true);
}

int iecs_decrypt_and_verify(const uint8_t* receiver_priv, const uint8_t* sender_pub, uint64_t min_counter,
                            const uint8_t* cryptogram_buf, size_t cryptogram_len, uint8_t* cleartext,
                            size_t* cleartext_len, size_t cleartext_cap) {
  HALDEN_ASSERT(cryptogram_buf);
  HALDEN_ASSERT(cleartext);
  HALDEN_ASSERT(cleartext_len);
  if (cryptogram_len < IECS_HEADER_SIZE) {
    HALDEN_LOG("Cryptogram too short to contain complete header\n");
    return ERR_INVALID_ARGS;
  }
  ByteReader header(cryptogram_buf, IECS_HEADER_SIZE);
  uint8_t sender_prefix = 0, ephemeral_prefix = 0;
  const uint8_t *sender_key = nullptr, *ephemeral_key = nullptr, *nonce = nullptr;
  uint64_t counter = 0;
  uint32_t length = 0;
  // The header fits: every getter succeeds.
  HALDEN_ASSERT(header.u8(&sender_prefix) && header.bytes(IECS_PUB_KEY_SIZE, &sender_key) &&
                header.u8(&ephemeral_prefix) && header.bytes(IECS_PUB_KEY_SIZE, &ephemeral_key) &&
                header.u64(&counter) && header.u32(&length) && header.skip(2) &&
                header.bytes(IECS_NONCE_SIZE, &nonce));

  const uint64_t expected = iecs_cryptogram_size(length);
  // The length must match exactly: trailing bytes are refused just like missing ones, before
  // anything is derived.
  if (cryptogram_len != expected) {
    HALDEN_LOG("Cryptogram length does not match expected value: %zu != %zu\n", cryptogram_len,
               size_t(expected));
    return ERR_INVALID_ARGS;
  }
  if (cleartext_cap < length) {
    HALDEN_LOG("Cleartext buffer too small to contain message\n");
    return ERR_INVALID_ARGS;
  }
  // A counter equal to the minimum passes: with a minimum of 5, 5 is accepted and 4 refused. The
  // value is not authenticated yet at this point; a forged one makes the open fail later.
  if (counter < min_counter) {
    HALDEN_LOG("Invalid counter, could be re-using old value\n");
    return ERR_INVALID_ARGS;
  }
  if (sender_prefix != PUBKEY_UNCOMPRESSED) {
    HALDEN_LOG("Invalid signing pubkey encoding: %u\n", unsigned(sender_prefix));
    return ERR_INVALID_ARGS;
  }
  if (ephemeral_prefix != PUBKEY_UNCOMPRESSED) {
    HALDEN_LOG("Invalid ephemeral pubkey encoding: %d\n", int(ephemeral_prefix));
    return ERR_INVALID_ARGS;
  }

  uint8_t verification[IECS_PUB_KEY_SIZE];
  int rc = NO_ERROR;
  if (sender_pub) {
    std::memcpy(verification, sender_pub, sizeof verification);
  } else {
    // Without an expected sender, only cryptograms sealed with the device key are accepted.
    rc = iecs_get_public_key(nullptr, verification);
    if (rc != NO_ERROR) return rc;
  }
  if (CRYPTO_memcmp(sender_key, verification, IECS_PUB_KEY_SIZE) != 0) {
    HALDEN_LOG("Verification key does not match the public key provided in the cryptogram\n");
    return ERR_INVALID_ARGS;
  }
  // Equality with the expected key does not prove a valid point, since that key may itself come
  // from the caller.
  rc = iecs_check_on_curve(sender_key);
  if (rc != NO_ERROR) return rc;
  // The ephemeral key comes from outside: no point off the curve may reach an exchange with the
  // receiver's key.
  rc = iecs_check_on_curve(ephemeral_key);
  if (rc != NO_ERROR) return rc;

  IecsScratch s;
  // Both exchanges use the receiver's private key, first with the ephemeral key and then with the
  // sender's, giving the same Z as sealing. The raw header supplies the extraction key, including
  // the reserved word skipped above.
  rc = derive_prk(receiver_priv, receiver_priv, ephemeral_key, sender_key, cryptogram_buf, s);
  if (rc != NO_ERROR) return rc;

  uint8_t receiver[IECS_PUB_KEY_SIZE];
  // The cryptogram does not carry the receiver's public key, yet the key block needs it, so it is
  // computed from the private key.
  rc = iecs_get_public_key(receiver_priv, receiver);
  if (rc != NO_ERROR) return rc;
  uint8_t block[kKeyBlockSize];
  key_block(cryptogram_buf, receiver, block);
  // Only the encryption key is expanded; the nonce comes from the header, so the nonce key is not
  // needed.
  rc = expand(kCryptLabel, block, s, s.aead_key);
  OPENSSL_cleanse(s.prk, sizeof s.prk);
  if (rc != NO_ERROR) return rc;

  uint32_t err = 0;
  iecs_aead_result opened =
      iecs_aead_open(s.aead_key, nonce, cryptogram_buf, IECS_AAD_SIZE, cryptogram_buf + IECS_HEADER_SIZE,
                     size_t(length) + IECS_TAG_SIZE, cleartext, cleartext_cap, &err);
  rc = aead_outcome(opened, err, false);
  // Set only after authentication succeeded; on any error the caller's length keeps its old value.
  if (rc == NO_ERROR) *cleartext_len = length;
  return rc;
}
