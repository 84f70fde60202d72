#pragma once

// keyforge's board, for the simulator and the tests that boot the app module: the SSS engine model
// behind region 24, and plain memory for the key manager's context words (25), the fuse words (23
// and 20) and the ROM heap (21). Declare the board before the World, so that the models outlive
// the app.

#include "halden/testing.h"
#include "hw/sss/sss_hardware.h"

namespace keyforge_board {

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

}  // namespace keyforge_board
