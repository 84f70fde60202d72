#pragma once

// One keyforge for a whole fuzzing run, with the SMC service and the wkv relay, and a client
// channel to one of its ports, whose handlers run on the fuzzer's thread (testsupport/port_driver.h).
// Each input is sent as one message on that channel; the reply must be well framed. An input starts
// from the state the previous ones left: these services keep nothing between requests but the
// channel itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "client_uuids.h"
#include "halden/testing.h"
#include "hw/mmio.h"
#include "hw/sss/sss_hardware.h"
#include "keyforge_main.h"
#include "ports.h"
#include "services/smc.h"
#include "services/wkv_relay.h"
#include "testsupport/port_driver.h"

namespace iecs_fuzz {

[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(off + i < b.size() ? b[off + i] : 0) << (8 * i);
  return v;
}

class PortRig {
 public:
  PortRig(const keyforge_port& port, const uuid_t& client) {
    world_.start_app("smc", smc_service_uuid(), smc_service_main);
    world_.start_app("wkv-relay", wkv_relay_uuid(), wkv_relay_scripted_main);
    world_.wait_port(kSmcServicePort);
    world_.wait_port(kWkvRelayPort);
    halden::testing::Manifest m;
    m.regions.push_back({24, 0x10000, &hw_.engine, nullptr});
    m.regions.push_back({25, 0x1000, &km_context_, nullptr});
    m.regions.push_back({23, 0x1000, &fuse_spare_, nullptr});
    app_ = world_.start_app("keyforge", halden::testing::uuid_of(0x4b), keyforge_main, m);
    if (!world_.wait_port(port.port.name)) violated("keyforge did not start");
    driver_.emplace(world_, app_, port.port, *port.ops, world_.client(client));
    if (!driver_->connected()) violated("no channel to the port");
  }

  // Sends the input as one message; the reply, or nothing (status ERR_TIMED_OUT) when keyforge
  // could not read it. keyforge must keep the channel. The rig is built once and kept past exit,
  // like the world's threads.
  halden::testing::Received exchange(const uint8_t* data, size_t size) {
    world_.clear_logs();
    halden::testing::Received r = driver_->exchange({data, size});
    wkv_relay_script().reset();  // the requests it recorded: an input ends with what it allocated freed
    if (r.status != 0 && r.status != ERR_TIMED_OUT) violated("the channel did not stay open");
    return r;
  }

 private:
  hw::sss::SssHardware hw_;
  hw::MemoryDevice km_context_{"sss km context", 0x1000};
  hw::MemoryDevice fuse_spare_{"fuse ferro spare", 0x1000};
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
  std::optional<testsupport::PortDriver> driver_;
};

// A message outside 8 to 2208 bytes is never answered; every other one is.
inline void check_answered(const halden::testing::Received& r, size_t size) {
  bool readable = size >= 8 && size <= 2208;
  if ((r.status == 0) != readable)
    violated(readable ? "no reply to a readable message" : "reply to an unreadable one");
}

}  // namespace iecs_fuzz
