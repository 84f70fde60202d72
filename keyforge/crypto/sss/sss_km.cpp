// The SSS engine's key manager: black keys into the AES block, key destruction, and the PRF keyed
// from the hardware root key.
#define LOG_TAG "sss_km"

#include <openssl/crypto.h>

#include <cstring>

#include "halden/log.h"
#include "sss.h"
#include "sss_aes.h"
#include "sss_device.h"

namespace {

constexpr uint32_t kRegKmCommand = 0x2000;
constexpr uint32_t kRegKmStatus = 0x2004;
constexpr uint32_t kRegKmKeyData = 0x2080;
constexpr uint32_t kRegKmPrfValue = 0x20A0;
constexpr uint32_t kRegKmContext = 0x2100;
constexpr uint32_t kRegKmContextLen = 0x2140;
constexpr uint32_t kRegKmConfig = 0x2200;
constexpr uint32_t kRegKmStart = 0x2800;

constexpr uint32_t kCmdDestroy = 0x1000;
constexpr uint32_t kCmdLoadPrfKey = 0x1410;
constexpr uint32_t kCmdDeriveRoot = 0x1810;
constexpr uint32_t kCmdImportBlack = 0x2C10;
constexpr uint32_t kCmdLoadRed = 0x0410;

// Commands end with kStDone or a refusal bit, which the functions below write back to acknowledge.
// kStBusy and kStKeyHeld are only read.
constexpr uint32_t kStDone = 1u << 0;
constexpr uint32_t kStRedRefused = 1u << 1;
constexpr uint32_t kStImportRefused = 1u << 3;
constexpr uint32_t kStBusy = 1u << 4;
constexpr uint32_t kStKeyHeld = 1u << 5;
constexpr uint32_t kStRootRefused = (1u << 9) | (1u << 10);

// derive_root_key sets bits 3 and 6 and clears bit 5, while load_prf_key clears all three. Each
// sets up its own combination because the other may have run last.
constexpr uint32_t kCfgBit3 = 1u << 3;
constexpr uint32_t kCfgBit5 = 1u << 5;
constexpr uint32_t kCfgBit6 = 1u << 6;

constexpr uint32_t kPollLimit = 0xFFFFFF;
constexpr size_t kBlackKeyLen = 48;
constexpr uint64_t kRedKeyLen = 32;
constexpr size_t kContextLen = 60;
constexpr uint32_t kContextWordOffsets[] = {4, 8};

constexpr uint32_t kMacControl = 0x4EA0;
constexpr size_t kPrfMaxLen = 512;
// Bounds both the message and the output. 512 bytes of output are 32 blocks, so the one-byte block
// counter cannot wrap.
constexpr size_t kPrfBlock = 16;
constexpr uint32_t kPrfMessageOverhead = 6;  // counter, separator, 32-bit bit length

// The PRF's 256-bit fixed value, assembled at run time so that it never sits in one piece in the
// image: each word is the XOR of two halves.
constexpr uint32_t kPrfFixedA[8] = {0x5a17c3e9, 0x0b6d42f1, 0x93e8a45c, 0x27f1d60b,
                                    0xc4529e7a, 0x6e0b3fd2, 0x1fa87c45, 0xb2d6e190};
constexpr uint32_t kPrfFixedB[8] = {0x3c49a6d2, 0xe5f0187b, 0x4a2d9c63, 0xd18e7f05,
                                    0x76b3014e, 0x9f2ce8a1, 0xe4507b3d, 0x0a9f42c6};

void set_start_bit() {
  sss_write32(kRegKmStart, sss_read32(kRegKmStart) | 1u);
}

int32_t wait_idle() {
  // The budget counts register reads, not time, so a stuck key manager ends in ERR_TIMED_OUT
  // instead of hanging the caller.
  for (uint32_t polls = 0; polls < kPollLimit; ++polls) {
    if ((sss_read32(kRegKmStatus) & kStBusy) == 0) return NO_ERROR;
  }
  HALDEN_LOG("timeout when waiting for KM idle\n");
  return ERR_TIMED_OUT;
}

// Polls the status until a bit of `mask` is set; the status seen goes to *out_status.
int32_t wait_status(uint32_t mask, uint32_t* out_status) {
  for (uint32_t polls = 0; polls < kPollLimit; ++polls) {
    uint32_t status = sss_read32(kRegKmStatus);
    // Any single bit of the mask ends the wait, so callers include the refusal bits and then sort
    // out which one they got. On a timeout *out_status is not written.
    if (status & mask) {
      *out_status = status;
      return NO_ERROR;
    }
  }
  HALDEN_LOG("timeout when waiting for KM status 0x%x\n", mask);
  return ERR_TIMED_OUT;
}

// Polls the AES block's status for `bit`.
int32_t wait_aes_status(uint32_t bit) {
  for (uint32_t polls = 0; polls < kPollLimit; ++polls) {
    if (sss_read32(kRegAesStatus) & bit) return NO_ERROR;
  }
  HALDEN_LOG("timeout when waiting for AES status 0x%x\n", bit);
  return ERR_TIMED_OUT;
}

// First of the three black key steps: derives the root key from the 60-byte context, which
// import_black_key then relies on.
int32_t derive_root_key(const uint8_t context[kContextLen]) {
  int32_t rc = wait_idle();
  if (rc != NO_ERROR) return rc;
  set_start_bit();
  // Only the three mode bits are changed; the rest of the configuration register is kept as read.
  uint32_t cfg = sss_read32(kRegKmConfig) & ~(kCfgBit5 | kCfgBit6);
  sss_write32(kRegKmConfig, cfg | kCfgBit3 | kCfgBit6);
  sss_write32(kRegKmContextLen, kContextLen);
  sss_write_words(kRegKmContext, context, kContextLen);
  // The command goes last, because configuration, context length and context must be in place when
  // the derivation starts.
  sss_write32(kRegKmCommand, kCmdDeriveRoot);
  uint32_t status = 0;
  rc = wait_status(kStRootRefused | kStDone, &status);
  if (rc != NO_ERROR) return rc;
  // Acknowledged before the result is judged, so a refusal does not stay in the register and end
  // the next command's wait early.
  sss_write32(kRegKmStatus, status & (kStRootRefused | kStDone));
  if ((status & kStDone) == 0) {
    HALDEN_LOG("Bad KM status 0x%x\n", status);
    return ERR_BAD_STATE;
  }
  return NO_ERROR;
}

// Second step: hands over exactly 48 bytes, 12 words, so the caller must have checked the length.
int32_t import_black_key(const uint8_t* black_key) {
  int32_t rc = wait_idle();
  if (rc != NO_ERROR) return rc;
  // The key manager takes the black key as big-endian words.
  for (size_t i = 0; i < kBlackKeyLen; i += 4) {
    // Bytes 01 02 03 04 become 0x01020304. The little-endian order of the AES block's registers
    // would give 0x04030201, so sss_write_words does not fit here.
    uint32_t word = uint32_t(black_key[i]) << 24 | uint32_t(black_key[i + 1]) << 16 |
                    uint32_t(black_key[i + 2]) << 8 | uint32_t(black_key[i + 3]);
    sss_write32(kRegKmKeyData + uint32_t(i), word);
  }
  sss_write32(kRegKmCommand, kCmdImportBlack);
  uint32_t status = 0;
  rc = wait_status(kStImportRefused | kStDone, &status);
  if (rc != NO_ERROR) return rc;
  sss_write32(kRegKmStatus, status & (kStImportRefused | kStDone));
  // A refusal counts as failure even if the done bit is set as well.
  if (status & kStImportRefused) {
    HALDEN_LOG("failed to import blackkey, status 0x%x\n", status);
    return ERR_BAD_STATE;
  }
  return NO_ERROR;
}

// Last step: moves the unwrapped key into the AES block. It works on what import_black_key left in
// the key manager and takes no key bytes from the caller.
int32_t load_red_key() {
  int32_t rc = wait_idle();
  if (rc != NO_ERROR) return rc;
  sss_write32(kRegKmCommand, kCmdLoadRed);
  uint32_t status = 0;
  rc = wait_status(kStRedRefused | kStDone, &status);
  if (rc != NO_ERROR) return rc;
  sss_write32(kRegKmStatus, status & (kStRedRefused | kStDone));
  if (status & kStRedRefused) return ERR_BAD_STATE;
  // Done alone is not enough. Without the key-held bit the AES block would go on to run without
  // the key it was meant to use.
  if ((status & kStKeyHeld) == 0) {
    HALDEN_LOG("failed to load red key, status 0x%x\n", status);
    return ERR_BAD_STATE;
  }
  return NO_ERROR;
}

void write_prf_fixed_value() {
  // The halves are joined only on their way to the register, so no buffer ever holds the assembled
  // value and there is nothing to wipe.
  for (uint32_t i = 0; i < 8; ++i) sss_write32(kRegKmPrfValue + 4 * i, kPrfFixedA[i] ^ kPrfFixedB[i]);
}

// Loads the PRF key into the AES block. *out_loaded tells whether a key may now be held there.
int32_t load_prf_key(bool* out_loaded) {
  // If the key manager never goes idle, *out_loaded is left alone, as no command was issued. Once
  // the command is written it becomes true, even if the wait then fails.
  int32_t rc = wait_idle();
  if (rc != NO_ERROR) return rc;
  set_start_bit();
  sss_write32(kRegKmConfig, sss_read32(kRegKmConfig) & ~(kCfgBit3 | kCfgBit5 | kCfgBit6));
  write_prf_fixed_value();
  sss_write32(kRegKmCommand, kCmdLoadPrfKey);
  *out_loaded = true;
  uint32_t status = 0;
  rc = wait_status(kStDone, &status);
  if (rc != NO_ERROR) {
    HALDEN_LOG("fail to load user key data, status 0x%x\n", 0u);
    return rc;
  }
  sss_write32(kRegKmStatus, kStDone);
  if ((status & kStKeyHeld) == 0) {
    HALDEN_LOG("Fail to load load key\n");
    return ERR_BAD_STATE;
  }
  return NO_ERROR;
}

// Runs the AES block's MAC mode over `msg` under the loaded PRF key; 16 bytes to out.
int32_t mac_block(const uint8_t* msg, size_t msg_len, uint8_t* out) {
  // Needs a key from load_prf_key. The control word goes in before the length and the data, and
  // the true length is given because the last group may be padded: 38 bytes go in as three groups,
  // the last with 6 message bytes and 10 zeros.
  sss_write32(kRegAesControl, kMacControl);
  sss_write32(kRegAesTextLenLow, uint32_t(msg_len));
  for (size_t off = 0; off < msg_len; off += kPrfBlock) {
    // The engine takes one 16-byte group at a time, and writing before it reports ready could
    // overrun the previous group.
    int32_t rc = wait_aes_status(kAesStatusInputReady);
    if (rc != NO_ERROR) return rc;
    // The message buffer is zero past its end, which pads the last group.
    sss_write_words(kRegAesDataIn, msg + off, kPrfBlock);
  }
  int32_t rc = wait_aes_status(kAesStatusResultReady);
  if (rc != NO_ERROR) return rc;
  sss_read_words(kRegAesTag, out, kPrfBlock);
  sss_write32(kRegAesStatus, kAesStatusResultAck);
  return NO_ERROR;
}

// Fills `output` in whole 16-byte blocks, so the buffer must have room for out_len rounded up: 20
// bytes need (20 + 15) / 16 = 2 blocks, 32 bytes.
int32_t run_prf(uint8_t* msg, size_t msg_len, uint8_t* output, uint32_t out_len) {
  uint32_t blocks = (out_len + kPrfBlock - 1) / kPrfBlock;
  for (uint32_t block = 0; block < blocks; ++block) {
    bool loaded = false;
    // The key is loaded afresh for each block because it is destroyed after each one.
    int32_t rc = load_prf_key(&loaded);
    if (rc == NO_ERROR) rc = mac_block(msg, msg_len, output + kPrfBlock * block);
    // Whatever failed, no key derived from the root key stays in the AES block.
    if (loaded) sss_km_destroy_key();
    if (rc != NO_ERROR) return rc;
    // Byte 0 of the message is the block counter, so each block authenticates a different message.
    // The caller's buffer is changed by this.
    ++msg[0];
  }
  return NO_ERROR;
}

}  // namespace

