#pragma once

// The AES block inside the driver: its registers that the key manager's PRF shares, and the two
// operations behind the AES entry points.

#include <cstdint>

inline constexpr uint32_t kRegAesControl = 0x400;
inline constexpr uint32_t kRegAesStatus = 0x404;
inline constexpr uint32_t kRegAesTextLenLow = 0x408;
inline constexpr uint32_t kRegAesTextLenHigh = 0x40C;
inline constexpr uint32_t kRegAesDataIn = 0x410;
inline constexpr uint32_t kRegAesTag = 0x420;

inline constexpr uint32_t kAesStatusInputReady = 0x2;
inline constexpr uint32_t kAesStatusResultReady = 0x8;
inline constexpr uint32_t kAesStatusResultAck = 0x8;

int32_t sss_aes_cbc(const uint8_t* key, uint64_t key_len, const uint8_t* iv, uint64_t iv_len,
                    const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t out_len, uint32_t key_type,
                    bool decrypt);

struct SssGcmArgs {
  const uint8_t* key;
  uint64_t key_len;
  uint32_t key_type;
  const uint8_t* iv;
  uint64_t iv_len;
  const uint8_t* aad;
  uint64_t aad_len;
  const uint8_t* in;
  uint64_t in_len;
  uint8_t* out;
  uint64_t out_len;
  const uint8_t* tag_in;  // decrypting: the tag to check
  uint64_t tag_in_len;
  uint8_t* tag_out;  // encrypting: where the tag goes
  uint64_t tag_out_len;
  bool decrypt;
};

int32_t sss_aes_gcm(const SssGcmArgs& args);
