// Keeps the bases of two device register blocks, mapped by upc_init, and writes one value to a
// table-chosen set of their words. upc_init has to succeed before upc_protect, which adds its
// offsets straight to those bases.
#define LOG_TAG "upc"

#include "fwmgr/upc.h"

#include "halden/kernel.h"
#include "halden/log.h"
#include "hw/mmio.h"

uintptr_t upc_blocks[2] = {0, 0};

int upc_init(void) {
  const uint32_t regions[2] = {UPC_REGION_FIRST, UPC_REGION_SECOND};
  for (int i = 0; i < 2; ++i) {
    void* base =
        halden_mmap(nullptr, UPC_BLOCK_SIZE, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                    handle_t(regions[i]));
    if (IS_ERR(base)) {
      HALDEN_LOG("tzpc mmap failed\n");
      return ERR_GENERIC;
    }
    upc_blocks[i] = reinterpret_cast<uintptr_t>(base);
  }
  return NO_ERROR;
}

void upc_protect(uint32_t level, uint32_t value) {
  struct word {
    int block;
    uint32_t offset;
  };
  // A block of -1 marks an unused place, so level 0 makes two writes and the other levels three.
  static const word kWords[3][3] = {
      {{1, 0x218}, {1, 0x204}, {-1, 0}},
      {{0, 0x208}, {1, 0x208}, {1, 0x214}},
      {{0, 0x204}, {1, 0x208}, {1, 0x214}},
  };
  for (const word& w : kWords[level])
    if (w.block >= 0) mmio_write32(upc_blocks[w.block] + w.offset, value);
}
