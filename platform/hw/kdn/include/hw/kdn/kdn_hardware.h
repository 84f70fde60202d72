#pragma once

// The security core's key-derivation node and the two system-register blocks around it, as plain
// memory whose trace is the write log (hw::MemoryDevice):
//   KDN block (region 300 of qor_keyforge, 0x9000 bytes): key slot i (0 to 15) at 0x8000 + 0x100 i,
//     16 key words (0x00-0x1F the first 32 key bytes, 0x20-0x3F the second 32) and the slot
//     configuration word at +0x40. Word j of each half holds, as a big-endian value, the key bytes
//     4 (7 - j) to 4 (7 - j) + 3 of that half: the least-significant word first.
//   HSI2 system registers (region 302, 0x10000 bytes): four words at 0xC888, 0xE888, 0xC088, 0xE088
//     cleared at start-up; the 64-byte random seed at 0x1100-0x113C.
//   Core system registers (region 303, 0x1000 bytes): the seed at 0x700-0x73C.
// Besides each block's own trace, the two system-register blocks keep one write log between them,
// in the order the writes arrived, so that the order of writes across the blocks can be checked.
// The key page (region 301) is plain shared memory of the app's manifest, outside this header.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "hw/mmio.h"

namespace hw::kdn {

inline constexpr size_t kKdnBlockSize = 0x9000;
inline constexpr size_t kHsi2SysregSize = 0x10000;
inline constexpr size_t kCoreSysregSize = 0x1000;
inline constexpr uint32_t kSlots = 16;

class KdnBlock : public hw::MemoryDevice {
 public:
  KdnBlock() : hw::MemoryDevice("kdn", kKdnBlockSize) {}
  // The 64-byte key slot `slot` holds, decoded from its word layout, and its configuration word.
  std::array<uint8_t, 64> slot_key(uint32_t slot) const;
  uint32_t slot_config(uint32_t slot) const;
  static uint32_t slot_base(uint32_t slot) { return 0x8000 + 0x100 * slot; }
};

// One write to a system-register block.
struct SysregWrite {
  const hw::Device* block;
  uint64_t offset;
  uint64_t value;
};

// The write log that system-register blocks share.
class SysregWriteLog {
 public:
  void append(const SysregWrite& w);
  std::vector<SysregWrite> writes() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<SysregWrite> writes_;
};

// Plain memory whose writes also go to a shared log.
class SysregBlock : public hw::MemoryDevice {
 public:
  SysregBlock(std::string name, size_t size, SysregWriteLog& log)
      : hw::MemoryDevice(std::move(name), size), log_(log) {}
  void write(uint64_t offset, uint64_t value, unsigned size) override;

 private:
  SysregWriteLog& log_;
};

struct KdnHardware {
  KdnBlock kdn;
  SysregWriteLog sysreg_writes;  // of hsi2 and core, in order
  SysregBlock hsi2{"hsi2 sysregs", kHsi2SysregSize, sysreg_writes};
  SysregBlock core{"qorcore sysregs", kCoreSysregSize, sysreg_writes};

  // Forgets the write log and the blocks' traces and keeps their contents, so that a long run (a
  // fuzzer's) keeps its memory flat.
  void clear_records() {
    sysreg_writes.clear();
    for (hw::Device* block : std::initializer_list<hw::Device*>{&kdn, &hsi2, &core}) block->clear_trace();
  }
};

}  // namespace hw::kdn
