// The models on virtual time: timers, sensors, audio, host state and debug dumps.
#include <gtest/gtest.h>

#include "sample_client.h"

namespace {

using sample::Client;
using sample::LoadOrFail;
using sample::Pack;

// Drives a loaded sample nanoapp with host commands and compares the reports it sends back with
// values worked out from the virtual clock. Timers, sensor batches and audio buffers come due as a
// test moves that clock, so a check one nanosecond before a deadline and another on it pin the
// exact moment. ModelTest holds the runtime, the client and the start time t0, and SensorRefusal
// runs the same fixture over a table of sensor requests. Times are in nanoseconds.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

class ModelTest : public testing::Test {
 protected:
  mosa::Runtime runtime;
  // Members are built in declaration order: the runtime must exist before the nanoapp is loaded
  // into it, and t0 is read after loading, so expected times count from there.
  Client app{runtime, LoadOrFail(runtime, SAMPLE_SO)};
  const uint64_t t0 = runtime.Now();

  // The parameter types fix the payload layout, since Pack writes each argument at its own width:
  // type at byte 0, mode at 1, interval at 2 and latency at 10, the offsets the nanoapp reads.
  std::optional<sample::ConfigureResult> Configure(uint8_t type, uint8_t mode, uint64_t interval,
                                                   uint64_t latency) {
    return app.Ask<sample::ConfigureResult>(sample::kSensor, Pack(type, mode, interval, latency));
  }
};

TEST_F(ModelTest, OneShotTimerFiresExactlyAtItsTimeWithItsCookie) {
  // A flag byte of 0 asks for a one-shot timer. The explicit types matter, because the nanoapp
  // reads the flag at byte 8, right after a 64-bit duration.
  std::optional<uint32_t> id = app.Ask<uint32_t>(sample::kSetTimer, Pack(uint64_t{5 * kSecond}, uint8_t{0}));
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 0u);
  EXPECT_NE(*id, MOSA_TIMER_INVALID);
  runtime.AdvanceTo(t0 + 5 * kSecond - 1);
  EXPECT_TRUE(app.Reports(sample::kTimerFired).empty());
  runtime.AdvanceBy(1);
  ASSERT_EQ(app.Reports(sample::kTimerFired).size(), 1u);
  auto fired = app.Last<sample::TimerReport>(sample::kTimerFired);
  EXPECT_TRUE(fired->own_cookie);
  EXPECT_EQ(fired->time, t0 + 5 * kSecond);
  // A repeating timer would fire four more times in this stretch, at 10, 15, 20 and 25 seconds.
  runtime.AdvanceBy(20 * kSecond);
  EXPECT_EQ(app.Reports(sample::kTimerFired).size(), 1u);
  // A fired one-shot timer is gone.
  EXPECT_EQ(app.Ask<uint8_t>(sample::kCancelTimer, Pack(*id)), uint8_t{0});
}

TEST_F(ModelTest, RepeatingTimerAndCancelAndIdsNeverReused) {
  uint32_t repeating = *app.Ask<uint32_t>(sample::kSetTimer, Pack(uint64_t{2 * kSecond}, uint8_t{1}));
  // Due times of 2, 4 and 6 seconds fall within the 7, which makes three reports; the one due at 8
  // must be stopped by the cancel.
  runtime.AdvanceBy(7 * kSecond);
  EXPECT_EQ(app.Reports(sample::kTimerFired).size(), 3u);
  EXPECT_EQ(app.Ask<uint8_t>(sample::kCancelTimer, Pack(repeating)), uint8_t{1});
  EXPECT_EQ(app.Ask<uint8_t>(sample::kCancelTimer, Pack(repeating)), uint8_t{0});
  runtime.AdvanceBy(10 * kSecond);
  EXPECT_EQ(app.Reports(sample::kTimerFired).size(), 3u);

  // Seeded with the cancelled timer's id, so handing that one out again also fails the insert
  // below.
  std::set<uint32_t> ids{repeating};
  for (int i = 0; i < 5; ++i) {
    uint32_t id = *app.Ask<uint32_t>(sample::kSetTimer, Pack(uint64_t{kSecond}, uint8_t{0}));
    EXPECT_TRUE(ids.insert(id).second) << "timer id " << id << " handed out twice";
    // Rounds 0, 2 and 4 cancel their timer at once while 1 and 3 leave theirs pending, so later
    // ids are compared with both cancelled and live ones.
    if (i % 2 == 0) app.Command(sample::kCancelTimer, Pack(id));
  }
}

