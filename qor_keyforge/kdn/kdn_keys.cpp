// Wrapping and unwrapping of the 80-byte key blobs, the CMAC key derivation from boot blobs and the
// programming of the node's key slots.
//
// Blob: version 1, flags, u16 key size 32 (little-endian), 16-byte nonce, 12-byte IV, 16-byte tag,
// 32-byte AES-256-GCM ciphertext; bytes 0 to 31 are the additional data. The wrapping key comes from
// the 31-byte input {be32 counter, label, 0x00, nonce, be32 256}: with flags bit 0 set it is the
// SP 800-108 counter-mode AES-CMAC of the input under the ESK (counters 1 and 2), "skwrap"; with it
// clear the input with counter 0 and label "kdnkey" is a device-key descriptor, and the engine
// derives the key itself.
#define LOG_TAG "keyforge-kdn"

#include <openssl/crypto.h>

#include <cstring>

#include "halden/err.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "kdn/kdn.h"
#include "kdn/kdn_state.h"
#include "sss/sss_aes.h"
#include "sss/sss_mb.h"
#include "sss/sss_pk.h"

namespace {

constexpr size_t KDN_CMAC_TAG_LEN = 16;
constexpr size_t kWrapInputLen = 31;
constexpr size_t kNonceOffset = 4, kNonceLen = 16, kIvOffset = 20, kIvLen = 12, kTagOffset = 32, kTagLen = 16,
                 kCipherOffset = 48, kAadLen = 32;
constexpr uint8_t kKdfFixed[12] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00};
constexpr uint32_t kSlotStride = 0x100, kSlotKeyLow = 0x8000, kSlotKeyHigh = 0x8020, kSlotConfig = 0x8040;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The derivation input of a blob's wrapping key, counter 0.
void wrap_input(uint8_t* in, const uint8_t* blob) {
  std::memcpy(in + 4, (blob[1] & kKdnFlagBootKey) ? "skwrap" : "kdnkey", 6);
  in[10] = 0x00;
  std::memcpy(in + 11, blob + kNonceOffset, kNonceLen);
  put_be32(in + 27, 256);
}

// The blob's wrapping key: for a boot blob the 32 bytes at 0x820 (derived there), for a hardware
// blob the input itself as a device-key descriptor.
struct WrapKey {
  const uint8_t* key;
  size_t len;
  uint32_t selector;
  uint32_t kind;
};

int32_t wrapping_key(const uint8_t* blob, uint8_t* in, WrapKey* out) {
  wrap_input(in, blob);
  if (!(blob[1] & kKdnFlagBootKey)) {
    *out = {in, kWrapInputLen, SSS_AES_KEY_DEVICE, SSS_AES_KIND_DEVICE};
    return NO_ERROR;
  }
  uint8_t* boot_key = kdn_area(kKdnBootKeyOffset);
  for (uint32_t counter = 1; counter <= 2; ++counter) {
    put_be32(in, counter);
    int32_t rc = crypto_aes_cmac_256(boot_key + 16 * (counter - 1), 16, kdn_area(kKdnEskOffset), 32, in,
                                     kWrapInputLen);
    if (rc < 0) return rc;
  }
  *out = {boot_key, 32, SSS_AES_KEY_PLAIN, SSS_AES_KIND_PLAIN};
  return NO_ERROR;
}

// 0 for a GCM result of the whole key, else a negative status: a short count (a key written only
// in part) fails as a short random draw does, with -32.
int32_t whole_key_or_failure(int32_t rc) {
  if (rc == int32_t(kKdnKeySize)) return NO_ERROR;
  return rc < 0 ? rc : ERR_BAD_LEN;
}

}  // namespace

const uint8_t kKdnRawSecretLabel[28] = {'r', 'a', 'w', ' ', 's', 'e',  'c',  'r',  'e',  't',  0, 0, 0, 0,
                                        0,   0,   0,   0,   0,   0x02, 0x17, 0x00, 0x80, 0x50, 0, 0, 0, 0};
const uint8_t kKdnInlineKeyLabel[36] = {'i', 'n', 'l', 'i',  'n',  'e',  ' ',  'e',  'n', 'c', 'r', 'y',
                                        'p', 't', 'i', 'o',  'n',  ' ',  'k',  'e',  'y', 0,   0,   0,
                                        0,   0,   0,   0x02, 0x43, 0x00, 0x82, 0x50, 0,   0,   0,   0};

void kdn_wipe(void* p, size_t len) {
  OPENSSL_cleanse(p, len);
}

bool kdn_blob_size_ok(const uint8_t* blob) {
  const unsigned size = unsigned(blob[2]) | unsigned(blob[3]) << 8;
  if (size == kKdnKeySize) return true;
  HALDEN_LOG("unexpected key size: %u\n", size);
  return false;
}

