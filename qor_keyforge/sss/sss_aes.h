#pragma once

// AES-256-GCM and AES-256-CMAC through the SSS engine's firmware mailbox. Keys are given in the
// window or derived by the engine from a device-key descriptor; data passes in 992-byte chunks.
// Buffers are 4-byte aligned; sizes beyond the window's room (IV over 16 bytes, AAD over 128, a
// chunk over 992, a tag over 16, a key over 64 or 60) end the app through assertions, so callers
// check every size first. Results are a byte count or a negative secure-OS status: -8 for a key the
// engine refuses (or a wrong key kind or length), -7 for a failed tag check, -1 for any other engine
// failure.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SSS_AES_KEY_PLAIN = 0xCC000001;   // the key bytes in the window
inline constexpr uint32_t SSS_AES_KEY_DEVICE = 0xCC000004;  // derived from a 5- to 60-byte descriptor
inline constexpr uint32_t SSS_AES_KEY_48 = 0xCC000007;      // a 48-byte key

// Key kinds of the GCM entry points.
inline constexpr uint32_t SSS_AES_KIND_PLAIN = 1;
inline constexpr uint32_t SSS_AES_KIND_DEVICE = 2;
inline constexpr uint32_t SSS_AES_KIND_48 = 3;

inline constexpr uint32_t SSS_AES_MODE_GCM_ENCRYPT = 0x201108;
inline constexpr uint32_t SSS_AES_MODE_GCM_DECRYPT = 0x1201108;
inline constexpr uint32_t SSS_AES_MODE_CMAC = 0x201208;
inline constexpr uint32_t SSS_AES_CMD_INIT = 0x14201;

inline constexpr size_t SSS_AES_IV_LEN = 16;
inline constexpr size_t SSS_AES_CPU_AAD_MAX_LEN = 128;
inline constexpr size_t SSS_AES_DATA_CHUNK_LEN = 992;
inline constexpr size_t SSS_AES_MAX_TAG_LEN = 16;

// Loads key, IV and AAD and runs the start command; 0 or a negative status.
int32_t sss_mb_aes_init(const uint8_t* key, size_t key_len, uint32_t selector, const uint8_t* iv,
                        size_t iv_len, const uint8_t* aad, size_t aad_len, uint32_t msg_len, uint32_t tag_len,
                        uint32_t mode, uint32_t cmd);
// One data command: exactly 992 bytes, or with `final` the last 0 to 992 bytes and the tag (the
// expected one when decrypting, the output one when encrypting). The output count or a status.
int32_t sss_mb_aes_gcm_256_update(uint8_t* tag, size_t tag_len, uint8_t* out, size_t dst_sz,
                                  const uint8_t* in, size_t src_sz, bool enc, bool final);
// The whole operation; the data length on success. `out_size` and `reserved` are not read.
int32_t sss_mb_aes_gcm_256_encrypt(uint8_t* tag, size_t tag_len, uint8_t* out, size_t out_size,
                                   const uint8_t* key, size_t key_len, uint32_t key_kind, uint32_t reserved,
                                   const uint8_t* iv, size_t iv_len, const uint8_t* aad, size_t aad_len,
                                   const uint8_t* in, size_t len);
int32_t sss_mb_aes_gcm_256_decrypt(uint8_t* out, size_t out_size, const uint8_t* key, size_t key_len,
                                   uint32_t key_kind, uint32_t reserved, const uint8_t* iv, size_t iv_len,
                                   const uint8_t* aad, size_t aad_len, const uint8_t* tag, size_t tag_len,
                                   const uint8_t* in, size_t len);
// AES-256-CMAC of at most 992 bytes under a plain 32-byte key (another length is -8); 0 or a
// negative status.
int32_t crypto_aes_cmac_256(uint8_t* tag, size_t tag_sz, const uint8_t* key, size_t key_len,
                            const uint8_t* msg, size_t msg_len);
