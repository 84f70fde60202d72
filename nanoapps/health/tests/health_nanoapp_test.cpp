// The health nanoapp loaded from its shared object: sleep-feature epochs through Glimmet, host
// requests, the debug dump, loading and reloading.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "nanoapp_fixture.h"

namespace health_test {
namespace {

// ---- Sleep features ----------------------------------------------------------------------------

class SleepEpochTest : public HealthNanoappTest {
 protected:
  // The base class must be set up first. The light profile records each value it hands out, so
  // light_ is the reference that the reported mean and maximum are checked against.
  void SetUp() override {
    HealthNanoappTest::SetUp();
    runtime_.SetLightProfile([this](uint64_t t) {
      // Runs from 1.0 to 49.0 in steps of 0.5, exact in a float; at 100 s, 100 % 97 = 3 gives 2.5.
      // As 97 is prime, samples 20 s apart differ and a lost one changes the mean.
      const float lux = static_cast<float>((t / kSecond) % 97) * 0.5f + 1.0f;
      light_.push_back(lux);
      return lux;
    });
    runtime_.SetThreeAxisProfile([](uint64_t) { return std::array<float, 3>{1.0f, 2.0f, 9.0f}; });
  }
  // Runs until `count` more light samples were taken.
  void RunLightSamples(size_t count) {
    const size_t target = light_.size() + count;
    // The guard ends the loop when the light sensor is off and light_ no longer grows. One-second
    // steps are far shorter than the 20 s between samples, so the count can be hit exactly.
    for (int guard = 0; light_.size() < target && guard < 10000; ++guard) {
      runtime_.AdvanceBy(kSecond);
    }
    ASSERT_EQ(light_.size(), target);
  }
  std::vector<float> light_;
};

TEST_F(SleepEpochTest, EnablingArmsTheSensorsAndSendsAnEpochPerEighteenLightSamples) {
  Load();
  Send("sleep_on");
  EXPECT_TRUE(Logged("[HEALTH] Enabled sleep detection"));
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_INSTANT_MOTION), MOSA_SENSOR_MODE_ONE_SHOT);
  const mosa::SensorConfiguration light = runtime_.SensorRequest(health_, MOSA_SENSOR_TYPE_LIGHT);
  EXPECT_EQ(light.mode, MOSA_SENSOR_MODE_CONTINUOUS);
  EXPECT_EQ(light.interval, 20 * kSecond);
  EXPECT_EQ(light.latency, 20 * kSecond);
  const mosa::SensorConfiguration accel = runtime_.SensorRequest(health_, MOSA_SENSOR_TYPE_ACCELEROMETER);
  EXPECT_EQ(accel.mode, MOSA_SENSOR_MODE_CONTINUOUS);
  EXPECT_EQ(accel.interval, 20 * kMs);
  // One batch spans 3200 / 20 = 160 sample intervals. The 4 s steps in these tests are chosen to
  // be longer than the 3.2 s it takes to arrive.
  EXPECT_EQ(accel.latency, 3200 * kMs);

