/*
 * Gives both image managers the same way to find the configuration in a header, compare load
 * addresses and hand protected regions back.
 */
#include "fwmgr/fwmgr.h"

#include "halden/kernel.h"
#include "halden/log.h"
#include "mbox/regions.h"

const uint8_t* get_img_cfg(const struct fw_img_header* hdr) {
  const uint8_t* img_cfg = hdr->generation == FW_IMG_GENERATION ? hdr->img_cfg : nullptr;
  HALDEN_ASSERT(img_cfg);
  return img_cfg;
}

int fwmgr_check_load_addr(const char* tag, uint32_t configured, uint64_t requested) {
  // The upper half is tested separately because the cast drops it: 0x180000000 would otherwise
  // pass for 0x80000000.
  if ((requested >> 32) == 0 && uint32_t(requested) == configured) return NO_ERROR;
  halden_log(tag, __LINE__, "Load address doesn't match image body address: %08X != %08llx\n", configured,
             static_cast<unsigned long long>(requested));
  return ERR_NOT_SUPPORTED;
}

void fwmgr_release_regions(struct fw_region* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Id 0 marks a row that holds no allocation, so a repeated call on the same rows releases
    // nothing twice.
    if (rows[i].id == 0) continue;
    release_memory_protection(rows[i].id);
    rows[i].id = 0;
  }
}
