// tamsin.so in the runtime: the handling scenarios, the sensor road, configuration, host sleep,
// the debug dump and unloading.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <ostream>

#include "tamsin_fixture.h"

namespace tamsin_test {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;
constexpr float kG = 9.80665f;

// Each type is acknowledged by its value less 100: kEnable (101) comes back as 1, kConfigure (105)
// as 5. The ack lists in the tests below are these numbers in the order the requests were made.
enum HostType : uint32_t {
  kEnable = 101,
  kDisable = 102,
  kUpdate = 103,
  kForceUpdate = 104,
  kConfigure = 105,
};

// Equality with these constants leaves time_ns out: the same kFaceUp matches a report made after
// one batch and, with a longer still time, one made after three. Tests that care about the time
// check it separately.
const Result kFaceUp = {0, 2, 2, {3}};
const Result kFaceDown = {0, 3, 2, {2}};
const Result kMoving = {0, 1, 1, {}};

mosa::Bytes PresetRequest(tamsin_wire::MotionDetectorPreset preset) {
  tamsin_wire::CarriedPositionConfigRequest request;
  request.set_preset(preset);
  return Encode(request);
}

// The three values set here without a parameter are those of the platform default, so a request
// with a 25 ms window and a variance of 0.5 differs from the default in its still time alone.
mosa::Bytes ConfigRequest(uint64_t still_ns, uint32_t width_ns, float var) {
  tamsin_wire::CarriedPositionConfigRequest request;
  auto* config = request.mutable_config();
  config->set_still_time_threshold_ns(still_ns);
  config->set_window_width_ns(width_ns);
  config->set_motion_confidence_threshold(0.9f);
  config->set_still_confidence_threshold(0.98f);
  config->set_var_threshold(var);
  config->set_var_threshold_delta(0.1f);
  return Encode(request);
}

using TamsinNanoapp = TamsinTest;

// Loads the module directly, without the runtime, because the subject is what the shared object
// exports. RTLD_NOW resolves every symbol at load time, so an unresolved one fails the first
// assertion with the text of dlerror() instead of failing at a later call.
TEST(TamsinModule, InfoRecordAndVersionString) {
  void* module = dlopen(TAMSIN_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  const auto* record = static_cast<const NanoappInfoRecord*>(dlsym(module, MOSA_NANOAPP_INFO_SYMBOL));
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "Carried Position cfg:v3");
  EXPECT_STREQ(record->vendor, "Quenda");
  EXPECT_EQ(record->appId, 0x5175656E64001020ull);
  EXPECT_EQ(record->appVersion, 0x02000002u);
  EXPECT_EQ(record->permissions, 0u);
  EXPECT_EQ(record->targetApiVersion, 0x010B0000u);
  EXPECT_STREQ(record->versionString, "nanoapp=tamsin@13210217~z47_common");
  // Only the record and the version string are visible.
  EXPECT_EQ(dlsym(module, "start"), nullptr);
  EXPECT_EQ(dlsym(module, "handleEvent"), nullptr);
  // The record and its strings live inside the module, so they must not be read after this call.
  dlclose(module);
}

// No configuration comes before the enable, so the platform default is applied on the way. An
// interval of 20 ms with a latency of 3.2 s makes batches of 160 readings. The instant-motion
// sensor stays unrequested because it is needed once the device is stationary, and the app starts
// out moving.
TEST_F(TamsinNanoapp, EnableAcknowledgesAndRequestsTheAccelerometer) {
  Request(kEnable);
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{1}));
  const mosa::SensorConfiguration accel = Accelerometer();
  EXPECT_EQ(accel.mode, MOSA_SENSOR_MODE_CONTINUOUS);
  EXPECT_EQ(accel.interval, 20'000'000u);
  EXPECT_EQ(accel.latency, 3'200'000'000u);
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_TRUE(HasLog("[Tamsin] Motion Detector not configured yet. Configuring now with default."));
  // Nothing to report yet: position 0 is never pushed to a new client.
  EXPECT_TRUE(TakeResults().empty());
}