  // The first accelerometer batch reports at once, with the light values not yet computed.
  runtime_.AdvanceBy(4 * kSecond);
  std::vector<Fields> reports = FeatureReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Num(reports[0], "light_mean"), 0.0);
  EXPECT_EQ(Num(reports[0], "light_max"), 0.0);
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_ACCELEROMETER), MOSA_SENSOR_MODE_DONE) << "one batch per epoch";
  // The reported axes are those of the unit vector: the norm is the root of 86, about 9.27, which
  // gives roughly 0.108, 0.216 and 0.970.
  const double norm = std::sqrt(1.0 + 4.0 + 81.0);
  EXPECT_NEAR(Num(reports[0], "accel_x"), 1.0 / norm, 1e-6);
  EXPECT_NEAR(Num(reports[0], "accel_y"), 2.0 / norm, 1e-6);
  EXPECT_NEAR(Num(reports[0], "accel_z"), 9.0 / norm, 1e-6);
  // The first epoch has no predecessor, so its change is measured from the direction (0, 0, 1),
  // about 0.243 here.
  EXPECT_NEAR(Num(reports[0], "accel_change"),
              std::sqrt(std::pow(1 / norm, 2) + std::pow(2 / norm, 2) + std::pow(9 / norm - 1, 2)), 1e-6);
  EXPECT_EQ(reports[0].count("audio_distance"), 0u) << "no audio asked for";
  EXPECT_EQ(reports[0].count("reserved_10"), 0u);

  // Motion between epochs: instant motion and stationary take turns.
  light_.clear();
  // Three rounds give the motion_count of 3 expected below; the stationary events in between do
  // not add to it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runtime_.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION), 1u);
    runtime_.RunUntilIdle();
    EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_STATIONARY), MOSA_SENSOR_MODE_ONE_SHOT);
    EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_INSTANT_MOTION), MOSA_SENSOR_MODE_DONE);
    EXPECT_EQ(runtime_.TriggerOneShot(MOSA_SENSOR_TYPE_STATIONARY), 1u);
    runtime_.RunUntilIdle();
    EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_INSTANT_MOTION), MOSA_SENSOR_MODE_ONE_SHOT);
  }

  // One sample short of an epoch: no report may go out and the accelerometer must stay off.
  RunLightSamples(17);
  EXPECT_TRUE(FeatureReports().empty());
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_ACCELEROMETER), MOSA_SENSOR_MODE_DONE);
  RunLightSamples(1);
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_ACCELEROMETER), MOSA_SENSOR_MODE_CONTINUOUS)
      << "the 18th sample asks for the accelerometer";
  runtime_.AdvanceBy(4 * kSecond);
  reports = FeatureReports();
  ASSERT_EQ(reports.size(), 1u);
  float sum = 0.0f, max = 0.0f;
  // light_ was emptied after the first report, so it now holds exactly the 18 samples of this
  // epoch.
  for (float lux : light_) {
    sum += lux;
    max = std::max(max, lux);
  }
  EXPECT_FLOAT_EQ(static_cast<float>(Num(reports[0], "light_mean")), sum / 18.0f);
  EXPECT_EQ(static_cast<float>(Num(reports[0], "light_max")), max);
  EXPECT_EQ(Num(reports[0], "motion_count"), 3.0);
  // The acceleration profile is constant, so from the second epoch on the direction does not
  // change.
  EXPECT_EQ(Num(reports[0], "accel_change"), 0.0) << "same direction as the last epoch";
  const double stamp = Num(reports[0], "timestamp_ms");
  // The report was made during the last 4 s step, so its stamp must lie between the start of that
  // step and now.
  EXPECT_GE(stamp, static_cast<double>((runtime_.Now() - 4 * kSecond) / kMs));
  EXPECT_LE(stamp, static_cast<double>(runtime_.Now() / kMs)) << "runtime milliseconds";
}

TEST_F(SleepEpochTest, AudioDistanceOfTwoConsecutiveCapturesAgreesWithNumpy) {
  std::map<uint64_t, std::vector<int16_t>> captured;
  // The first source has the right rate but its shortest buffer of 5 s is longer than the 2 s
  // wanted, so the choice must fall on index 1.
  runtime_.SetAudioSources({{"wide", 16000, 5 * kSecond, 10 * kSecond},  // too long a minimum
                            {"mic", 16000, 20 * kMs, 10 * kSecond}});
  runtime_.SetAudioWaveform([&](uint64_t start, uint32_t, std::vector<int16_t>& samples) {
    // The first argument follows the start second, so two captures differ and their distance is
    // not trivially zero.
    samples = TestTone(static_cast<uint32_t>(start / kSecond % 1000 + 1), samples.size());
    captured[start] = samples;
  });
  Load();
  Send("audio_on");
  EXPECT_TRUE(Logged("[HEALTH] Found suitable audio source at 1"));
  Send("sleep_on");
  runtime_.AdvanceBy(10 * kSecond);  // accelerometer batch, then two 2 s buffers
  EXPECT_TRUE(Logged("[HEALTH] Requested audio from handle 1, is_sleep_audio_requested_: 1"));
  const std::vector<Fields> reports = FeatureReports();
  // The report waits for the audio: 3.2 s of accelerometer and two buffers of 2 s make 7.2 s,
  // within the 10 s step.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(runtime_.AudioEnabled(health_, 1)) << "released after the distance";
  ASSERT_EQ(captured.size(), 2u);
  std::vector<std::vector<int16_t>> buffers;
  // The map is ordered by start time, so the buffers reach the reference in the order they were
  // captured.
  for (const auto& [start, samples] : captured) {
    buffers.push_back(samples);
  }
  const BandOracle oracle = OracleBands(buffers);
  ASSERT_EQ(oracle.distances.size(), 1u);
  // The tolerance has a fixed and a relative part: a distance of 100 may be off by 0.002 + 0.001.
  EXPECT_NEAR(Num(reports[0], "audio_distance"), oracle.distances[0], 2e-3 + 1e-5 * oracle.distances[0]);
}

