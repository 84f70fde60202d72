// The shared sensor set-up, called from a nanoapp linked into this test and run by the runtime.

#include "nanoapp_common/sensor_setup.h"

#include <gtest/gtest.h>

#include <ostream>

#include "mosa/runtime.h"

namespace {

// The entry points do nothing, so log lines and sensor calls seen by the tests come from the
// helpers run through RunAs.
bool Start() {
  return true;
}
void HandleEvent(uint32_t, uint16_t, const void*) {}
void End() {}

MOSA_NANOAPP_EXPORT MOSA_UNSTABLE_ID_SECTION const char kVersion[] = "nanoapp=common_test@1~z47_common";

const NanoappInfoRecord kRecord = {MOSA_NANOAPP_INFO_MAGIC,
                                   MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION,
                                   0,
                                   0,
                                   MOSA_API_VERSION,
                                   MOSA_VENDOR_NAME,
                                   "Common test",
                                   MOSA_APP_ID(0x0010C0),
                                   1,
                                   Start,
                                   HandleEvent,
                                   End,
                                   kVersion,
                                   MOSA_PERMISSION_NONE};

// A value other than 0, so that a handle left alone can be told from one set back to 0.
constexpr uint32_t kUntouched = 0x7777;

// One outcome of the set-up: which runtime call is made to fail, the result expected and the one
// log line it should leave.
struct SetupCase {
  const char* name;
  bool fail_find;
  bool fail_configure;
  bool expected;
  const char* log;  // nullptr: nothing logged
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const SetupCase& c, std::ostream* os) {
  *os << c.name;
}

// Loads the linked nanoapp afresh for each test, so that injected failures, logs and sensor calls
// don't carry over from one test to the next.
class SensorSetupTest : public ::testing::TestWithParam<SetupCase> {
 protected:
  void SetUp() override {
    app_ = runtime_.LoadLinked(kRecord);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an app id of
    // 0.
    ASSERT_NE(app_, 0u) << runtime_.LastLoadError();
  }
  size_t Logs() const { return runtime_.Logs().size(); }

  mosa::Runtime runtime_;
  uint32_t app_ = 0;
};

TEST_P(SensorSetupTest, FindsConfiguresAndReports) {
  const SetupCase& c = GetParam();
  runtime_.FailSensorFind(MOSA_SENSOR_TYPE_ACCELEROMETER, c.fail_find);
  runtime_.FailSensorConfigure(MOSA_SENSOR_TYPE_ACCELEROMETER, c.fail_configure);
  uint32_t handle = kUntouched;
  // Starts as the opposite of the expected result, so the check below also fails if the helper
  // never ran and never assigned it.
  bool ok = !c.expected;
  // Taken just before the call, because loading the app may have logged lines already.
  const size_t logs_before = Logs();
  runtime_.RunAs(app_, [&] {
    ok = nanoapp_common::FindAndConfigureSensor("[T]", MOSA_SENSOR_TYPE_ACCELEROMETER,
                                                MOSA_SENSOR_MODE_CONTINUOUS, 20'000'000, 3'200'000'000,
                                                &handle);
  });
  EXPECT_EQ(ok, c.expected);
  if (c.fail_find) {
    EXPECT_EQ(handle, kUntouched);  // a failed look-up leaves the handle alone
  } else if (c.fail_configure) {
    EXPECT_EQ(handle, 0u);
  } else {
    EXPECT_EQ(handle, runtime_.SensorHandle(MOSA_SENSOR_TYPE_ACCELEROMETER));
    const mosa::SensorConfiguration request = runtime_.SensorRequest(app_, MOSA_SENSOR_TYPE_ACCELEROMETER);
    EXPECT_EQ(request.mode, MOSA_SENSOR_MODE_CONTINUOUS);
    EXPECT_EQ(request.interval, 20'000'000u);
    EXPECT_EQ(request.latency, 3'200'000'000u);
  }
  if (c.log == nullptr) {
    EXPECT_EQ(Logs(), logs_before);
  } else {
    // Fatal on a mismatch, so that back() below is read only when the call has added exactly one
    // line.
    ASSERT_EQ(Logs(), logs_before + 1);
    EXPECT_EQ(runtime_.Logs().back().text, c.log);
    EXPECT_EQ(runtime_.Logs().back().level, MOSA_LOG_ERROR);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SensorSetupTest,
    ::testing::Values(SetupCase{"Configured", false, false, true, nullptr},
                      SetupCase{"NoSensor", true, false, false, "[T] Failed at mosaSensorFindDefault()"},
                      SetupCase{"Refused", false, true, false, "[T] Failed at mosaSensorConfigure()"}),
    [](const auto& test) { return std::string(test.param.name); });

using ReleaseSensorTest = SensorSetupTest;

// The alias gives these tests a suite name of their own with the same fixture. They run through
// TEST_F without a parameter, so GetParam() can't be used here.
TEST_F(ReleaseSensorTest, TurnsTheSensorOffOnlyWhenHeld) {
  uint32_t handle = 0;
  runtime_.RunAs(app_, [&] {
    ASSERT_TRUE(nanoapp_common::FindAndConfigureSensor("[T]", MOSA_SENSOR_TYPE_INSTANT_MOTION,
                                                       MOSA_SENSOR_MODE_ONE_SHOT, ~0ull, 0, &handle));
  });
  // Counted after the set-up, so that the differences below cover the releases alone.
  const size_t calls = runtime_.SensorConfigurations().size();
  runtime_.RunAs(app_, [&] { nanoapp_common::ReleaseSensor(&handle); });
  EXPECT_EQ(handle, 0u);
  ASSERT_EQ(runtime_.SensorConfigurations().size(), calls + 1);
  const mosa::SensorConfiguration off = runtime_.SensorConfigurations().back();
  EXPECT_EQ(off.mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_EQ(off.interval, ~0ull);
  EXPECT_EQ(off.latency, ~0ull);
  runtime_.RunAs(app_, [&] { nanoapp_common::ReleaseSensor(&handle); });
  EXPECT_EQ(runtime_.SensorConfigurations().size(), calls + 1);  // nothing held: no call
}

}  // namespace
