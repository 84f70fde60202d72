#pragma once

// The two protection-controller blocks (UPC/TZPC), which the image managers program when they
// start a core. Start-up maps them for the app's life.

#include <stdint.h>

#define UPC_REGION_FIRST 209u
#define UPC_REGION_SECOND 210u
#define UPC_BLOCK_SIZE 0x1000u

// Bases of the first and second block; 0 until mapped.
extern uintptr_t upc_blocks[2];

// Maps both blocks read-write. 0, or -1 after logging "tzpc mmap failed".
int upc_init(void);

// Writes `value` to the protection-controller words that open a core's firmware at protection level
// `level` (0 to 2): level 0 the second block's 0x218 and 0x204; level 1 the first block's 0x208, then
// the second's 0x208 and 0x214; level 2 the first block's 0x204, then the second's 0x208 and 0x214.
// Plain writes: the controllers are written, not read back.
void upc_protect(uint32_t level, uint32_t value);