// Follows a still device through its two stages. The first batch makes it stationary and
// classified, with both sensors on; a second batch with the same outcome makes it stable, and from
// then on the one-shot sensor alone is left to notice motion.
TEST_F(TamsinNanoapp, LyingFaceUpThenStableReleasesTheAccelerometer) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  const uint64_t enabled_at = runtime_.Now();
  Request(kEnable);
  // Stops one reading period short of the batch, which pins the report to the delivery of the
  // batch: the default still time of 50 ms is over long before, yet nothing can be sent until the
  // readings arrive.
  Run(kBatchNs - 20 * kMs);
  EXPECT_TRUE(TakeResults().empty());
  Run(20 * kMs);  // the first batch: stationary within it, then classified face up
  std::vector<Result> results = TakeResults();
  ASSERT_EQ(results, std::vector<Result>{kFaceUp});
  // The report carries the time at which the batch came in, not the earlier time of the reading
  // that completed the stillness.
  EXPECT_EQ(results[0].time_ns, enabled_at + kBatchNs);
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_ONE_SHOT);
  EXPECT_EQ(InstantMotion().interval, ~0ull);
  EXPECT_EQ(InstantMotion().latency, 0u);
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);

  Run(kBatchNs);  // the same again: stable on the table
  EXPECT_TRUE(TakeResults().empty());
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_ONE_SHOT);
  EXPECT_TRUE(HasLog("[Tamsin] Stopping accel on stable stationary"));
  // With the accelerometer released no more batches arrive, so a long quiet stretch must bring
  // neither a repeat nor a change.
  Run(10 * kBatchNs);
  EXPECT_TRUE(TakeResults().empty());
}

// Small offsets on x and y do not keep the device from counting as flat; the sign of z decides
// between face up and face down.
TEST_F(TamsinNanoapp, LyingFaceDown) {
  runtime_.SetThreeAxisProfile(Lying(0.1f, -0.2f, -kG));
  Request(kEnable);
  Run(2 * kBatchNs);
  EXPECT_EQ(TakeResults(), std::vector<Result>{kFaceDown});
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
}

// Goes once round the whole cycle: stable on the table, woken by the one-shot sensor, moving, then
// still again. Three batches at the start are enough to get past the second one, where the
// accelerometer is released and the one-shot sensor becomes the sole way back.
TEST_F(TamsinNanoapp, PickedUpCarriedAndSetDown) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(3 * kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  ASSERT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);

  // Picked up: the instant-motion sensor wakes the chain, motion is checked over the next batch.
  runtime_.SetThreeAxisProfile(Walking());
  const uint64_t picked_up_at = runtime_.Now();
  ASSERT_EQ(runtime_.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION), 1u);
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);
  // The one-shot request is used up by firing. It is not made again while motion is being checked,
  // since the accelerometer has taken over.
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_TRUE(TakeResults().empty());  // not reported before the check
  Run(kBatchNs);
  std::vector<Result> results = TakeResults();
  ASSERT_EQ(results, std::vector<Result>{kMoving});
  EXPECT_EQ(results[0].time_ns, picked_up_at + kBatchNs);

  // Carried for a minute: nothing new, the accelerometer stays on.
  Run(60 * kSecond);
  EXPECT_TRUE(TakeResults().empty());
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);

  // Set down face down.
  runtime_.SetThreeAxisProfile(Lying(0, 0, -kG));
  // Two batches must give exactly one report: whatever follows the face-down result repeats it and
  // is not sent.
  Run(2 * kBatchNs);
  EXPECT_EQ(TakeResults(), std::vector<Result>{kFaceDown});
}

