// Start-up of the SSS driver and its AES entry points.
#define LOG_TAG "sss"

#include "sss.h"

#include "halden/log.h"
#include "sss_aes.h"
#include "sss_device.h"

namespace {

constexpr const char* kSmcPort = "com.orvik.halden.kernel.smc";

uint8_t* map_window(int region, size_t size) {
  void* p =
      halden_mmap(nullptr, size, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, region);
  // The kernel call reports failure as an error encoded in the pointer. Turning it into null
  // matters because map_window_once takes null as "not mapped yet" and tries again on the next
  // call.
  return IS_ERR(p) ? nullptr : static_cast<uint8_t*>(p);
}

// Maps a window unless an earlier call already did.
void map_window_once(uint8_t** window, int region, size_t size) {
  if (*window == nullptr) *window = map_window(region, size);
}

}  // namespace

bool sss_ready(const char* entry) {
  if (sss_dev().initialised) return true;
  HALDEN_LOG("%s: SSS is not initialized\n", entry);
  return false;
}

sss_device& sss_dev() {
  // Built on the first call and shared by the whole driver, so the state set by sss_init is what
  // every later sss_dev() call sees.
  static sss_device device;
  return device;
}

// Moves whole words, so len must be a multiple of 4: 16 bytes go to the registers at offset, +4,
// +8 and +12.
void sss_write_words(uint32_t offset, const uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; i += 4) sss_write32(offset + uint32_t(i), sss_le32(bytes + i));
}

void sss_read_words(uint32_t offset, uint8_t* bytes, size_t len) {
  for (size_t i = 0; i < len; i += 4) sss_put_le32(bytes + i, sss_read32(offset + uint32_t(i)));
}

// Can be called again after success, when it returns at once, or after failure, when it maps only
// the windows still missing.
int32_t sss_init() {
  sss_device& dev = sss_dev();
  if (dev.initialised) return NO_ERROR;

  dev.smc_channel = halden_connect(kSmcPort, IPC_CONNECT_WAIT_FOR_PORT);
  // Not fatal: initialisation can still succeed with a negative channel.
  if (dev.smc_channel < 0) HALDEN_LOG("failed (%d) to connect to SMC service\n", dev.smc_channel);

  map_window_once(&dev.engine, kSssEngineRegion, kSssEngineWindowSize);
  map_window_once(&dev.km_context, kSssKmContextRegion, kSssKmContextWindowSize);
  map_window_once(&dev.fuse_spare, kFuseFerroSpareRegion, kFuseFerroSpareWindowSize);
  if (!dev.engine || !dev.km_context || !dev.fuse_spare) {
    // The windows stay mapped for a retry, but the channel is closed because the next call
    // connects afresh and would otherwise leak this handle.
    if (dev.smc_channel >= 0) halden_close(dev.smc_channel);
    dev.smc_channel = INVALID_IPC_HANDLE;
    return ERR_MAP_FAILED;
  }
  // Set last, since sss_ready lets the AES entry points through on this flag alone.
  dev.initialised = true;
  return NO_ERROR;
}

// The pointer assertions run before the readiness check, so a null pointer trips them even when
// the engine is not initialised. The output comes first in this signature but after the input in
// sss_aes_cbc, whose last argument is false to encrypt and true to decrypt.
int32_t crypto_aes_cbc_enc(uint8_t* ct_out, uint64_t ct_len, const uint8_t* key, uint64_t key_len,
                           uint32_t key_type, const uint8_t* iv, uint64_t iv_len, const uint8_t* pt,
                           uint64_t pt_len) {
  const uint8_t* ct = ct_out;
  HALDEN_ASSERT(key);
  HALDEN_ASSERT(iv);
  HALDEN_ASSERT(ct);
  HALDEN_ASSERT(pt);
  if (!sss_ready(__func__)) return ERR_NOT_READY;
  return sss_aes_cbc(key, key_len, iv, iv_len, pt, pt_len, ct_out, ct_len, key_type, false);
}

int32_t crypto_aes_cbc_dec(uint8_t* pt_out, uint64_t pt_len, const uint8_t* key, uint64_t key_len,
                           uint32_t key_type, const uint8_t* iv, uint64_t iv_len, const uint8_t* ct,
                           uint64_t ct_len) {
  const uint8_t* pt = pt_out;
  HALDEN_ASSERT(key);
  HALDEN_ASSERT(iv);
  HALDEN_ASSERT(ct);
  HALDEN_ASSERT(pt);
  if (!sss_ready(__func__)) return ERR_NOT_READY;
  return sss_aes_cbc(key, key_len, iv, iv_len, ct, ct_len, pt_out, pt_len, key_type, true);
}

int32_t crypto_aes_gcm_enc(uint8_t* tag_out, uint64_t tag_len, uint8_t* ct_out, uint64_t ct_len,
                           const uint8_t* key, uint64_t key_len, uint32_t key_type, const uint8_t* iv,
                           uint64_t iv_len, const uint8_t* aad, uint64_t aad_len, const uint8_t* pt,
                           uint64_t pt_len) {
  if (!sss_ready(__func__)) return ERR_NOT_READY;
  // Filled by position, so the values must follow the field order of SssGcmArgs. Encryption leaves
  // the input tag null with length 0 and passes the output tag; decryption does the reverse.
  SssGcmArgs args{key,    key_len, key_type, iv,      iv_len, aad,     aad_len, pt,
                  pt_len, ct_out,  ct_len,   nullptr, 0,      tag_out, tag_len, false};
  return sss_aes_gcm(args);
}

int32_t crypto_aes_gcm_dec(uint8_t* pt_out, uint64_t pt_len, const uint8_t* key, uint64_t key_len,
                           uint32_t key_type, const uint8_t* iv, uint64_t iv_len, const uint8_t* aad,
                           uint64_t aad_len, const uint8_t* tag, uint64_t tag_len, const uint8_t* ct,
                           uint64_t ct_len) {
  if (!sss_ready(__func__)) return ERR_NOT_READY;
  SssGcmArgs args{key,    key_len, key_type, iv,  iv_len,  aad,     aad_len, ct,
                  ct_len, pt_out,  pt_len,   tag, tag_len, nullptr, 0,       true};
  return sss_aes_gcm(args);
}
