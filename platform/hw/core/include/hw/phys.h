#pragma once

// The physical-memory map that device models see.
//
// A driver prepares a buffer for DMA (the kernel's prepare_dma ends up in dma_prepare) and hands
// the physical ranges it gets to the device. Prepared buffers get fake physical addresses at or
// above 4 GiB, so drivers must program the high halves of address registers. Each preparation gets
// fresh addresses, not reused before hw::reset, with a free page after them; the in-page offset of
// the buffer is kept, so a physical address has the same low-bit alignment as the buffer. A model reaches
// memory only through phys_read / phys_write; touching an address that lies in no active preparation and no
// registered range, or writing memory prepared only towards the device (reading memory prepared
// only from the device), is a fault (hw/fault.h) that fails the test.
//
// Status codes are the kernel's (halden/err.h): -8 invalid arguments, -9 more ranges needed than
// the caller allows, -5 (or the status a test chose) for a forced failure.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hw {

struct PhysRange {
  uint64_t addr;
  uint64_t size;
};

// Preparation flags, the same bits as the kernel's DMA_FLAG_*. At least one direction is needed.
inline constexpr uint32_t kDmaToDevice = 0x1;    // the device reads the buffer
inline constexpr uint32_t kDmaFromDevice = 0x2;  // the device writes the buffer
inline constexpr uint32_t kDmaMultiRange = 0x4;  // the caller takes several ranges; without it one

inline constexpr int kDmaErrNoMemory = -5;
inline constexpr int kDmaErrInvalidArgs = -8;
inline constexpr int kDmaErrNotEnoughBuffer = -9;

// Prepared buffers get addresses in [kDmaPhysBase, kDmaPhysEnd).
inline constexpr uint64_t kDmaPhysBase = 0x100000000ull;  // 4 GiB
inline constexpr uint64_t kDmaPhysEnd = 0x100000000000ull;
inline constexpr uint64_t kDmaPageSize = 4096;

// How dma_prepare lays a buffer out (a test knob; hw::reset restores contiguous).
enum class DmaPolicy {
  kContiguous,    // one range
  kSplitPerPage,  // one range per page touched, no two physically adjacent (needs kDmaMultiRange
                  // for a buffer over more than one page, else -9)
  kFail,          // every preparation fails with the chosen status
};
void dma_set_policy(DmaPolicy policy, int fail_status = kDmaErrNoMemory);

// Prepares `len` bytes at `va`; fills `out` with up to `capacity` ranges (at most one without
// kDmaMultiRange) and returns how many, or a negative status: -8 for a null buffer or output,
// a zero length or capacity, an address range that wraps, unknown flag bits or no direction; -9
// when the layout needs more ranges than allowed. On failure nothing stays prepared.
int dma_prepare(void* va, size_t len, uint32_t flags, PhysRange* out, size_t capacity);

// Ends the oldest outstanding preparation of exactly (`va`, `len`). Returns 0, or -8 with a fault
// recorded when there is no such preparation or its flags differ (it then stays outstanding).
int dma_finish(void* va, size_t len, uint32_t flags);

// Preparations not yet finished.
size_t dma_outstanding();

// Every prepare and finish since the last reset, in order, for tests that assert on them. The log
// keeps the first kDmaLogLimit events; later ones are only counted.
struct DmaEvent {
  bool finish = false;
  uintptr_t va = 0;
  size_t len = 0;
  uint32_t flags = 0;
  int status = 0;                 // what the call returned
  std::vector<PhysRange> ranges;  // for a successful preparation
};
inline constexpr size_t kDmaLogLimit = 1u << 16;
std::vector<DmaEvent> dma_log();
size_t dma_log_count();  // events since the last reset, kept or not

// Makes `len` bytes of host memory at `host` visible at the fixed physical address `pa`, for
// memory a driver hands over by raw address (carve-outs, images). Fails when the range is empty,
// wraps, or overlaps a registered range or the prepared-buffer space.
bool phys_register(uint64_t pa, void* host, size_t len);
bool phys_unregister(uint64_t pa);

// The host bytes of a registered range holding all of `pa`..`pa + len` (len > 0), or null, without a
// fault: how the kernel maps physical memory for an app (mmap_physical), refusing what is not there.
uint8_t* phys_memory(uint64_t pa, size_t len);

// Copies between a model and physical memory. The whole span must lie in one prepared range or
// one registered range; otherwise a fault is recorded, nothing is written and a failed read
// leaves `buf` zeroed. `len` 0 always succeeds.
bool phys_read(uint64_t pa, void* buf, size_t len);
bool phys_write(uint64_t pa, const void* buf, size_t len);

// Where `len` (> 0) bytes at `pa` sit in host memory, for a model that reads (`write` false) or
// writes them in place instead of copying: the checks of phys_read / phys_write, and on failure
// the same fault and null. The bytes stay there while the preparation or registration holding
// them does; the model must not keep the pointer past the access it serves.
uint8_t* phys_span(uint64_t pa, size_t len, bool write);

}  // namespace hw