// `profile`, except for 30 readings from `from_ns` whose axes are not numbers.
mosa::ThreeAxisProfile WithNotANumber(mosa::ThreeAxisProfile profile, uint64_t from_ns) {
  return [profile, from_ns](uint64_t t) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The range is half open: with readings on a 20 ms grid from `from_ns`, those at +0 to +580 ms
    // are replaced, 30 in all, and the one at +600 ms is real again.
    if (t >= from_ns && t < from_ns + 30 * 20 * kMs) {
      return std::array<float, 3>{nan, nan, nan};
    }
    return profile(t);
  };
}

// Readings that are not numbers tell nothing: a still device stays reported face up and is
// released as stable, as without them.
TEST_F(TamsinNanoapp, ReadingsThatAreNotNumbersLeaveAStillDeviceAlone) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  ASSERT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);

  // The last 30 readings of the next batch: what the position detector classifies.
  runtime_.SetThreeAxisProfile(WithNotANumber(Lying(0, 0, kG), runtime_.Now() + kBatchNs - 600 * kMs));
  // Leaves room for the release to come a batch later than it would without the gap; the checks
  // fix the outcome, not the batch in which it happens.
  Run(3 * kBatchNs);
  EXPECT_TRUE(TakeResults().empty());
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
  // The gap must not be taken for motion on the way either, even if the state had recovered by the
  // end of the run.
  EXPECT_FALSE(HasLog("[Tamsin] MD nanoapp declared in-motion at = "));
}

// ... and a carried device stays moving: the readings do not pass for stillness either.
TEST_F(TamsinNanoapp, ReadingsThatAreNotNumbersLeaveAMovingDeviceMoving) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(3 * kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  runtime_.SetThreeAxisProfile(Walking());
  runtime_.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION);
  Run(kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kMoving});

  // The device was declared stationary earlier in this test, so searching the whole log would find
  // that old line. Only the lines added from here on count.
  const size_t logs_before = runtime_.Logs().size();
  // The gap lasts 600 ms, far beyond the default still time of 50 ms. If these readings passed for
  // still ones, the state machine would have ample time to reach stationary inside this batch.
  runtime_.SetThreeAxisProfile(WithNotANumber(Walking(), runtime_.Now() + kSecond));
  Run(3 * kBatchNs);
  EXPECT_TRUE(TakeResults().empty());
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);
  for (size_t i = logs_before; i < runtime_.Logs().size(); ++i) {
    // A backward search starting at position 0 can match at position 0 alone, so this tests
    // whether the line begins with the text.
    EXPECT_NE(runtime_.Logs()[i].text.rfind("[Tamsin] MD nanoapp declared stationary at = ", 0), 0u);
  }
}

// No one-shot event is triggered here. After a single batch the accelerometer is still on, so the
// variance of the next batch has to reveal the motion by itself, unlike in
// PickedUpCarriedAndSetDown, where the accelerometer was already released.
TEST_F(TamsinNanoapp, MotionSeenByTheWindowsIsReportedAtOnce) {
  // Stationary but not yet stable (the second batch differs), then moving within a batch.
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  runtime_.SetThreeAxisProfile(Walking());
  Run(kBatchNs);
  EXPECT_EQ(TakeResults(), std::vector<Result>{kMoving});
  EXPECT_TRUE(HasLog("[Tamsin] MD nanoapp declared in-motion at = "));
}

// The trigger starts a check although the readings stay still. The first TakeResults has emptied
// the list, so an empty list at the end means that the unchanged face-up result is not sent a
// second time.
TEST_F(TamsinNanoapp, InstantMotionWithoutRealMotionReportsTheTableAgain) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(3 * kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  // A knock on the table: the check finds no motion and the position stays face up.
  runtime_.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION);
  Run(3 * kBatchNs);
  EXPECT_TRUE(TakeResults().empty());
  EXPECT_TRUE(HasLog("[TamsinPD] PositionDetector mode change from 1 --> 2"));
}

