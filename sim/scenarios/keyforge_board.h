#pragma once

// What the keyforge scenarios share: the board keyforge runs on, the little-endian words of its
// wire formats and the leak check at shutdown.

#include <cstdint>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "hw/sss/sss_hardware.h"
#include "scenario.h"

namespace keyforge_board {

// The engine model behind region 24; the key manager's context words (25), the fuse words (23
// and 20) and the ROM heap (21) are plain memory.
struct Board {
  hw::sss::SssHardware hw;
  hw::MemoryDevice km_context{"sss km context", 0x1000};
  hw::MemoryDevice fuse_spare{"fuse ferro spare", 0x1000};
  hw::MemoryDevice fuse_config{"fuse sw custom config 1", 0x1000};
  hw::MemoryDevice rom_heap{"rom heap", 0x1000};
  halden::testing::Manifest manifest() {
    halden::testing::Manifest m;
    m.regions.push_back(halden::testing::IoRegion{24, 0x10000, &hw.engine, nullptr});
    m.regions.push_back(halden::testing::IoRegion{25, 0x1000, &km_context, nullptr});
    m.regions.push_back(halden::testing::IoRegion{23, 0x1000, &fuse_spare, nullptr});
    m.regions.push_back(halden::testing::IoRegion{20, 0x1000, &fuse_config, nullptr});
    m.regions.push_back(halden::testing::IoRegion{21, 0x1000, &rom_heap, nullptr});
    return m;
  }
};

inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The word at `off`; 0 when the bytes end before it.
inline uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; off + 4 <= b.size() && i < 4; ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

// Shuts the world down once its apps are idle and checks that nothing was left behind.
inline void check_no_leaks(halden::testing::World& world, sim::Report& report) {
  world.wait_idle();
  size_t leaks = 0;
  for (const halden::testing::Leak& leak : world.shutdown()) {
    report.note("leak: %s: %s", leak.app.c_str(), leak.what.c_str());
    ++leaks;
  }
  report.check(leaks == 0, "nothing left behind at shutdown");
}

}  // namespace keyforge_board
