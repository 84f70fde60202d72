#pragma once

// RSA with SHA-256 on the SSS engine's public-key engine: RSAES-OAEP encryption and RSASSA-PKCS1-v1_5
// verification (RFC 8017). The encodings and checks run in software, the modular exponentiation on
// the engine. The public key is a big-endian modulus of n_len bytes and a non-zero exponent e.
// Results are 0 or a negative secure-OS status.

#include <cstdint>

// Encrypts msg (at most n_len - 66 bytes) under (n, e) with an empty label and a fresh seed; writes
// the n_len-byte ciphertext to out. n_len at most 384. -8 for bad lengths, -3 before sss_init.
int32_t crypto_rsaes_oaep_enc_sha256(uint32_t e, const uint8_t* n, uint64_t n_len, const uint8_t* msg,
                                     uint64_t msg_len, uint8_t* out, uint64_t out_len);

// 0 when sig is a valid signature of the SHA-256 digest `hash` under (n, e); -7 when it is not
// (also when sig, read as a number, is not below the modulus); -8 for bad lengths.
int32_t crypto_rsassa_pkcs1_v1_5_verify_sha256(uint32_t e, const uint8_t* n, uint64_t n_len,
                                               const uint8_t* sig, uint64_t sig_len, const uint8_t* hash,
                                               uint64_t hash_len);

// out = base^e mod n on the engine. All three lengths are the modulus length: 128, 256, 384 or 512.
int32_t pke_modexp(uint32_t e, const uint8_t* n, uint64_t n_len, const uint8_t* base, uint64_t base_len,
                   uint8_t* out, uint64_t out_len);

// XORs MGF1-SHA-256(seed) over the first buf_len bytes of buf. 0, or -1 when hashing fails.
int32_t mgf1_sha256_xor(uint8_t* buf, uint64_t buf_len, const uint8_t* seed, uint64_t seed_len);
