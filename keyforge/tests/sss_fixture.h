#pragma once

// A world with the SSS engine models behind keyforge's I/O regions, the SMC service, and an app
// "keyforge" as which the tests call the driver on the test thread.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/sss/sss.h"
#include "crypto/sss/sss_device.h"
#include "halden/testing.h"
#include "hw/phys.h"
#include "hw/sss/sss_hardware.h"
#include "hw/testing.h"
#include "services/smc.h"
#include "testsupport/log_lines.h"

namespace kftest {

using halden::testing::AppId;
using halden::testing::IoRegion;
using halden::testing::Manifest;
using halden::testing::World;

inline constexpr uint32_t kContextWord0 = 0x13572468;
inline constexpr uint32_t kContextWord1 = 0x0badcafe;

// keyforge's manifest: the engine window (24), the key manager's context words (25), fuse spare (23).
struct SssRegions {
  hw::MemoryDevice km_context{"sss km context", 0x1000};
  hw::MemoryDevice fuse_spare{"fuse ferro spare", 0x1000};

  SssRegions() {
    km_context.store32(4, kContextWord0);
    km_context.store32(8, kContextWord1);
  }
  Manifest manifest(hw::sss::SssHardware& hw) {
    Manifest m;
    m.regions.push_back(IoRegion{24, 0x10000, &hw.engine, nullptr});
    m.regions.push_back(IoRegion{25, 0x1000, &km_context, nullptr});
    m.regions.push_back(IoRegion{23, 0x1000, &fuse_spare, nullptr});
    return m;
  }
};

// An app whose own thread only waits, so that the test thread can act as it.
inline int idle_app() {
  return halden_connect("keyforge.test.never", IPC_CONNECT_WAIT_FOR_PORT);
}

// Members are public: tables of test cases reach them from outside the fixture.
class SssTest : public hw::testing::HwTest {
 public:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    sss_dev() = sss_device{};
    world_.start_app("smc", smc_service_uuid(), smc_service_main);
    ASSERT_TRUE(world_.wait_port(kSmcServicePort));
    ASSERT_TRUE(world_.wait_idle());  // the service waits in its loop: later faults are not its
    app_ = world_.start_app("keyforge", halden::testing::uuid_of(0x4b), idle_app, regions_.manifest(hw_));
    ASSERT_EQ(as_app([] { return sss_init(); }), 0);
  }

  void TearDown() override {
    EXPECT_EQ(world_.resources(app_).dma_preparations, 0u);
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }

  template <class F>
  auto as_app(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      halden::testing::run_as(world_, app_, f);
    } else {
      R result{};
      halden::testing::run_as(world_, app_, [&] { result = f(); });
      return result;
    }
  }

  // Nothing of a key stays in the AES block after an operation.
  void expect_no_key_left() {
    EXPECT_EQ(hw_.aes.key_registers(), (std::array<uint8_t, 32>{}));
    EXPECT_FALSE(hw_.aes.holds_internal_key());
  }

  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  // The models outlive the world that maps them.
  hw::sss::SssHardware hw_;
  SssRegions regions_;
  World world_;
  AppId app_ = 0;
};

}  // namespace kftest