TEST_F(ModelTest, ContinuousAccelerometerDeliversOneBatchPerLatency) {
  runtime.SetThreeAxisProfile([](uint64_t) { return std::array<float, 3>{0.0f, 9.81f, -1.5f}; });
  // A latency of 3200 ms at one reading per 20 ms makes batches of 160 readings.
  auto result = Configure(MOSA_SENSOR_TYPE_ACCELEROMETER, MOSA_SENSOR_MODE_CONTINUOUS, 20 * kMs, 3200 * kMs);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->found && result->configured);
  EXPECT_NE(result->handle, 0u);
  runtime.AdvanceBy(3200 * kMs - 1);
  EXPECT_TRUE(app.Reports(sample::kSensorData).empty());
  runtime.AdvanceBy(1);
  auto batch = app.Last<sample::SensorReport>(sample::kSensorData);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->event_type, MOSA_EVENT_SENSOR_ACCELEROMETER_DATA);
  EXPECT_EQ(batch->count, 160);
  EXPECT_EQ(batch->handle, result->handle);
  // The 160th reading falls on the delivery time, so the first lies 159 intervals earlier, at t0 +
  // 20 ms.
  EXPECT_EQ(batch->base_time, t0 + 3200 * kMs - 159 * 20 * kMs);  // the first reading's time
  // Each delta counts from the reading before it: measured from the base time, the last one would
  // be 3180 ms.
  EXPECT_EQ(batch->last_delta, 20 * kMs);
  EXPECT_FLOAT_EQ(batch->first_value, -1.5f);
  runtime.AdvanceBy(3200 * kMs);
  EXPECT_EQ(app.Reports(sample::kSensorData).size(), 2u);

  // Turned off: no more batches.
  Configure(MOSA_SENSOR_TYPE_ACCELEROMETER, MOSA_SENSOR_MODE_DONE, MOSA_SENSOR_INTERVAL_DEFAULT,
            MOSA_SENSOR_LATENCY_DEFAULT);
  // Ten seconds cover three latencies of 3.2 seconds, so a sensor still running would add three
  // batches.
  runtime.AdvanceBy(10 * kSecond);
  EXPECT_EQ(app.Reports(sample::kSensorData).size(), 2u);
}

TEST_F(ModelTest, LightSensorGivesOneReadingPerIntervalFromItsProfile) {
  // The value is the reading's own time in whole seconds, which shows that the profile is called
  // with the time of the reading.
  runtime.SetLightProfile([](uint64_t t) { return static_cast<float>(t / kSecond); });
  // With interval and latency equal, each batch holds a single reading.
  Configure(MOSA_SENSOR_TYPE_LIGHT, MOSA_SENSOR_MODE_CONTINUOUS, 20 * kSecond, 20 * kSecond);
  runtime.AdvanceBy(20 * kSecond);
  auto batch = app.Last<sample::SensorReport>(sample::kSensorData);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->event_type, MOSA_EVENT_SENSOR_LIGHT_DATA);
  EXPECT_EQ(batch->count, 1);
  EXPECT_EQ(batch->base_time, t0 + 20 * kSecond);
  EXPECT_FLOAT_EQ(batch->first_value, static_cast<float>((t0 + 20 * kSecond) / kSecond));
}

TEST_F(ModelTest, OneShotSensorFiresOnceWhenArmed) {
  // The return value counts the deliveries made; nothing has armed the sensor yet, so it is 0.
  EXPECT_EQ(runtime.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION), 0u);
  Configure(MOSA_SENSOR_TYPE_INSTANT_MOTION, MOSA_SENSOR_MODE_ONE_SHOT, MOSA_SENSOR_INTERVAL_DEFAULT, 0);
  EXPECT_EQ(runtime.SensorRequest(app.id(), MOSA_SENSOR_TYPE_INSTANT_MOTION).mode, MOSA_SENSOR_MODE_ONE_SHOT);
  EXPECT_EQ(runtime.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION), 1u);
  auto event = app.Last<sample::SensorReport>(sample::kSensorData);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA);
  EXPECT_EQ(event->count, 1);
  // Firing disarmed the sensor, so a second trigger finds no request.
  EXPECT_EQ(runtime.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION), 0u);
  // Turning off a disarmed one-shot sensor is accepted.
  auto off = Configure(MOSA_SENSOR_TYPE_INSTANT_MOTION, MOSA_SENSOR_MODE_DONE, MOSA_SENSOR_INTERVAL_DEFAULT,
                       MOSA_SENSOR_LATENCY_DEFAULT);
  EXPECT_TRUE(off->configured);
}