// Also serves as cleanup for the AES side through clear_key. Success means the key-held bit has
// dropped, not merely that the command finished.
int32_t sss_km_destroy_key() {
  int32_t rc = wait_idle();
  if (rc != NO_ERROR) return rc;
  sss_write32(kRegKmCommand, kCmdDestroy);
  uint32_t status = 0;
  rc = wait_status(kStDone, &status);
  if (rc != NO_ERROR) return rc;
  sss_write32(kRegKmStatus, kStDone);
  if (status & kStKeyHeld) {
    HALDEN_LOG("Fail to destroy aes key\n");
    return ERR_BAD_STATE;
  }
  return NO_ERROR;
}

// Unwraps a black key into the AES block by running derive, import and load in that order. On
// success the key stays loaded until sss_km_destroy_key.
int32_t sss_km_load_black_key(const uint8_t* black_key, uint64_t key_len, uint64_t red_len) {
  if (black_key == nullptr) return ERR_INVALID_ARGS;
  if (key_len < kBlackKeyLen || red_len != kRedKeyLen) {
    HALDEN_LOG("bad black key length\n");
    return ERR_INVALID_ARGS;
  }
  // The two words read from the key manager's context window fill the first 8 bytes, and the other
  // 52 stay zero.
  uint8_t context[kContextLen] = {};
  for (size_t i = 0; i < 2; ++i) {
    sss_put_le32(context + 4 * i, mmio_read32(sss_dev().km_context + kContextWordOffsets[i]));
  }

  // Each step runs only if the one before it succeeded. A failed derivation needs no destroy, as
  // no key has been imported yet, whereas a failure in either later step does.
  int32_t rc = derive_root_key(context);
  if (rc != NO_ERROR) {
    HALDEN_LOG("fail to derive root key\n");
  } else if ((rc = import_black_key(black_key)) != NO_ERROR) {
    HALDEN_LOG("fail to import black key\n");
    sss_km_destroy_key();
  } else if ((rc = load_red_key()) != NO_ERROR) {
    HALDEN_LOG("fail to load red key\n");
    sss_km_destroy_key();
  }
  OPENSSL_cleanse(context, sizeof context);
  return rc;
}