TEST_F(TamsinNanoapp, HeldStillInTheHand) {
  // Splits gravity evenly between y and z: 9.80665 * 0.7071 is about 6.93 on each, and the two
  // together still have the length of one g. The device is thus tilted by 45 degrees, halfway
  // between lying flat and standing upright.
  const float axis = kG * 0.70710678f;
  runtime_.SetThreeAxisProfile(Lying(0, axis, axis, 0.05f));
  Request(kEnable);
  Run(2 * kBatchNs);
  // Stationary, but not on a table and in no enumerated orientation.
  EXPECT_EQ(TakeResults(), (std::vector<Result>{{0, 4, 2, {1}}}));
}

// Uses the same readings as HeldStillInTheHand, which the platform default accepts as stationary.
// The default preset has a variance threshold of 0.0125 against 0.5, 40 times lower, so the tremor
// of the hand keeps the device moving and the accelerometer is never released.
TEST_F(TamsinNanoapp, StricterPresetKeepsTheHandMoving) {
  const float axis = kG * 0.70710678f;
  runtime_.SetThreeAxisProfile(Lying(0, axis, axis, 0.05f));
  Request(kConfigure, PresetRequest(tamsin_wire::PRESET_DEFAULT));
  Request(kEnable);
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{5, 1}));
  Run(5 * kBatchNs);
  EXPECT_TRUE(TakeResults().empty());
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);
}

TEST_F(TamsinNanoapp, LongerStillTimeDelaysStationary) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  // Sent before the enable, because a configuration is ignored once the app is enabled.
  Request(kConfigure, ConfigRequest(8 * kSecond, 25 * kMs, 0.5f));
  const uint64_t enabled_at = runtime_.Now();
  Request(kEnable);
  Run(5 * kBatchNs);
  // Still for 8 s of readings is first reached inside the third batch.
  const std::vector<Result> results = TakeResults();
  ASSERT_EQ(results, std::vector<Result>{kFaceUp});
  // Batches of 3.2 s end at 3.2, 6.4 and 9.6 s, and 8 s falls between the last two. The report is
  // therefore due with the third batch and carries its time.
  EXPECT_EQ(results[0].time_ns, enabled_at + 3 * kBatchNs);
}

struct ConfigureCase {
  const char* name;
  mosa::Bytes payload;
  const char* log;
  // Whether the request took. It is false where the app fell back to the platform default, which
  // leaves the way open for another configuration.
  bool configured;
};
// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ConfigureCase& c, std::ostream* os) {
  *os << c.name;
}

class TamsinConfigure : public TamsinTest, public ::testing::WithParamInterface<ConfigureCase> {};

// The acknowledgement confirms that the request was received, not that its content was good: a
// payload that cannot be decoded is acknowledged like a valid one.
TEST_P(TamsinConfigure, RequestIsAcknowledgedAndLogged) {
  const ConfigureCase& c = GetParam();
  Request(kConfigure, c.payload);
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{5}));
  EXPECT_TRUE(HasLog(c.log)) << c.log;
  // A second configuration is refused only when the first one took.
  Request(kConfigure, PresetRequest(tamsin_wire::PRESET_STICKY_STATIONARY));
  // Comparing with the flag checks both directions: the refusal must be logged after a
  // configuration that took and must be absent after one that did not. The client is 0x42, which
  // the log prints as decimal 66.
  EXPECT_EQ(HasLog("[Tamsin] Tamsin already configured previously by client 66x"), c.configured);
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{5}));
}

// ZeroWindow differs from Values in the window width alone, so the zero is what gets it rejected.
// An empty payload is a valid protobuf message with no request selected and gets as far as the
// check of the type, whereas a truncated one already fails in decoding.
INSTANTIATE_TEST_SUITE_P(
    Payloads, TamsinConfigure,
    ::testing::Values(
        ConfigureCase{"Preset", PresetRequest(tamsin_wire::PRESET_DEFAULT),
                      "[Tamsin] Applying preset configuration, Default", true},
        ConfigureCase{"UnknownPreset",
                      {0x08, 0x07},
                      "[Tamsin] Applying preset configuration, Unknown. Fallback to platform default",
                      false},
        ConfigureCase{"Values", ConfigRequest(kSecond, 50 * kMs, 0.25f),
                      "[Tamsin] Receiving Configuration Data config type", true},
        ConfigureCase{"ZeroWindow", ConfigRequest(kSecond, 0, 0.25f),
                      "[Tamsin] Invalid configuration, fallback to platform default.", false},
        ConfigureCase{"Empty", {}, "[Tamsin] Unknown config type 0, applying default", false},
        ConfigureCase{"Truncated", {0x12, 0x05, 0x08}, "[Tamsin] Failed to decode config msg: ", false}),
    [](const auto& test) { return std::string(test.param.name); });

