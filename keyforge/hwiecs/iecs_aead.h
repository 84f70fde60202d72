#pragma once

// AES-256-GCM with a 12-byte nonce and the 16-byte tag, as the cryptograms and the keybox content
// use it. Part of `keyforge_app`.

#include <cstddef>
#include <cstdint>

enum iecs_aead_result {
  IECS_AEAD_OK = 0,
  IECS_AEAD_INIT_FAILED,  // the context could not be set up with the key
  IECS_AEAD_FAILED,       // the seal or open failed (for an open: the tag did not verify)
};

// Seals `in` into out: the ciphertext, then the tag; out_cap must hold in_len + 16 bytes.
// *out_err gets the crypto library's error code on failure.
iecs_aead_result iecs_aead_seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad,
                                size_t aad_len, const uint8_t* in, size_t in_len, uint8_t* out,
                                size_t out_cap, uint32_t* out_err);

// Opens `in` (the ciphertext, then the tag) into out, which must hold in_len - 16 bytes. Nothing
// of an unauthenticated cleartext is left in out on failure.
iecs_aead_result iecs_aead_open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad,
                                size_t aad_len, const uint8_t* in, size_t in_len, uint8_t* out,
                                size_t out_cap, uint32_t* out_err);