// One sensor request with its expected answer. The setup step may be null, and as a plain function
// pointer it takes only lambdas without captures.
struct SensorCase {
  const char* name;
  uint8_t type, mode;
  uint64_t interval, latency;
  bool found, configured;
  void (*setup)(mosa::Runtime&);
};

// Each case gets a fresh fixture, so a sensor made to fail in one case does not affect the next.
class SensorRefusal : public ModelTest, public testing::WithParamInterface<SensorCase> {};

TEST_P(SensorRefusal, FindAndConfigure) {
  const SensorCase& c = GetParam();
  if (c.setup != nullptr) c.setup(runtime);
  auto result = Configure(c.type, c.mode, c.interval, c.latency);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->found, c.found);
  EXPECT_EQ(result->configured, c.configured);
  // A refused request must leave no trace in the active request, which stays at the done mode.
  EXPECT_EQ(runtime.SensorRequest(app.id(), c.type).mode, c.configured ? c.mode : MOSA_SENSOR_MODE_DONE);
  // Every configure call is logged with its answer.
  ASSERT_EQ(runtime.SensorConfigurations().size(), c.found ? 1u : 0u);
  // When the find fails, the nanoapp skips the configure call and the log stays empty, so there is
  // no entry 0 to look at.
  if (c.found) {
    EXPECT_EQ(runtime.SensorConfigurations()[0].accepted, c.configured);
    EXPECT_EQ(runtime.SensorConfigurations()[0].mode, c.mode);
  }
}

// Used as the interval of the one-shot cases, and in the continuous case that must be refused for
// lacking a real one.
constexpr uint64_t kAllOnes = UINT64_MAX;
// FindFails, ConfigureFails and StationaryArmed make the same request and differ in setup alone,
// so the accepted last case shows that the setup causes the other two refusals. The case names
// become test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sensors, SensorRefusal,
    testing::Values(
        SensorCase{"AccelAsOneShot", 1, MOSA_SENSOR_MODE_ONE_SHOT, kAllOnes, 0, true, false, nullptr},
        SensorCase{"MotionAsContinuous", 2, MOSA_SENSOR_MODE_CONTINUOUS, 20 * kMs, 0, true, false, nullptr},
        SensorCase{"UnknownMode", 1, 4, 20 * kMs, 0, true, false, nullptr},
        SensorCase{"ContinuousWithoutInterval", 12, MOSA_SENSOR_MODE_CONTINUOUS, kAllOnes, 0, true, false,
                   nullptr},
        SensorCase{"UnknownType", 9, MOSA_SENSOR_MODE_CONTINUOUS, 20 * kMs, 0, false, false, nullptr},
        SensorCase{"Unavailable", 12, MOSA_SENSOR_MODE_CONTINUOUS, kSecond, kSecond, false, false,
                   [](mosa::Runtime& r) { r.SetSensorAvailable(12, false); }},
        SensorCase{"FindFails", 3, MOSA_SENSOR_MODE_ONE_SHOT, kAllOnes, 0, false, false,
                   [](mosa::Runtime& r) { r.FailSensorFind(3, true); }},
        SensorCase{"ConfigureFails", 3, MOSA_SENSOR_MODE_ONE_SHOT, kAllOnes, 0, true, false,
                   [](mosa::Runtime& r) { r.FailSensorConfigure(3, true); }},
        SensorCase{"StationaryArmed", 3, MOSA_SENSOR_MODE_ONE_SHOT, kAllOnes, 0, true, true, nullptr}),
    [](const testing::TestParamInfo<SensorCase>& p) { return p.param.name; });

