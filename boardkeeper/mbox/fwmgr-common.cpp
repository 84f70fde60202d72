#define LOG_TAG "fwmgr"

#include "halden/log.h"
#include "hw/mmio.h"
#include "mbox/regions.h"

namespace {

constexpr uint64_t kPageMask = 0xFFF;

constexpr uint32_t kEnableA = 0x10, kEnableB = 0x20;
constexpr uint32_t kSecondA = 0x30, kSecondB = 0x40;
constexpr uint32_t kThirdA = 0x50, kThirdB = 0x60;

void change_bits(uintptr_t word, uint32_t mask, bool set) {
  uint32_t v = mmio_read32(word);
  mmio_write32(word, set ? (v | mask) : (v & ~mask));
}

void set_group(uintptr_t base, uint32_t enable, uint32_t second, uint32_t third, uint32_t mask,
               uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
      change_bits(base + enable, mask, true);
      change_bits(base + second, mask, type == 3);
      change_bits(base + third, mask, type != 1);
      break;
    case 4:
    case 5:
      change_bits(base + enable, mask, false);
      break;
    default:
      break;
  }
}

}  // namespace

int alloc_memory_protection(struct fw_region* rows, size_t count) {
  int rc = NO_ERROR;
  for (size_t i = 0; i < count; ++i) {
    fw_region& row = rows[i];
    if (row.size == 0) continue;
    if ((row.size & kPageMask) || (uint32_t(row.base) & kPageMask)) {
      HALDEN_LOG("Unaligned region parameters\n");
      rc = ERR_INVALID_ARGS;
      break;
    }
    const slc_req req = {SLC_CMD_ALLOC,
                         {uint32_t(row.base), uint32_t(row.base >> 32), row.size, 0, row.prot, 0}};
    int id = slc_ipc_call(&req);
    if (id <= 0) {
      // An id of 0 names no region: it could never be released, so it is a failure too.
      HALDEN_LOG("Failed (%d) to allocate region\n", id);
      rc = id < 0 ? id : ERR_GENERIC;
      break;
    }
    row.id = uint32_t(id);
  }
  if (rc == NO_ERROR) return NO_ERROR;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].id == 0) continue;
    release_memory_protection(rows[i].id);
    rows[i].id = 0;
  }
  return rc;
}

void release_memory_protection(uint32_t id) {
  const slc_req req = {SLC_CMD_RELEASE, {id, 0, 0, 0, 0, 0}};
  int rc = slc_ipc_call(&req);
  HALDEN_ASSERT(!rc);
}

int update_memory_protection(uint32_t id, uint32_t prot) {
  const slc_req req = {SLC_CMD_UPDATE, {id, prot, 0, 0, 0, 0}};
  return slc_ipc_call(&req);
}

void ssmt_set_prot(uintptr_t block, uint32_t index, uint32_t mask, uint32_t groups, uint32_t type) {
  // Each index is one word further on: index 2 puts group A's enable word at block + 0x18.
  const uintptr_t base = block + 4 * uintptr_t(index);
  if (groups & SSMT_GROUP_A) set_group(base, kEnableA, kSecondA, kThirdA, mask, type);
  if (groups & SSMT_GROUP_B) set_group(base, kEnableB, kSecondB, kThirdB, mask, type);
}