// A configuration belongs to one enabled period: it is taken before the enable, ignored during it
// and cleared when the last client leaves. The ignored request is acknowledged all the same.
TEST_F(TamsinNanoapp, ConfigurationOnlyWhileDisabled) {
  Request(kConfigure, PresetRequest(tamsin_wire::PRESET_DEFAULT));
  Request(kEnable);
  Request(kConfigure, PresetRequest(tamsin_wire::PRESET_STICKY_STATIONARY));
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{5, 1, 5}));
  EXPECT_TRUE(
      HasLog("[Tamsin] Tamsin already enabled. Configuration must be applied before "
             "enabling. Ignoring"));
  runtime_.TriggerDebugDump();
  // The dump still shows the 3 s of the first preset, which proves that the second request changed
  // nothing and was not merely logged as ignored.
  EXPECT_NE(runtime_.DebugDump(tamsin_).find("still_time_threshold_ns = 3000000000"), std::string::npos);
  // A full disable clears the configured flag: a new configuration is taken.
  Request(kDisable);
  Request(kConfigure, PresetRequest(tamsin_wire::PRESET_STICKY_STATIONARY));
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{2, 5}));
  EXPECT_FALSE(HasLog("[Tamsin] Tamsin already configured previously"));
}

// Compares the whole text, so a change in wording, spacing or number of decimals fails here.
// ext_configured stays 0 although a configuration is in force, because the default applied by the
// enable does not count as one requested from outside.
TEST_F(TamsinNanoapp, DebugDumpLines) {
  Request(kEnable);
  runtime_.TriggerDebugDump();
  EXPECT_EQ(runtime_.DebugDump(tamsin_),
            "  enabled? = 1, ext_configured? = 0, #clients = 1, motion-state = 0, "
            "position-type = 0, last_reported = 0\n"
            "  Config: still_time_threshold_ns = 50000000\n"
            "          window_width_ns         = 25000000\n"
            "          motion_confidence_threshold = 0.90\n"
            "          still_confidence_threshold = 0.98\n"
            "          var_threshold           = 0.50\n"
            "          var_threshold_delta     = 0.10\n");
}

// An update repeats the last result even though nothing has changed, but only to a registered
// client. The first request is made while disabled and gets an acknowledgement and a log line, no
// result.
TEST_F(TamsinNanoapp, UpdatesOnRequest) {
  Request(kUpdate);
  EXPECT_TRUE(HasLog("[Tamsin] Tamsin not enabled. Please enable before requesting update"));
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(3 * kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  Request(kUpdate);
  EXPECT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  Request(kUpdate, {}, 0x43);  // not a client
  EXPECT_TRUE(TakeResults(0x43).empty());
  EXPECT_TRUE(HasLog("[TamsinCL] Client 67 not found"));
  // The sender is acknowledged although it is no client; its id 0x43 is the 67 in the log line
  // above.
  EXPECT_EQ(TakeAcks(0x43), (std::vector<uint32_t>{3}));
  // A force update also restarts the accelerometer, which was off on the table.
  ASSERT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
  Request(kForceUpdate);
  EXPECT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);
  // Nothing was taken for this client until now, so the list holds the whole history: update while
  // disabled, enable, update, force update. The request from 0x43 is not in it, since
  // acknowledgements are kept by recipient.
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{3, 1, 3, 4}));
}

