// Reads two keys out of memory-mapped regions. Each getter maps one 4096-byte region at a time,
// copies 32-bit words out of it and unmaps it again. get_bk_key gathers its words in a local array
// and then writes a typed descriptor, while get_swk_key writes 32 bare bytes straight into the
// caller's buffer. Callers must bring a large enough buffer, since a short one trips an assertion
// instead of returning a status.
#define LOG_TAG "fleet_keys_pellin"

#include <openssl/crypto.h>

#include <cstring>

#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"
#include "hwkey/hwkey_srv.h"

namespace {

constexpr handle_t FUSE_SW_CUSTOM_CONFIG_1 = 20;
constexpr handle_t ROM_HEAP = 21;
constexpr handle_t FUSE_FERRO_SPARE = 23;
constexpr size_t kRegionSize = 4096;
constexpr size_t kSwkOffset = 0x708;
constexpr size_t kBkConfigWords = 8;
constexpr size_t kBkSpareWords = 4;
constexpr size_t kSpareLowOffset = 16;
constexpr size_t kSpareHighOffset = 80;
constexpr size_t kBkSize = 4 * (kBkConfigWords + kBkSpareWords);
constexpr size_t kSwkSize = 32;

// halden_mmap reports failure as an encoded error pointer, not as null; it becomes null here so
// that callers need one plain test.
const uint8_t* map_region(handle_t region, uint32_t prot) {
  void* p = halden_mmap(nullptr, kRegionSize, MMAP_FLAG_IO_HANDLE | prot, region);
  return IS_ERR(p) ? nullptr : static_cast<const uint8_t*>(p);
}

void unmap_region(const uint8_t* base) {
  int rc = halden_munmap(const_cast<uint8_t*>(base), kRegionSize);
  if (rc != NO_ERROR) HALDEN_LOG("munmap() failed: %d\n", rc);
}

uint32_t word_at(const uint8_t* base, size_t offset) {
  return mmio_read32(base + offset);
}

}  // namespace

uint32_t get_bk_key(const opaque_handle_data*, uint8_t* kbuf, size_t kbuf_len, size_t* klen,
                    const key_slot* slot) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  HALDEN_ASSERT(slot);
  HALDEN_ASSERT(kbuf_len >= sizeof(struct hwaes_fuse_key_desc) + kBkSize);

  uint32_t bk[kBkConfigWords + kBkSpareWords];
  const uint8_t* config = map_region(FUSE_SW_CUSTOM_CONFIG_1, MMAP_FLAG_PROT_READ);
  if (!config) {
    HALDEN_LOG("Failed to map FUSE_SW_CUSTOM_CONFIG_1.\n");
    return HWKEY_ERR_GENERIC;
  }
  for (size_t i = 0; i < kBkConfigWords; ++i) bk[i] = word_at(config, 4 * i);
  unmap_region(config);

  const uint8_t* spare = map_region(FUSE_FERRO_SPARE, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  if (!spare) {
    HALDEN_LOG("Failed to map FUSE_FERRO_SPARE.\n");
    // The first eight words are already in bk, so this early exit has to wipe them too.
    OPENSSL_cleanse(bk, sizeof bk);
    return HWKEY_ERR_GENERIC;
  }
  // Each of the last four words is the OR of two registers, so a bit set in either one counts: for
  // i = 1 the offsets are 20 and 84, and 0x1 with 0x4 gives 0x5.
  for (size_t i = 0; i < kBkSpareWords; ++i) {
    bk[kBkConfigWords + i] =
        word_at(spare, kSpareLowOffset + 4 * i) | word_at(spare, kSpareHighOffset + 4 * i);
  }
  unmap_region(spare);

  // The descriptor comes to 4 + 48 = 52 bytes, which is HWAES_FUSE_KEY_DESC_MAX_SIZE.
  const uint32_t type = HWAES_FUSE_KEY_BLACK;
  memcpy(kbuf, &type, sizeof type);
  memcpy(kbuf + sizeof type, bk, sizeof bk);
  *klen = sizeof type + sizeof bk;
  OPENSSL_cleanse(bk, sizeof bk);
  return HWKEY_NO_ERROR;
}

uint32_t get_swk_key(uint8_t* kbuf, size_t kbuf_len, size_t* klen, const key_slot* slot) {
  HALDEN_ASSERT(kbuf);
  HALDEN_ASSERT(klen);
  HALDEN_ASSERT(slot);
  HALDEN_ASSERT(kbuf_len >= kSwkSize);
  const uint8_t* heap = map_region(ROM_HEAP, MMAP_FLAG_PROT_READ);
  if (!heap) {
    HALDEN_LOG("Failed to map ROM_HEAP.\n");
    return HWKEY_ERR_GENERIC;
  }
  for (size_t i = 0; i < kSwkSize / 4; ++i) {
    uint32_t w = word_at(heap, kSwkOffset + 4 * i);
    memcpy(kbuf + 4 * i, &w, sizeof w);
    OPENSSL_cleanse(&w, sizeof w);
  }
  unmap_region(heap);
  *klen = kSwkSize;
  return HWKEY_NO_ERROR;
}
