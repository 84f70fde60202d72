/*
 * Does the memory work that both image managers share: it matches a requested load address to the
 * configured one, allocates a region set and wipes what follows the body, and gives the set back.
 * Allocation goes range check, then protection, then wipe, and a failed wipe undoes the
 * protection. An id of 0 marks a row that holds nothing.
 */
#include "fwmgr/fwmgr.h"

#include <cstring>

#include "halden/kernel.h"
#include "halden/log.h"
#include "mbox/regions.h"

const uint8_t* get_img_cfg(const struct fw_img_header* hdr) {
  // The result points into hdr, so it lasts only as long as the header does.
  const uint8_t* img_cfg = hdr->generation == FW_IMG_GENERATION ? hdr->img_cfg : nullptr;
  HALDEN_ASSERT(img_cfg);
  return img_cfg;
}

int fwmgr_check_load_addr(const char* tag, uint32_t configured, uint64_t requested) {
  // The upper half is tested by itself because the cast drops it: 0x180000000 would otherwise pass
  // as 0x80000000.
  if ((requested >> 32) == 0 && uint32_t(requested) == configured) return NO_ERROR;
  halden_log(tag, __LINE__, "Load address doesn't match image body address: %08X != %08llx\n", configured,
             static_cast<unsigned long long>(requested));
  return ERR_NOT_SUPPORTED;
}

namespace {

constexpr uint64_t kCoreAddressEnd = 0x100000000ull;  // the cores address their memory in 32 bits

bool overlap(const fw_region& a, const fw_region& b) {
  // Ends are exclusive, so a region ending at 0x80000000 may touch one that starts there.
  return a.base < b.base + b.size && b.base < a.base + a.size;
}

// Every row of a set must end by 4 GiB, and no two rows may overlap; checked before anything is
// allocated, since "dev/slc" would otherwise protect a region that wraps the cores' address space,
// or protect memory twice.
bool rows_in_range(const char* tag, const fw_region* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Empty rows pass, such as a second NMX region whose start equals the load address.
    if (rows[i].size == 0) continue;
    // Testing the base first keeps the subtraction from wrapping; a base of 0xFFFFF000 leaves room
    // for 0x1000 bytes.
    if (rows[i].base >= kCoreAddressEnd || rows[i].size > kCoreAddressEnd - rows[i].base) {
      halden_log(tag, __LINE__, "Region 0x%llx + 0x%x ends past 4 GiB\n",
                 static_cast<unsigned long long>(rows[i].base), rows[i].size);
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (rows[j].size != 0 && overlap(rows[i], rows[j])) {
        halden_log(tag, __LINE__, "Regions %zu and %zu overlap\n", j, i);
        return false;
      }
    }
  }
  return true;
}

int clear_past_body(const char* tag, const fw_region& fw, uint32_t body_len) {
  // Also keeps the subtraction below from wrapping.
  if (fw.size <= body_len) return NO_ERROR;
  const size_t len = fw.size - body_len;
  void* tail = mmap_physical(fw.base + body_len, len, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  if (IS_ERR(tail)) {
    int rc = int(PTR_ERR(tail));
    halden_log(tag, __LINE__, "Failed (%d) to clear the firmware region past the body\n", rc);
    return rc;
  }
  std::memset(tail, 0, len);
  int rc = halden_munmap(tail, len);
  // The bytes are already zero here, so a failed unmap does not fail the load.
  if (rc < 0) halden_log(tag, __LINE__, "munmap() failed: %d\n", rc);
  return NO_ERROR;
}

}  // namespace

int fwmgr_alloc_regions(const char* tag, struct fw_region* rows, size_t count, uint32_t body_len) {
  if (!rows_in_range(tag, rows, count)) return ERR_INVALID_ARGS;
  int rc = alloc_memory_protection(rows, count);
  if (rc != NO_ERROR) {
    halden_log(tag, __LINE__, "Failed (%d) to alloc UASC region\n", rc);
    return rc;
  }
  rc = clear_past_body(tag, rows[0], body_len);
  if (rc != NO_ERROR) fwmgr_release_regions(rows, count);
  return rc;
}

void fwmgr_release_regions(struct fw_region* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].id == 0) continue;
    release_memory_protection(rows[i].id);
    // A cleared id makes a second release skip this row.
    rows[i].id = 0;
  }
}