// The enable happens inside the force update, so there is a single acknowledgement, 4, and no 1
// for an enable that the client did not ask for.
TEST_F(TamsinNanoapp, ForceUpdateWhileDisabledEnables) {
  Request(kForceUpdate);
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{4}));
  EXPECT_TRUE(HasLog("[Tamsin] Tamsin not enabled. Enabling now for (is local: 0) client id 0x42"));
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);
}

TEST_F(TamsinNanoapp, HostAsleepGetsTheChangeAtWakeUp) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  // Put to sleep after the enable, so the client is registered and the host is away for the whole
  // classification.
  runtime_.SetHostAwake(false);
  Run(3 * kBatchNs);
  EXPECT_TRUE(TakeResults().empty());  // not sent while the host sleeps
  runtime_.SetHostAwake(true);
  EXPECT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  runtime_.SetHostAwake(false);
  runtime_.SetHostAwake(true);  // unchanged since the last push: nothing
  EXPECT_TRUE(TakeResults().empty());
  // Holding back a result for a sleeping host is no failure.
  EXPECT_FALSE(HasLog("[TamsinCL] Failed to send result to client"));
}

// The one-shot sensor serves as the sign of a stationary device, since it is requested on entering
// that state. The old batch starts 4 s back and spans 159 steps of 20 ms, 3.18 s, so even its last
// reading is 0.82 s old.
TEST_F(TamsinNanoapp, StaleBatchIsDropped) {
  Request(kEnable);
  // A face-up batch stamped before the accelerometer was requested would make the app stationary.
  std::vector<std::array<float, 3>> readings(160, {0.0f, 0.0f, kG});
  runtime_.Inject(tamsin_, 0, MOSA_EVENT_SENSOR_ACCELEROMETER_DATA,
                  mosa::Runtime::ThreeAxisBatch(runtime_.SensorHandle(MOSA_SENSOR_TYPE_ACCELEROMETER),
                                                runtime_.Now() - 4 * kSecond, 20'000'000, readings));
  runtime_.RunUntilIdle();
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_DONE);
  runtime_.Inject(tamsin_, 0, MOSA_EVENT_SENSOR_ACCELEROMETER_DATA,
                  mosa::Runtime::ThreeAxisBatch(runtime_.SensorHandle(MOSA_SENSOR_TYPE_ACCELEROMETER),
                                                runtime_.Now(), 20'000'000, readings));
  runtime_.RunUntilIdle();
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_ONE_SHOT);  // the fresh one counts
  EXPECT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
}

// Both events come before the enable. Had the still batch been processed or kept, the app would be
// stationary after the enable, and the one-shot sensor would be on.
TEST_F(TamsinNanoapp, SensorEventsWhileDisabledDoNothing) {
  runtime_.Inject(tamsin_, 0, MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA, {});
  std::vector<std::array<float, 3>> readings(160, {0.0f, 0.0f, kG});
  runtime_.Inject(tamsin_, 0, MOSA_EVENT_SENSOR_ACCELEROMETER_DATA,
                  mosa::Runtime::ThreeAxisBatch(1, runtime_.Now(), 20'000'000, readings));
  runtime_.RunUntilIdle();
  Request(kEnable);
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_TRUE(TakeResults().empty());
}

// Sends an unknown type, an event without data and a type with a high bit set, then checks the sum
// of the replies.
TEST_F(TamsinNanoapp, UnknownAndEmptyHostMessagesAreNotAcknowledged) {
  Request(106, {1, 2, 3});
  runtime_.Inject(tamsin_, 0, MOSA_EVENT_MESSAGE_FROM_HOST, {});
  runtime_.RunUntilIdle();
  // Only the low 16 bits of the type select the request.
  Request(0x10000 + kEnable);
  // 0x10065 cut to its low 16 bits is 0x65, or 101, so the last message is an enable. Its 1 is the
  // only entry: nothing was sent for type 106.
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(HasLog("[Tamsin] Unknown message 106 with payload size 3"));
  EXPECT_EQ(OtherMessages(), 0u);
}

