#pragma once

// The crypto port boardkeeper runs against in tests and the simulator: the qor_keyforge module loaded
// into the security core on the SSS engine model (regions 100 and 200), the key-derivation node's
// blocks (300 to 303; its service starts with the app) and the "dev/ssmt" stand-in. Declare it before
// the World, so that the models outlive the app. A program that uses it links `halden_module_host`
// and depends on the `qor_keyforge` module (boardkeeper_with_qor_keyforge for a test).

#include <memory>

#include "halden/testing.h"
#include "hw/kdn/kdn_hardware.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "keyforge_client/keyforge_client.h"
#include "services/ssmt.h"

namespace bktest {

struct QorKeyforgePort {
  hw::qor_sss::QorSssHardware hw;
  hw::kdn::KdnHardware kdn;
  std::shared_ptr<halden::testing::SharedMemory> key_page = halden::testing::SharedMemory::create(0x1000);
  services::SsmtService ssmt;
  halden::testing::AppId app = 0;

  // Starts "dev/ssmt" and qor_keyforge; true once the crypto port is served.
  bool start(halden::testing::World& world) {
    ssmt.start(world);
    world.wait_idle();
    halden::testing::Manifest m;
    m.regions.push_back({100, 0x7000, &hw.sfr, nullptr});
    m.regions.push_back({200, 0x3000, &hw.mailbox, nullptr});
    m.regions.push_back({300, hw::kdn::kKdnBlockSize, &kdn.kdn, nullptr});
    m.regions.push_back({301, 0x1000, nullptr, key_page});
    m.regions.push_back({302, hw::kdn::kHsi2SysregSize, &kdn.hsi2, nullptr});
    m.regions.push_back({303, hw::kdn::kCoreSysregSize, &kdn.core, nullptr});
    app = world.load_module(halden::testing::Domain::security_core,
                            halden::testing::module_path("qor_keyforge.so"), "qor_keyforge",
                            halden::testing::uuid_of(0x51), m);
    if (app == 0 || !world.wait_port(halden::testing::Domain::security_core, KEYFORGE_QOR_PORT)) return false;
    world.wait_idle();
    return true;
  }
};

}  // namespace bktest