int32_t kdn_draw(uint8_t* buf, size_t len) {
  int32_t rc = rng(buf, len);
  if (rc < 0) return rc;
  return size_t(rc) == len ? NO_ERROR : ERR_BAD_LEN;
}

int32_t kdn_wrap_key(uint8_t* blob, const uint8_t* key, uint32_t flags) {
  blob[0] = kKdnBlobVersion;
  blob[1] = uint8_t(flags);
  blob[2] = uint8_t(kKdnKeySize);
  blob[3] = 0;
  int32_t rc = kdn_draw(blob + kNonceOffset, kNonceLen);
  if (rc == NO_ERROR) rc = kdn_draw(blob + kIvOffset, kIvLen);
  if (rc != NO_ERROR) return rc;

  alignas(4) uint8_t in[128] = {};
  WrapKey wk;
  rc = wrapping_key(blob, in, &wk);
  if (rc == NO_ERROR) {
    rc = sss_mb_aes_init(wk.key, wk.len, wk.selector, blob + kIvOffset, kIvLen, blob, kAadLen, kKdnKeySize,
                         kTagLen, SSS_AES_MODE_GCM_ENCRYPT, SSS_AES_CMD_INIT);
  }
  if (rc == NO_ERROR) {
    rc = sss_mb_aes_gcm_256_update(blob + kTagOffset, kTagLen, blob + kCipherOffset, kKdnKeySize, key,
                                   kKdnKeySize, true, true);
    if (rc != int32_t(kKdnKeySize)) halden_log("sss-aes", __LINE__, "Fail to finish aes gcm. rc = %d\n", rc);
    rc = whole_key_or_failure(rc);
  }
  kdn_wipe(kdn_area(kKdnBootKeyOffset), 32);
  kdn_wipe(in, sizeof in);
  return rc;
}

int32_t kdn_unwrap_key(uint8_t* key, const uint8_t* blob) {
  const size_t size = size_t(blob[2]) | size_t(blob[3]) << 8;
  if (size != kKdnKeySize) return ERR_INVALID_ARGS;  // the key area holds 32 bytes
  alignas(4) uint8_t in[128] = {};
  WrapKey wk;
  int32_t rc = wrapping_key(blob, in, &wk);
  if (rc == NO_ERROR) {
    rc = sss_mb_aes_gcm_256_decrypt(key, size, wk.key, wk.len, wk.kind, 0, blob + kIvOffset, kIvLen, blob,
                                    kAadLen, blob + kTagOffset, kTagLen, blob + kCipherOffset, size);
  }
  kdn_wipe(in, sizeof in);
  kdn_wipe(kdn_area(kKdnBootKeyOffset), 32);
  return whole_key_or_failure(rc);
}

int32_t cmac_kdf(uint8_t* out, size_t out_len, const uint8_t* blob, const uint8_t* record,
                 size_t record_len) {
  if (!(blob[1] & kKdnFlagBootKey)) {
    HALDEN_LOG("key flags: 0x%x\n", blob[1]);
    return ERR_INVALID_ARGS;
  }
  if (!kdn_blob_size_ok(blob)) return ERR_INVALID_ARGS;
  uint8_t* key = kdn_area(kKdnPlainKeyOffset);
  int32_t rc = kdn_unwrap_key(key, blob);
  if (rc < 0) {
    HALDEN_LOG("rc = %d\n", rc);
    kdn_wipe(key, kKdnKeySize);
    return rc;
  }
  const size_t dkey_len = out_len;
  HALDEN_ASSERT((dkey_len % KDN_CMAC_TAG_LEN) == 0);
  alignas(4) uint8_t in[64] = {};
  std::memcpy(in + 4, kKdfFixed, sizeof kKdfFixed);
  std::memcpy(in + 16, record, record_len);
  put_be32(in + 16 + record_len, uint32_t(8 * out_len));
  for (uint32_t i = 1; i <= out_len / KDN_CMAC_TAG_LEN && rc >= 0; ++i) {
    put_be32(in, i);
    rc = crypto_aes_cmac_256(out + KDN_CMAC_TAG_LEN * (i - 1), KDN_CMAC_TAG_LEN, key, kKdnKeySize, in,
                             record_len + 20);
  }
  kdn_wipe(key, kKdnKeySize);
  kdn_wipe(in, sizeof in);
  return rc < 0 ? rc : int32_t(out_len);
}

void kdn_program_slot(uint32_t slot, uint32_t config, const uint8_t* key) {
  uint8_t* base = kdn_dev().kdn + kSlotStride * slot;
  mmio_write32(base + kSlotConfig, config);
  for (uint32_t half = 0; half < 2; ++half) {
    const uint8_t* k = key + 32 * half;
    for (uint32_t j = 0; j < 8; ++j) {
      const uint8_t* p = k + 4 * (7 - j);
      uint32_t v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      mmio_write32(base + (half ? kSlotKeyHigh : kSlotKeyLow) + 4 * j, v);
    }
  }
}
