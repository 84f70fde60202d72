#pragma once

// A world with the security core's SSS engine model behind regions 100 (SFR block) and 200
// (mailbox block), and an app "qor_keyforge" of the security core as which the tests call the drivers on the
// test thread. Parameterised by the completion mode: the mailbox interrupt, or polling the busy bit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "halden/testing.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "hw/testing.h"
#include "sss/sss_mb.h"
#include "test_oracle.h"
#include "testsupport/log_lines.h"

namespace qsss_test {

using halden::testing::AppId;
using halden::testing::Domain;
using halden::testing::IoRegion;
using halden::testing::Manifest;
using halden::testing::World;

enum class Mode { interrupt, polled };

inline std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::interrupt ? "Interrupt" : "Polled";
}

// Bytes at a chosen offset from a page boundary, for DMA (physical addresses keep that offset).
class PageBuffer {
 public:
  explicit PageBuffer(const Bytes& bytes, size_t offset = 0) : size_(bytes.size()) {
    base_ = static_cast<uint8_t*>(std::aligned_alloc(4096, (offset + bytes.size()) / 4096 * 4096 + 4096));
    data_ = base_ + offset;
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~PageBuffer() { std::free(base_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
  size_t size_;
};

// qor_keyforge's manifest of the engine's two blocks.
inline Manifest sss_manifest(hw::qor_sss::QorSssHardware& hw) {
  Manifest m;
  m.regions.push_back(IoRegion{kSssSfrRegion, kSssSfrSize, &hw.sfr, nullptr});
  m.regions.push_back(IoRegion{kSssMbRegion, kSssMbSize, &hw.mailbox, nullptr});
  return m;
}

// An app whose own thread only waits, so that the test thread can act as it.
inline int idle_app() {
  return halden_connect("qor_keyforge.test.never", IPC_CONNECT_WAIT_FOR_PORT);
}

// Members are public: tables of test cases reach them from outside the fixture.
class SssFixture : public hw::testing::HwTest {
 public:
  explicit SssFixture(Mode mode) : mode_(mode) {}

  void SetUp() override {
    hw::testing::HwTest::SetUp();
    app_ = world_.start_app(Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51), idle_app,
                            sss_manifest(hw_));
    const char* irq = mode_ == Mode::interrupt ? kSssMbIrqName : nullptr;
    ASSERT_EQ(as_app([&] { return sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, irq); }),
              0);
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

  // A line "<tag>: <source line>: <text>" was logged (text: its beginning, or with "\n" all of it).
  bool logged(const char* tag, const char* text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }
  size_t log_count(const char* tag, const char* text) const {
    return testsupport::count_log_lines(world_.logs(), tag, text);
  }

  const Mode mode_;
  // The models outlive the world that maps them.
  hw::qor_sss::QorSssHardware hw_;
  World world_;
  AppId app_ = 0;
};

// The same, in the mode of the test's parameter.
class SssTest : public SssFixture, public ::testing::WithParamInterface<Mode> {
 public:
  SssTest() : SssFixture(GetParam()) {}
};

}  // namespace qsss_test