TEST_F(ModelTest, AudioDeliversBuffersOnItsIntervalUntilDisabled) {
  runtime.SetAudioWaveform([](uint64_t, uint32_t, std::vector<int16_t>& samples) {
    std::fill(samples.begin(), samples.end(), int16_t{3});
  });
  EXPECT_EQ(app.Ask<uint8_t>(sample::kAudio, Pack(uint8_t{1})), uint8_t{1});
  EXPECT_EQ(app.Last<uint8_t>(sample::kSamplingChange), uint8_t{1});
  // The nanoapp asks for 2-second buffers, so 4 seconds bring two, each with 2 * 16000 = 32000
  // samples.
  runtime.AdvanceBy(4 * kSecond);
  std::vector<mosa::HostMessage> buffers = app.Reports(sample::kAudioData);
  ASSERT_EQ(buffers.size(), 2u);
  // Last would give just the newest report, so both records are copied out here.
  sample::AudioReport first, second;
  std::memcpy(&first, buffers[0].bytes.data(), sizeof first);
  std::memcpy(&second, buffers[1].bytes.data(), sizeof second);
  EXPECT_EQ(first.timestamp, t0);  // the start of the buffer, delivered at its end
  EXPECT_EQ(second.timestamp, t0 + 2 * kSecond);
  EXPECT_EQ(first.count, 32000u);
  EXPECT_EQ(first.rate, 16000u);
  EXPECT_EQ(first.sum, 3 * 32000);

  EXPECT_EQ(app.Ask<uint8_t>(sample::kAudio, Pack(uint8_t{0})), uint8_t{1});
  EXPECT_EQ(app.Last<uint8_t>(sample::kSamplingChange), uint8_t{0});
  runtime.AdvanceBy(10 * kSecond);
  EXPECT_EQ(app.Reports(sample::kAudioData).size(), 2u);
}

TEST_F(ModelTest, AudioRefusesBuffersOutsideTheSourceRangeAndFailures) {
  // The nanoapp accepts this source for its 16 kHz rate but asks for 2-second buffers, below the
  // range of 3 to 10 seconds.
  runtime.SetAudioSources({mosa::AudioSourceSpec{"slow", 16000, 3 * kSecond, 10 * kSecond}});
  EXPECT_EQ(app.Ask<uint8_t>(sample::kAudio, Pack(uint8_t{1})), uint8_t{0});
  runtime.SetAudioSources({mosa::AudioSourceSpec{"mic"}});
  runtime.FailAudioConfigure(true);
  EXPECT_EQ(app.Ask<uint8_t>(sample::kAudio, Pack(uint8_t{1})), uint8_t{0});
  // Long enough for two buffers, had either request taken effect.
  runtime.AdvanceBy(4 * kSecond);
  EXPECT_TRUE(app.Reports(sample::kAudioData).empty());
}

// Stands apart from ModelTest because that fixture loads the variant that has the audio
// permission.
TEST(Audio, NeedsTheAudioPermission) {
  mosa::Runtime runtime;
  Client app(runtime, LoadOrFail(runtime, SAMPLE_NO_AUDIO_SO));
  EXPECT_EQ(app.Ask<uint8_t>(sample::kAudio, Pack(uint8_t{1})), uint8_t{0});
  EXPECT_FALSE(runtime.AudioEnabled(app.id(), 0));
}

TEST_F(ModelTest, InjectedShortAudioBufferKeepsItsSamples) {
  // The buffer arrives without audio being enabled or the clock moving, and the sum 5 - 2 + 7 = 10
  // shows that the sign of the samples survives.
  runtime.InjectAudio(app.id(), 0, 123, {5, -2, 7});
  auto report = app.Last<sample::AudioReport>(sample::kAudioData);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->timestamp, 123u);
  EXPECT_EQ(report->count, 3u);
  EXPECT_EQ(report->sum, 10);
}

TEST_F(ModelTest, HostStateTimeOffsetAndDebugDump) {
  runtime.SetHostAwake(false);
  EXPECT_EQ(app.Last<uint8_t>(sample::kHostState), uint8_t{0});
  // A negative offset checks that the value stays signed on its way through the report.
  runtime.SetHostTimeOffset(-5'000);
  auto time = app.Ask<sample::TimeReport>(sample::kTimeOffset);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->time, t0);
  EXPECT_EQ(time->host_offset, -5'000);
  EXPECT_EQ(time->awake, 0);
  runtime.SetHostAwake(true);
  EXPECT_EQ(app.Last<uint8_t>(sample::kHostState), uint8_t{1});

  // The nanoapp numbers its dumps, so the text below proves that the second dump replaced the
  // first instead of being appended to it.
  runtime.TriggerDebugDump();
  runtime.TriggerDebugDump();
  EXPECT_EQ(runtime.DebugDump(app.id()), "sample dump 2\n");
}

}  // namespace
