#pragma once

// IECS: ECDH encryption with sender authentication on P-256, shared by the IECS and keybox ports.
//
// A cryptogram of an n-byte cleartext is n + 172 bytes (integers little-endian):
//   0 0x04 | 1-64 sender public key X||Y | 65 0x04 | 66-129 ephemeral public key X||Y
//   130 u64 counter | 138 u32 n | 142 u16 reserved (0) | 144 12-byte nonce | 156 ciphertext | 16-byte tag
// Bytes 0-143 are the additional data of the AES-256-GCM seal.
//
// Message key: Z = ECDH(receiver, ephemeral) || ECDH(receiver, sender); PRK = HMAC-SHA-256 keyed with
// bytes 130-143 followed by 50 zero bytes, over Z; the AEAD key and the nonce key are HKDF-Expand of
// the PRK with the labels "\x01crypt" and "\x02IVgen" (see build_label); the nonce is the first 12
// bytes of HMAC-SHA-256(nonce key, cleartext).
//
// Every public-key computation and key exchange runs on the security core through wkv_call, on a
// private key handed over with the request or on the device key, which never leaves the core. Where
// a key argument is null, the device key (private) or the device's own public key stands in.
//
// Results: 0 or one of ERR_INVALID_ARGS (-8, malformed input), ERR_NO_MEMORY (-5), ERR_IO (-20, the
// security core refused), ERR_GENERIC (-1, a crypto-library failure or a reply of the wrong size),
// ERR_AUTH_FAILED (-28, the tag did not verify). Every failure is logged under the tag "iecs".
// Part of `keyforge_app`.

#include <cstddef>
#include <cstdint>

#define IECS_PRIV_KEY_SIZE 32
#define IECS_PUB_KEY_SIZE 64
#define IECS_SHARED_SECRET_SIZE 32
#define IECS_NONCE_SIZE 12
#define IECS_TAG_SIZE 16
#define IECS_HEADER_SIZE 156      // everything before the ciphertext
#define IECS_AAD_SIZE 144         // everything before the nonce
#define IECS_OVERHEAD 172         // header and tag
#define IECS_LABEL_INFO_SIZE 138  // label with its NUL, key block, 0xFF

inline constexpr uint64_t iecs_cryptogram_size(uint64_t cleartext_len) {
  return cleartext_len + IECS_OVERHEAD;
}

int iecs_encrypt_and_sign(const uint8_t* receiver_pub, const uint8_t* sender_priv, uint64_t counter,
                          const uint8_t* cleartext, size_t cleartext_len, uint8_t* cryptogram_buf,
                          size_t* cryptogram_len, size_t cryptogram_cap);

int iecs_decrypt_and_verify(const uint8_t* receiver_priv, const uint8_t* sender_pub, uint64_t min_counter,
                            const uint8_t* cryptogram_buf, size_t cryptogram_len, uint8_t* cleartext,
                            size_t* cleartext_len, size_t cleartext_cap);

// The steps, each 0 or an error above.
// The public key of `priv` (null: the device key), computed on the security core.
int iecs_get_public_key(const uint8_t* priv, uint8_t out_pub[IECS_PUB_KEY_SIZE]);
// 0 when X||Y is a point of P-256.
int iecs_check_on_curve(const uint8_t pub[IECS_PUB_KEY_SIZE]);
// ECDH of `priv` (null: the device key) with `peer` on the security core: the shared X coordinate.
int iecs_key_exchange(const uint8_t* priv, const uint8_t* peer, uint8_t* out_secret);
int iecs_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
                     uint8_t out[32]);
// HKDF-Expand with SHA-256 to 32 bytes; the PRK is handed over as 64 bytes (the 32-byte extraction
// result and 32 zero bytes, the same HMAC key).
int iecs_hkdf_expand(const uint8_t prk[64], const uint8_t* info, size_t info_len, uint8_t out[32]);
// The HKDF info: the 6-byte label and its NUL, the 130-byte key block, 0xFF.
void build_label(uint8_t out[IECS_LABEL_INFO_SIZE], const char label[7], const uint8_t key_block[130]);
// A fresh ephemeral key pair: the private scalar (32 bytes, big-endian) and X||Y.
int iecs_gen_ecdh(uint8_t out_priv[IECS_PRIV_KEY_SIZE], uint8_t out_pub[IECS_PUB_KEY_SIZE]);
