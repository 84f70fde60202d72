#pragma once

// The built-in records of NIST P-256 and P-384 that ECDSA verification and the ECDH input check
// work from. Every number is big-endian, left-aligned in its field (bytes past the coordinate
// length are zero). R is the PKA's Montgomery constant: 2^288 for P-256, 2^448 for P-384.

#include <cstdint>

struct ec_curve_record {
  uint32_t digest_len;      // 32, 48
  uint32_t public_key_len;  // X || Y
  uint32_t coord_len;       // L
  uint32_t signature_len;   // r || s
  uint32_t pka_control;     // PKA control word of the curve's sizes
  uint8_t p[48];            // field prime
  uint8_t n[48];            // group order
  uint8_t n_minus_2[48];
  uint8_t r2_mod_p[48];
  uint8_t r2_mod_n[48];
  uint8_t g[96];      // X(G) || Y(G)
  uint8_t neg_g[96];  // X(G) || p - Y(G)
  uint8_t gx_r[48];   // X(G) * R mod p
  uint8_t gy_r[48];   // Y(G) * R mod p
  uint8_t b[48];      // curve coefficient b (y^2 = x^3 - 3x + b), for the ECDH point check
};

extern const ec_curve_record kEcP256;
extern const ec_curve_record kEcP384;