TEST_F(SleepEpochTest, WithoutASuitableSourceEveryEpochGoesOutWithoutAudio) {
  // Differs from the usable source of the other tests in its rate, 48000 instead of 16000, so the
  // rate alone rules it out.
  runtime_.SetAudioSources({{"slow", 48000, 20 * kMs, 10 * kSecond}});
  Load();
  Send("audio_on");
  EXPECT_TRUE(Logged("[HEALTH] Found no suitable audio source"));
  Send("sleep_on");
  runtime_.AdvanceBy(4 * kSecond);
  const std::vector<Fields> reports = FeatureReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].count("audio_distance"), 0u);
}

TEST_F(SleepEpochTest, DisablingTurnsEverythingOff) {
  runtime_.SetAudioSources({{"mic", 16000, 20 * kMs, 10 * kSecond}});
  Load();
  Send("audio_on");
  Send("sleep_on");
  // The second request must change nothing and only be logged.
  Send("sleep_on");
  EXPECT_TRUE(Logged("[HEALTH] Sleep detection already enabled"));
  RunLightSamples(2);
  // After a light sample the sensor is off and a timer waits to arm it again. Disabling has to
  // cancel that timer too, not just the sensors.
  EXPECT_EQ(runtime_.ActiveTimers(health_), 1u);
  Send("sleep_off");
  for (uint8_t type : {MOSA_SENSOR_TYPE_LIGHT, MOSA_SENSOR_TYPE_ACCELEROMETER,
                       MOSA_SENSOR_TYPE_INSTANT_MOTION, MOSA_SENSOR_TYPE_STATIONARY}) {
    EXPECT_EQ(Mode(type), MOSA_SENSOR_MODE_DONE) << static_cast<int>(type);
  }
  EXPECT_EQ(runtime_.ActiveTimers(health_), 0u);
  EXPECT_FALSE(runtime_.AudioEnabled(health_, 0));
  EXPECT_TRUE(Logged("[HEALTH] disable audio"));
  // Clears what was sent while detection was on, so that a report found after the wait must be a
  // new one.
  runtime_.TakeHostMessages();
  const size_t samples = light_.size();
  // Ten light intervals of 20 s: a sensor or timer left on would have added samples by then.
  runtime_.AdvanceBy(200 * kSecond);
  EXPECT_EQ(light_.size(), samples);
  EXPECT_TRUE(FeatureReports().empty());
  Send("sleep_off");
  EXPECT_TRUE(Logged("[HEALTH] Sleep detection already disabled"));
}

TEST_F(SleepEpochTest, SensorFailuresAreLoggedAndSleepDetectionStaysOn) {
  // Two different steps fail: the light sensor is found but can't be configured, and instant
  // motion isn't even found. Each has its own pair of log lines.
  runtime_.FailSensorConfigure(MOSA_SENSOR_TYPE_LIGHT, true);
  runtime_.FailSensorFind(MOSA_SENSOR_TYPE_INSTANT_MOTION, true);
  Load();
  Send("sleep_on");
  EXPECT_TRUE(Logged("[HEALTH] Failed at mosaSensorConfigure()"));
  EXPECT_TRUE(Logged("[HEALTH] failed to subscribe to RequestLight events"));
  EXPECT_TRUE(Logged("[HEALTH] Failed at mosaSensorFindDefault()"));
  EXPECT_TRUE(Logged("[HEALTH] failed to subscribe to any_motion events"));
  runtime_.AdvanceBy(4 * kSecond);
  // The first epoch needs neither light samples nor motion, so it is not held up by the two
  // failures.
  EXPECT_EQ(FeatureReports().size(), 1u) << "the accelerometer epoch still runs";
}

