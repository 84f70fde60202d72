#pragma once

// RSA signature checks, EC public keys, P-256 ECDH, P-256 ECDSA signing, P-256 key pairs and
// random bytes, done by the SSS engine firmware through the mailbox. Every buffer is 4-byte
// aligned.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CRYPTO_SHA256_OUTPUT_LEN = 32;
inline constexpr uint32_t EC_P256_PRIVATE_KEY_SIZE = 32;
inline constexpr uint32_t CRYPTO_P192_PUBLIC_KEY_LEN = 32;
inline constexpr uint32_t CRYPTO_P192_PRIVATE_KEY_LEN = 24;
inline constexpr uint32_t SSS_RNG_MAX_DATA_LEN = 1008;

inline constexpr uint32_t kSssCurveP256 = 0x13;
inline constexpr uint32_t kSssCurveP384 = 0x14;
inline constexpr uint32_t kSssCmdRng = 0x16101;
inline constexpr uint32_t kSssRngSourceNormal = 0;
inline constexpr uint32_t kSssRngSourceAlternative = 4;

// EC records passed between the functions: a length and the bytes.
struct sss_ec_prv_key {
  uint32_t prv_key_len;
  uint8_t prv_key[48];
};
struct sss_ec_pub_key {
  uint32_t pub_key_len;
  uint8_t pub_key[136];
};
struct sss_ec_shr_key {
  uint32_t shr_key_len;
  uint8_t shr_key[68];
};

// 0 when the signature matches the digest, -7 when it does not or the engine fails, -8 for bad lengths.
int32_t sss_mb_rsa_verify_sha256(uint32_t exponent, const uint8_t* modulus, size_t modulus_len,
                                 const uint8_t* signature, size_t signature_len, const uint8_t* digest,
                                 size_t digest_len);
int32_t mb_rsassa_verify_hash(uint32_t key_bits, const uint8_t* modulus, uint32_t exponent,
                              const uint8_t* signature, const uint8_t* digest);

// Key type 1: the given private key; 2: the engine's device key (P-256 only).
int32_t crypto_ec_p256_compute_pubkey(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                                      uint32_t key_type);
int32_t crypto_ec_p384_compute_pubkey(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                                      uint32_t key_type);
int32_t sss_mb_ecdh_compute_pubkey(sss_ec_pub_key* pub, const sss_ec_prv_key* key, uint32_t curve,
                                   uint32_t key_type);
int32_t crypto_ecdh_p256_compute_secret(uint8_t* out, size_t out_len, const uint8_t* key, size_t key_len,
                                        uint32_t key_type, const uint8_t* peer, size_t peer_len);
int32_t sss_mb_ecdh_compute_secret(sss_ec_shr_key* shr, const sss_ec_prv_key* key, const sss_ec_pub_key* peer,
                                   uint32_t curve, uint32_t key_type);
int32_t crypto_p256_ecdsa_sign_digest(uint8_t* signature, size_t signature_cap, const uint8_t* key,
                                      size_t key_len, uint32_t key_type, const uint8_t* digest,
                                      size_t digest_len);
int32_t sss_mb_ecdsa_p256_sign_sha256_digest(uint8_t* signature, size_t signature_cap, const uint8_t* digest,
                                             size_t digest_len, const uint8_t* key, size_t key_len);
int32_t crypto_p256_gen_pair(uint8_t* private_key, size_t private_key_len, uint8_t* public_key,
                             size_t public_key_len);

// Random bytes, retried once on the alternative source when the engine asks for it (-37); the count
// delivered or a negative status.
int32_t rng(uint8_t* buf, size_t count);
int32_t mb_rng_cmd(uint8_t* buf, size_t count, uint32_t command, uint32_t source);
