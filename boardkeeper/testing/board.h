#pragma once

// boardkeeper's board for tests: a model behind every I/O region of its manifest, and the world's
// side of the app (its UUID). Declare the board before the World, so that the models outlive the app.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "halden/testing.h"
#include "hw/apm_mbox/apm_mailbox.h"
#include "hw/coproc/blocks.h"
#include "hw/mmio.h"
#include "hw/otp/otp_controller.h"
#include "hw/otp/otp_ro_block.h"
#include "hw/sjtag/sjtag_block.h"
#include "hw/sjtag/uasc_block.h"
#include "qor_keyforge/client_uuids.h"
#include "services/core_service.h"

namespace bktest {

using halden::testing::Domain;
inline constexpr Domain kCore = Domain::security_core;
// boardkeeper runs as the crypto port's one allowed client inside the system.
inline constexpr uuid_t kBoardkeeperUuid = kQorKeyforgeBoardkeeperUuid;

struct Board {
  hw::coproc::Block upc_first{"first protection controller"};
  hw::coproc::Block upc_second{"second protection controller"};
  hw::otp::OtpController otp;
  hw::otp::OtpReadOnlyBlock otp_ro;
  hw::sjtag::SjtagBlock sjtag;
  hw::MemoryDevice sjtag_cfg{"secure-JTAG configuration", 0x1000, true};
  hw::MemoryDevice pmu_s2d{"PMU s2d", 0x1000};
  hw::MemoryDevice apm_sysregs{"APM system registers", 0x1000};
  hw::sjtag::UascBlock apm_uasc{"APM UASC"};
  hw::sjtag::UascBlock dbg_uasc{"debug UASC"};
  hw::apm_mbox::ApmMailbox apm_mbox;
  hw::coproc::NmxControlBlock nmx;
  hw::coproc::Block hux_pcu{"Hux PCU"};
  hw::coproc::Block hux_sram{"Hux SRAM"};
  hw::coproc::Block hux_ssmt{"Hux master-security block"};

  halden::testing::Manifest manifest() {
    halden::testing::Manifest m;
    for (const Region& r : regions()) m.regions.push_back({r.id, r.size, &r.device, nullptr});
    return m;
  }

  // Forgets every block's register trace and keeps its contents, so that a long run (a fuzzer's)
  // keeps its memory flat.
  void clear_traces() {
    for (const Region& r : regions()) r.device.clear_trace();
  }

 private:
  struct Region {
    uint32_t id;
    size_t size;
    hw::Device& device;
  };
  std::vector<Region> regions() {
    return {{209, 0x1000, upc_first},
            {210, 0x1000, upc_second},
            {201, hw::otp::kWindowSize, otp},
            {200, hw::otp::OtpReadOnlyBlock::kSize, otp_ro},
            {204, 0x1000, sjtag},
            {303, 0x1000, sjtag_cfg},
            {208, 0x1000, pmu_s2d},
            {205, 0x1000, apm_sysregs},
            {206, 0x1000, apm_uasc},
            {207, 0x1000, dbg_uasc},
            {203, hw::apm_mbox::kWindowSize, apm_mbox},
            {202, hw::coproc::kNmxControlSize, nmx},
            {301, hw::coproc::kBlockSize, hux_pcu},
            {300, hw::coproc::kBlockSize, hux_sram},
            {302, hw::coproc::kBlockSize, hux_ssmt}};
  }
};

// Starts an outside service of the security core and returns once it waits in its serving loop,
// so that faults injected from then on are not the stand-in's.
inline void start_service(services::CoreService& service, halden::testing::World& world) {
  service.start(world);
  world.wait_idle();
}

}  // namespace bktest