// Events the nanoapp must drop or ignore, injected directly.
TEST_F(SleepEpochTest, StrayAndEarlyEventsAreDroppedOrCounted) {
  Load();
  // Before sleep detection: light is dropped, instant motion counts and arms stationary.
  runtime_.Inject(health_, 0, MOSA_EVENT_SENSOR_LIGHT_DATA,
                  mosa::Runtime::FloatBatch(1, runtime_.Now(), 0, {5.0f}));
  runtime_.Inject(health_, 0, MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA,
                  mosa::Runtime::FloatBatch(1, runtime_.Now(), 0, {0.0f}));
  runtime_.RunUntilIdle();
  EXPECT_TRUE(Logged("[HEALTH] failed to process sensor data when sleep is not enabled."));
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_STATIONARY), MOSA_SENSOR_MODE_ONE_SHOT);

  Send("sleep_on");
  // A light batch without readings neither turns the sensor off nor starts a timer.
  runtime_.Inject(health_, 0, MOSA_EVENT_SENSOR_LIGHT_DATA,
                  mosa::Runtime::FloatBatch(1, runtime_.Now(), 0, {}));
  // A timer event whose cookie is not the light timer's is ignored.
  runtime_.Inject(health_, 0, MOSA_EVENT_TIMER, Bytes(8, 0x5A));
  runtime_.RunUntilIdle();
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_LIGHT), MOSA_SENSOR_MODE_CONTINUOUS);
  EXPECT_EQ(runtime_.ActiveTimers(health_), 0u);

  runtime_.AdvanceBy(4 * kSecond);
  const std::vector<Fields> reports = FeatureReports();
  ASSERT_EQ(reports.size(), 1u);
  // The motion event injected before sleep_on would make this 1 if the count were carried over.
  EXPECT_EQ(Num(reports[0], "motion_count"), 0.0) << "enabling resets the counts";
  EXPECT_TRUE(runtime_.Errors().empty());
}

// A light batch that was queued before the sensor went off restarts the re-arm timer; disabling
// leaves no timer running.
TEST_F(SleepEpochTest, ALateLightBatchRestartsTheReArmTimer) {
  Load();
  Send("sleep_on");
  const uint32_t light = runtime_.SensorHandle(MOSA_SENSOR_TYPE_LIGHT);
  for (int batch = 0; batch < 2; ++batch) {
    runtime_.Inject(health_, 0, MOSA_EVENT_SENSOR_LIGHT_DATA,
                    mosa::Runtime::FloatBatch(light, runtime_.Now(), 0, {5.0f}));
  }
  // Two batches but one timer: the restart replaces the pending timer. A second one would outlive
  // sleep_off, which the last check would show.
  EXPECT_EQ(runtime_.ActiveTimers(health_), 1u);
  Send("sleep_off");
  EXPECT_EQ(runtime_.ActiveTimers(health_), 0u);
}

TEST_F(SleepEpochTest, EighteenthSampleWhileTheAccelerometerIsOnKeepsItsRequest) {
  Load();
  Send("sleep_on");  // asks for the accelerometer at once
  const uint32_t accel = runtime_.SensorHandle(MOSA_SENSOR_TYPE_ACCELEROMETER);
  auto accel_configurations = [&] {
    size_t n = 0;
    for (const mosa::SensorConfiguration& c : runtime_.SensorConfigurations()) {
      // Counts each configuration call this nanoapp made for the accelerometer, whatever its mode,
      // so an unchanged number proves that no second request was sent.
      n += c.instance_id == health_ && c.handle == accel;
    }
    return n;
  };
  const size_t before = accel_configurations();
  // No time passes in this loop, so the accelerometer requested by sleep_on has not delivered its
  // batch when the 18th sample asks for it again.
  for (int i = 0; i < 19; ++i) {
    runtime_.Inject(health_, 0, MOSA_EVENT_SENSOR_LIGHT_DATA,
                    mosa::Runtime::FloatBatch(1, runtime_.Now(), 0, {static_cast<float>(i)}));
    runtime_.RunUntilIdle();
  }
  EXPECT_TRUE(Logged("[HEALTH] requestAccel already exists"));
  EXPECT_EQ(accel_configurations(), before);
  EXPECT_EQ(Mode(MOSA_SENSOR_TYPE_ACCELEROMETER), MOSA_SENSOR_MODE_CONTINUOUS);

  runtime_.AdvanceBy(4 * kSecond);
  const std::vector<Fields> reports = FeatureReports();
  ASSERT_EQ(reports.size(), 1u);
  // 0 + 1 + ... + 17 = 153, and 153 / 18 = 8.5. Had the 19th sample, 18, slipped in, the maximum
  // would show it as well.
  EXPECT_EQ(Num(reports[0], "light_mean"), 8.5) << "samples 0 to 17; the 19th starts a new set";
  EXPECT_EQ(Num(reports[0], "light_max"), 17.0);
}

