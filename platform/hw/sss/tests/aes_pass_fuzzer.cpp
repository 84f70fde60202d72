// Feeds the AES block arbitrary passes: a control word, the two length registers, the table length
// and the descriptor table itself, with 12 KiB of physical memory for the descriptors to name.
// Invariant: whatever the table says, the model stays inside memory safety (the sanitizers check)
// and touches physical memory only through the map, which records a fault for anything else.

#include <cstdint>
#include <cstring>
#include <vector>

#include "hw/fault.h"
#include "hw/mmio.h"
#include "hw/phys.h"
#include "hw/sss/sss_hardware.h"

namespace {

constexpr uint64_t kTableBase = 0x20000000;
constexpr size_t kMemSize = 0x4000;  // the table page, then 12 KiB of data

uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  // Built once and kept past exit: the MMIO registry it is mapped into is a static of its own.
  static hw::sss::SssHardware& hw = *new hw::sss::SssHardware;
  static uintptr_t base = hw::mmio_map(hw.engine, hw::sss::kEngineWindowSize);
  static std::vector<uint8_t> mem(kMemSize);
  hw::reset();
  std::memset(mem.data(), 0, mem.size());
  std::memcpy(mem.data(), data + 16, std::min<size_t>(size - 16, 0x1000));
  hw::phys_register(kTableBase, mem.data(), mem.size());

  mmio_write32(base + 0x400, word(data));
  mmio_write32(base + 0x4A0, word(data + 4));
  mmio_write32(base + 0x408, word(data + 8));
  mmio_write32(base + 0x490, 0x03020100);
  mmio_write32(base + 0x014, 0);
  mmio_write32(base + 0x03C, 0x40);
  mmio_write32(base + 0x034, uint32_t(kTableBase));
  mmio_write32(base + 0x030, uint32_t(kTableBase >> 32));
  mmio_write32(base + 0x038, word(data + 12));
  mmio_write32(base + 0x18C, mmio_read32(base + 0x18C));
  mmio_write32(base + 0x404, 8);
  hw::take_faults();
  return 0;
}
