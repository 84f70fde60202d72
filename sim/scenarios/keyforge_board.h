#pragma once

// What the keyforge scenarios share: the board keyforge runs on (sss_board.h), the little-endian
// words of its wire formats and the leak check at shutdown.

#include <cstdint>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "scenario.h"
#include "sss_board.h"

namespace keyforge_board {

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