TEST_F(SleepEpochTest, FailedFragmentAllocationDropsTheEpochAndKeepsTheMessageId) {
  Load();
  // The first allocation is the single fragment of the first epoch. That epoch is lost, not sent
  // later.
  runtime_.FailAllocation(1);
  Send("sleep_on");
  runtime_.AdvanceBy(4 * kSecond);
  EXPECT_TRUE(Logged("[Glimmet] Cannot allocate fragment!"));
  EXPECT_TRUE(Take(0x401).empty());
  // Light sampling is unaffected by the failed send, so 18 more samples lead to the next epoch.
  RunLightSamples(18);
  runtime_.AdvanceBy(4 * kSecond);
  const std::vector<mosa::HostMessage> fragments = Take(0x401);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].bytes[0], 0x01) << "message id 0 again, last fragment";
  EXPECT_EQ(runtime_.Heap(health_).live_blocks, 0u);
}

// ---- Host requests and the debug dump ----------------------------------------------------------

TEST_F(HealthNanoappTest, BadRequestsAreLoggedAndOnlyDecodedOnesRecorded) {
  Load();
  runtime_.SetHostTimeOffset(-5000);
  // The message type is checked before the body, so even a well-formed request is not recorded
  // under type 2.
  runtime_.SendHostMessage(health_, kBrevix, 2, Request("sleep_on"));
  // 0x0A opens length-delimited field 1 and 0x05 announces five bytes, but only one follows.
  runtime_.SendHostMessage(health_, kBrevix, 1, Bytes{0x0A, 0x05, 0x01});  // truncated
  // Decodes without error but carries no known request, so it is both logged as unknown and
  // recorded, with request_type 0.
  runtime_.SendHostMessage(health_, kBrevix, 1, Request("empty"));
  runtime_.SendHostMessage(health_, kBrevix, 1, Request("audio_off"));
  runtime_.RunUntilIdle();
  EXPECT_TRUE(Logged("[HEALTH] Unknown message type from host"));
  EXPECT_TRUE(Logged("[HEALTH] Failed to decode request msg."));
  EXPECT_TRUE(Logged("[HEALTH] Unknown request type"));
  EXPECT_TRUE(Logged("[HEALTH] audio already disabled"));

  runtime_.Inject(health_, 0, MOSA_EVENT_DEBUG_DUMP);  // health never subscribes itself
  runtime_.RunUntilIdle();
  const std::string dump = runtime_.DebugDump(health_);
  // Read after the requests were handled, yet equal to their recorded times, as the clock is not
  // advanced in this test.
  const std::string now = std::to_string(runtime_.Now());
  const std::string expected =
      "  Recent Nanoapp Request Records\n"
      "  request_type: 0 mosa_time: " +
      now +
      " host_time_offset: -5000\n"
      "  request_type: 4 mosa_time: " +
      now +
      " host_time_offset: -5000\n"
      "\n"
      "  Recent Sound Episodes Messages\n"
      "\n"
      "  Recent Episode Detection Record\n";
  // The whole text is compared, so the headings of the two empty sections and the order of the
  // records count as well.
  EXPECT_EQ(dump, expected);
}

TEST_F(HealthNanoappTest, LoadsUnloadsAndReloadsWithFreshState) {
  Load();
  EXPECT_TRUE(Logged("[HEALTH] App start"));
  // Leaves sensors on at the time of unloading, so that the empty released list below means
  // something.
  Send("sleep_on");
  runtime_.AdvanceBy(4 * kSecond);
  // This report used message id 0. If the counter survived the reload, the next fragment would
  // carry id 1.
  ASSERT_EQ(Take(0x401).size(), 1u);
  const mosa::UnloadReport report = runtime_.Unload(health_);
  EXPECT_TRUE(report.ok) << report.leaked_blocks << " blocks left";
  EXPECT_TRUE(report.released.empty()) << "end turned every sensor and timer off";
  Load();
  Send("sleep_on");
  runtime_.AdvanceBy(4 * kSecond);
  const std::vector<mosa::HostMessage> fragments = Take(0x401);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].bytes[0] >> 4, 0) << "a fresh load starts the message ids again";
}

}  // namespace
}  // namespace health_test
