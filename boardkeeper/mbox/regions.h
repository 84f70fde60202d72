#pragma once

// Protected memory regions and master-security protection, as the image managers use them.
//
// "dev/slc", an outside service, allocates, re-protects and releases protected memory regions. Each
// exchange is one 28-byte request {u32 command, six u32 words} and one 8-byte reply {u32 not
// examined, i32 result}; after a failed exchange the client closes its channel and connects again.
//   1 allocate {base low, base high, size, 0, protection argument, 0} -> region id (> 0) or error
//   2 update   {region id, protection, 0, 0, 0, 0}                    -> 0 or error
//   3 release  {region id, 0, 0, 0, 0, 0}                             -> 0 or error

#include <stddef.h>
#include <stdint.h>

#include "halden/kernel.h"

#define SLC_PORT "dev/slc"

#define SLC_CMD_ALLOC 1u
#define SLC_CMD_UPDATE 2u
#define SLC_CMD_RELEASE 3u

struct slc_req {
  uint32_t cmd;
  uint32_t words[6];
};
static_assert(sizeof(struct slc_req) == 28, "slc_req layout");

// The "dev/slc" channel, opened by the image-authentication service's start; -1 while closed.
extern handle_t slc_chan;

// One exchange: the reply's result word, or a negative error after the channel was reset.
int slc_ipc_call(const struct slc_req* req);

// One row of a region set, owned by its manager.
struct fw_region {
  uint64_t base;
  uint32_t size;
  uint32_t prot;  // protection argument of the allocation
  uint32_t id;    // 0: not allocated
};

// Allocates every row of a set whose size is not 0; on any failure releases the rows it allocated
// again. 0; -8 for a base or size that is not a multiple of 4096; -1 for an id of 0 (which names no
// region); or the service's error.
int alloc_memory_protection(struct fw_region* rows, size_t count);
// Releases one region; the release must succeed (an assertion otherwise). The caller clears the id.
void release_memory_protection(uint32_t id);
// Re-protects one region: 0 or the service's error.
int update_memory_protection(uint32_t id, uint32_t prot);

// Master-security block: per group (A, B) an enable word and two attribute words, at block +
// 4 * index + 0x10 / 0x20 (enable A / B), 0x30 / 0x40 (second A / B), 0x50 / 0x60 (third A / B).
#define SSMT_GROUP_A 0x1u
#define SSMT_GROUP_B 0x2u

// Sets or clears the `mask` bits of the selected groups by `type`: 1 to 3 enable them (the second
// attribute set for 3 and cleared for 1 and 2; the third cleared for 1 and set for 2 and 3), 4 and 5
// only disable them, any other type changes nothing. Group A before group B, each word read,
// changed and written back.
void ssmt_set_prot(uintptr_t block, uint32_t index, uint32_t mask, uint32_t groups, uint32_t type);
