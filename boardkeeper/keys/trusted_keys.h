#pragma once

// The key hashes built into boardkeeper: SHA-256 of a signing key's 512-byte modulus followed by the
// u32 4096. Their values are a build-time input: the build generates them from the keys in the
// directory BOARDKEEPER_KEY_DIR (CMake cache variable; the host build uses the test keys of
// keys/test).

#include <stdint.h>

// Image types: the first key hash of each built-in type and the second hashes.
extern const uint8_t img_nmxf_pk_hash[32];
extern const uint8_t img_nmxf_alt_pk_hash[32];
extern const uint8_t img_hux_pk_hash[32];
extern const uint8_t img_mosa_pk_hash[32];
extern const uint8_t img_dspf_pk_hash[32];
extern const uint8_t img_dspf_alt_pk_hash[32];
// The second hash of "HUX", "MOSA" and every registered boot-image row.
extern const uint8_t img_shared_alt_pk_hash[32];

// Fused into blank OTP slots at start-up: the four root and the two APM public-key hashes.
extern const uint8_t otp_builtin_root_pk_hashes[4][32];
extern const uint8_t otp_builtin_apm_pk_hashes[2][32];