// Enabling is a matter of the client list, not of the sensor: the client is registered and
// acknowledged even if the accelerometer cannot be had.
TEST_F(TamsinNanoapp, SensorFailuresAreLoggedAndTheAppStaysEnabled) {
  runtime_.FailSensorConfigure(MOSA_SENSOR_TYPE_ACCELEROMETER, true);
  Request(kEnable);
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(HasLog("[Tamsin] Failed at mosaSensorConfigure()"));
  EXPECT_TRUE(HasLog("[Tamsin] Failed to request accelerometer"));
  runtime_.FailSensorConfigure(MOSA_SENSOR_TYPE_ACCELEROMETER, false);
  Request(kEnable, {}, 0x43);
  // Counting one other client shows that the first stayed registered after the sensor failure.
  EXPECT_TRUE(HasLog("[Tamsin] Already enabled by 1 other clients."));
  runtime_.FailSensorFind(MOSA_SENSOR_TYPE_ACCELEROMETER, true);
  // Used here because a force update requests the accelerometer again even when the app is
  // enabled, which leads to the failing lookup.
  Request(kForceUpdate);
  EXPECT_TRUE(HasLog("[Tamsin] Failed at mosaSensorFindDefault()"));
  runtime_.TriggerDebugDump();
  EXPECT_EQ(runtime_.DebugDump(tamsin_).rfind("  enabled? = 1,", 0), 0u);
}

// Stops after one batch on purpose: the device is stationary but not yet stable, so both sensors
// are in use and the disable has to release both.
TEST_F(TamsinNanoapp, DisableReleasesEverything) {
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Request(kEnable);
  Run(kBatchNs);
  ASSERT_EQ(TakeResults(), std::vector<Result>{kFaceUp});
  ASSERT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_ONE_SHOT);
  Request(kDisable);
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_TRUE(HasLog("[Tamsin] disable"));
  runtime_.TriggerDebugDump();
  // Position and last report are back at 0 as well. If the last report survived, the next client
  // could be sent a result from the previous enabled period.
  EXPECT_EQ(runtime_.DebugDump(tamsin_).rfind(
                "  enabled? = 0, ext_configured? = 0, #clients = 0, motion-state = 0, "
                "position-type = 0, last_reported = 0\n",
                0),
            0u);
  // Enabled again, a new client starts from nothing.
  Request(kEnable);
  EXPECT_TRUE(TakeResults().empty());
}

// Unloading runs the same disable path as a request. With no client it must stop early, without
// making a single sensor configuration.
TEST_F(TamsinNanoapp, EndWhileDisabledReleasesNothing) {
  const mosa::UnloadReport report = runtime_.Unload(tamsin_);
  EXPECT_TRUE(report.ok);
  EXPECT_TRUE(HasLog("[Tamsin] Already disabled"));
  EXPECT_TRUE(runtime_.SensorConfigurations().empty());
}

// Covers the entry points called out of their usual order. The update request probes the enabled
// state, because it logs a line when the app is disabled.
TEST_F(TamsinNanoapp, StartTwiceAndReload) {
  Request(kEnable);
  EXPECT_TRUE(runtime_.CallStart(tamsin_));  // builds nothing new: still enabled
  Request(kUpdate);
  // This has to be checked before the last update, which logs the very same line and would make
  // the test fail from then on.
  EXPECT_FALSE(HasLog("[Tamsin] Tamsin not enabled. Please enable before requesting update"));
  runtime_.CallEnd(tamsin_);
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);  // end disabled every client
  runtime_.CallEnd(tamsin_);                               // without start: nothing
  EXPECT_TRUE(runtime_.CallStart(tamsin_));                // a fresh app
  Request(kUpdate);
  EXPECT_TRUE(HasLog("[Tamsin] Tamsin not enabled. Please enable before requesting update"));
  // The two updates are acknowledged alike, although the first met an enabled app and the second a
  // new, disabled one.
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{1, 3, 3}));
}

}  // namespace
}  // namespace tamsin_test
