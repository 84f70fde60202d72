#pragma once

// ECDSA verification on P-256 and P-384, computed on the PKA, and the input check of P-256 ECDH.

#include <cstddef>
#include <cstdint>

// 0 when the signature r || s of the digest is valid for the public key X || Y, -7 when it is not,
// -8 for lengths that do not match the curve of `coord_len` (32: P-256, 48: P-384). Q is not
// checked to lie on the curve (no secret is involved): an off-curve Q is computed as given.
int32_t ecdsa_verify(size_t coord_len, const uint8_t* public_key, size_t public_key_len,
                     const uint8_t* signature, size_t signature_len, const uint8_t* digest,
                     size_t digest_len);

// 0 when the inputs of a P-256 ECDH may go to the engine, else -8: a shared-secret buffer of at
// least 32 bytes, key type 1 with a 32-byte private key or 2 (the device key) with none, and a
// 64-byte peer point X || Y that is not zero, has both coordinates below p and lies on the curve.
int32_t sss_ecdh_p256_validate_inputs(uint8_t* shr, size_t shr_len, const uint8_t* prv_mat,
                                      size_t prv_mat_len, uint32_t key_type, const uint8_t* pub,
                                      size_t pub_len);