// Derives up to 512 bytes from the root key. `out` is written only when all blocks succeeded, so a
// failed call leaves it as it was.
int32_t crypto_derive_rek_key(uint8_t* out, uint32_t out_len, const uint8_t* input, uint32_t input_len,
                              const uint8_t* fixed_input, uint32_t fixed_len, uint32_t prf_type) {
  if (prf_type != 0) {
    HALDEN_LOG("Unsupported prf type: %d\n", static_cast<int>(prf_type));
    return ERR_INVALID_ARGS;
  }
  if (out_len == 0 || out_len > kPrfMaxLen) {
    HALDEN_LOG("bad output length %d\n", static_cast<int>(out_len));
    return ERR_INVALID_ARGS;
  }
  // Each length is bounded on its own before the sum, which is 32-bit: 0xFFFFFFFF + 1 + 6 would
  // wrap to 6 and pass.
  if (input_len > kPrfMaxLen || fixed_len > kPrfMaxLen ||
      input_len + fixed_len + kPrfMessageOverhead > kPrfMaxLen) {
    return ERR_INVALID_ARGS;
  }
  if ((input_len && !input) || (fixed_len && !fixed_input) || !out) return ERR_INVALID_ARGS;
  // The key manager's window exists only once the driver has started.
  if (!sss_dev().initialised) return ERR_NOT_READY;

  uint8_t msg[kPrfMaxLen] = {};
  uint8_t output[kPrfMaxLen] = {};
  size_t pos = 0;
  // Message layout: counter, input, zero separator, fixed input, output length in bits. An 8-byte
  // input and a 4-byte fixed input give 1 + 8 + 1 + 4 + 4 = 18 bytes.
  msg[pos++] = 1;
  if (input_len) std::memcpy(msg + pos, input, input_len);
  pos += input_len;
  msg[pos++] = 0;
  if (fixed_len) std::memcpy(msg + pos, fixed_input, fixed_len);
  pos += fixed_len;
  // The requested length is part of the message, so a shorter output is not a prefix of a longer
  // one. For 32 bytes the field is 256, stored as 00 01 00 00.
  sss_put_le32(msg + pos, out_len * 8);
  pos += 4;

  // The PRF writes whole blocks, so it runs into the 512-byte local buffer and only out_len bytes
  // are copied to the caller.
  int32_t rc = run_prf(msg, pos, output, out_len);
  if (rc == NO_ERROR) {
    std::memcpy(out, output, out_len);
  } else {
    HALDEN_LOG("fail to run prf\n");
  }
  OPENSSL_cleanse(msg, sizeof msg);
  OPENSSL_cleanse(output, sizeof output);
  return rc;
}
