#pragma once

// Driver of the SSS crypto engine as the secure-world app sees it: start-up, the AES entry points
// (plain user keys or black keys unwrapped by the key manager) and the key manager's derivation.
// Every result is a secure-OS status: negative on failure; the AES entry points return the number
// of bytes processed on success.

#include <cstdint>

enum sss_key_type : uint32_t {
  SSS_KEY_TYPE_USER = 1,   // 16, 24 or 32 bytes written to the key registers
  SSS_KEY_TYPE_BLACK = 3,  // 48-byte black key unwrapped inside the engine
};

enum sss_aes_mode : uint32_t {
  SSS_AES_MODE_NONE = 0,
  SSS_AES_MODE_CBC = 1,
  SSS_AES_MODE_GCM = 2,
};

// Connects to the kernel's SMC service and maps the engine's register windows. 0 or -42.
int32_t sss_init();

int32_t crypto_aes_cbc_enc(uint8_t* ct_out, uint64_t ct_len, const uint8_t* key, uint64_t key_len,
                           uint32_t key_type, const uint8_t* iv, uint64_t iv_len, const uint8_t* pt,
                           uint64_t pt_len);
int32_t crypto_aes_cbc_dec(uint8_t* pt_out, uint64_t pt_len, const uint8_t* key, uint64_t key_len,
                           uint32_t key_type, const uint8_t* iv, uint64_t iv_len, const uint8_t* ct,
                           uint64_t ct_len);
int32_t crypto_aes_gcm_enc(uint8_t* tag_out, uint64_t tag_len, uint8_t* ct_out, uint64_t ct_len,
                           const uint8_t* key, uint64_t key_len, uint32_t key_type, const uint8_t* iv,
                           uint64_t iv_len, const uint8_t* aad, uint64_t aad_len, const uint8_t* pt,
                           uint64_t pt_len);
int32_t crypto_aes_gcm_dec(uint8_t* pt_out, uint64_t pt_len, const uint8_t* key, uint64_t key_len,
                           uint32_t key_type, const uint8_t* iv, uint64_t iv_len, const uint8_t* aad,
                           uint64_t aad_len, const uint8_t* tag, uint64_t tag_len, const uint8_t* ct,
                           uint64_t ct_len);

// One pass of the AES block over DMA descriptors: the AAD (GCM only) and the input are read, the
// output written. In place when output == input. 0 or a negative status.
int32_t run_aes_dma_desc(const uint8_t* input, uint64_t input_len, uint8_t* output, uint64_t output_len,
                         const uint8_t* aad, uint64_t aad_len);

// Key manager: loads the AES block with the red key wrapped in a 48-byte black key.
int32_t sss_km_load_black_key(const uint8_t* black_key, uint64_t key_len, uint64_t red_len);
// Key manager: removes the key held by the AES block.
int32_t sss_km_destroy_key();
// Counter-mode PRF keyed from the hardware root key: out_len (1..512) bytes into out.
int32_t crypto_derive_rek_key(uint8_t* out, uint32_t out_len, const uint8_t* input, uint32_t input_len,
                              const uint8_t* fixed_input, uint32_t fixed_len, uint32_t prf_type);
