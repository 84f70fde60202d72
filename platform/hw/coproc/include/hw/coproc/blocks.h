#pragma once

// The coprocessor blocks boardkeeper programs, as plain memory with an ordered write log (a
// hw::MemoryDevice each; its trace is the log): the NMX control block, the Hux core's PCU, SRAM and
// master-security block, and the two protection controllers. Their hardware meaning is not
// modelled: tests assert on the values and the order of the writes.
//
// CMake target: `hw_coproc`.

#include <cstdint>
#include <string>
#include <vector>

#include "hw/mmio.h"

namespace hw::coproc {

inline constexpr size_t kNmxControlSize = 0x400000;
inline constexpr size_t kBlockSize = 0x1000;

// A 4 KiB block: PCU, SRAM, master-security block or protection controller.
class Block : public MemoryDevice {
 public:
  explicit Block(std::string name) : MemoryDevice(std::move(name), kBlockSize) {}
};

class NmxControlBlock : public MemoryDevice {
 public:
  NmxControlBlock() : MemoryDevice("NMX control block", kNmxControlSize) {}
};

struct Write {
  uint64_t offset;
  uint64_t value;
  bool operator==(const Write&) const = default;
};

// The writes a device saw since its last clear_trace, in order.
inline std::vector<Write> writes(const Device& dev) {
  std::vector<Write> out;
  for (const Access& a : dev.trace())
    if (a.write)
      for (uint64_t i = 0; i < a.count; ++i) out.push_back({a.offset, a.value});
  return out;
}

}  // namespace hw::coproc
