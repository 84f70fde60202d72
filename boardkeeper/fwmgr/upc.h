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
