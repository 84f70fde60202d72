// Stillness detector: windows, score bands, the state machine and its configuration.

#include "motion_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "detector_fixture.h"
#include "trace.h"

namespace tamsin {
namespace {

using tamsin_test::kMs;
using tamsin_test::kSecond;

struct Change {
  uint64_t time_ns;
  int32_t old_state;
  int32_t new_state;
  bool operator==(const Change&) const = default;
};

void PrintTo(const Change& c, std::ostream* os) {
  *os << "{" << c.time_ns << ", " << c.old_state << " -> " << c.new_state << "}";
}

class RecordingMotionListener : public MotionDetectorListener {
 public:
  void OnMotionStateChange(uint32_t client, uint64_t time_ns, int32_t old_state, int32_t new_state) override {
    clients.push_back(client);
    changes.push_back({time_ns, old_state, new_state});
  }
  std::vector<uint32_t> clients;
  std::vector<Change> changes;
};

MotionDetectorConfig Config(float still_confidence, float var, float delta, uint64_t still_time_ns = 50 * kMs,
                            uint32_t width_ns = 25 * kMs) {
  return {still_time_ns, width_ns, 0.9f, still_confidence, var, delta};
}

class MotionDetectorTest : public tamsin_test::DetectorFixture {
 protected:
  void Start(const MotionDetectorConfig& config, uint32_t client = 7) {
    detector_.Configure(client, config, &listener_);
  }
  // Feeds readings every 20 ms from `t_ns`, all equal to `value` on each axis.
  uint64_t FeedStill(uint64_t t_ns, int count, float value = 9.75f) {
    for (int i = 0; i < count; ++i, t_ns += 20 * kMs) {
      detector_.ProcessSample(t_ns, 0.0f, 0.0f, value);
    }
    return t_ns;
  }
  // One three-reading window whose unbiased variance is deltas[axis]^2 on each axis exactly.
  uint64_t FeedWindow(uint64_t t_ns, const float deltas[3]) {
    const float sign[3] = {0.0f, 1.0f, -1.0f};
    for (int i = 0; i < 3; ++i, t_ns += 20 * kMs) {
      detector_.ProcessSample(t_ns, 1.0f + sign[i] * deltas[0], 2.0f + sign[i] * deltas[1],
                              9.75f + sign[i] * deltas[2]);
    }
    return t_ns;
  }

  MotionDetector detector_;
  RecordingMotionListener listener_;
};

TEST_F(MotionDetectorTest, PlatformDefaultWindowsHoldThreeReadingsAt20Ms) {
  Start(kPlatformDefaultConfig, 42);
  const uint64_t t0 = 5 * kSecond;
  FeedStill(t0, 6);
  // First window: readings 0, 20, 40 ms; the second: 60, 80, 100 ms (the boundary at 65 ms
  // passes at 80 ms, when the window holds only two readings).
  const std::vector<Change> expected = {{t0 + 40 * kMs, kMotionMoving, kMotionPending},
                                        {t0 + 100 * kMs, kMotionPending, kMotionStationary}};
  EXPECT_EQ(listener_.changes, expected);
  EXPECT_EQ(listener_.clients, (std::vector<uint32_t>{42, 42}));
}

TEST_F(MotionDetectorTest, DefaultPresetWindowsHoldFiftyReadings) {
  MotionDetectorConfig preset{};
  ASSERT_TRUE(ApplyPreset(1, &preset));
  Start(preset);
  const uint64_t t0 = 10 * kSecond;
  FeedStill(t0, 200);
  // Pending at the third reading; later windows close 1 s after the previous closing reading
  // (50 readings each); still for 3 s is reached at the window closing at 3040 ms.
  const std::vector<Change> expected = {{t0 + 40 * kMs, kMotionMoving, kMotionPending},
                                        {t0 + 3040 * kMs, kMotionPending, kMotionStationary}};
  EXPECT_EQ(listener_.changes, expected);
}

struct ScoreCase {
  const char* name;
  MotionDetectorConfig config;
  float deltas[3];  // per-axis standard deviation of the window: variance = delta^2
  bool enters_pending;
};
void PrintTo(const ScoreCase& c, std::ostream* os) {
  *os << c.name;
}

class MotionScoreTest : public MotionDetectorTest, public ::testing::WithParamInterface<ScoreCase> {};

TEST_P(MotionScoreTest, FirstWindowScoreAgainstStillThreshold) {
  const ScoreCase& c = GetParam();
  Start(c.config);
  FeedWindow(kSecond, c.deltas);
  const std::vector<Change> pending = {{kSecond + 40 * kMs, kMotionMoving, kMotionPending}};
  EXPECT_EQ(listener_.changes, c.enters_pending ? pending : std::vector<Change>{});
}

// v = 0.5 and d = 0.5 give k = 1: one axis at variance 0.25 scores exactly 0.75.
INSTANTIATE_TEST_SUITE_P(
    Bands, MotionScoreTest,
    ::testing::Values(
        ScoreCase{"AllBelowBandScoreOne", Config(1.0f, 0.5f, 0.1f), {0.5f, 0.25f, 0.5f}, true},
        ScoreCase{"OneAboveBandScoresZero", Config(0.0001f, 0.5f, 0.1f), {0.0f, 0.0f, 1.0f}, false},
        ScoreCase{"SoftBandAtThreshold", Config(0.75f, 0.5f, 0.5f), {0.5f, 0.0f, 0.0f}, true},
        ScoreCase{"SoftBandBelowThreshold", Config(0.7501f, 0.5f, 0.5f), {0.5f, 0.0f, 0.0f}, false},
        ScoreCase{"SoftBandProductOfAxes", Config(0.5625f, 0.5f, 0.5f), {0.5f, 0.5f, 0.0f}, true},
        ScoreCase{"SoftBandProductBelow", Config(0.5626f, 0.5f, 0.5f), {0.5f, 0.5f, 0.0f}, false},
        // A delta above the threshold is cut to it: only a variance of 0 scores 1.
        ScoreCase{"DeltaCutToThresholdZeroVariance", Config(1.0f, 0.5f, 0.9f), {0, 0, 0}, true},
        ScoreCase{"DeltaCutToThresholdSmallVariance", Config(1.0f, 0.5f, 0.9f), {0.125f, 0.0f, 0.0f}, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(MotionDetectorTest, InstantMotionReturnsToMovingFromPendingAndStationary) {
  Start(kPlatformDefaultConfig);
  detector_.OnInstantMotion();  // moving stays moving, silently
  EXPECT_TRUE(listener_.changes.empty());

  uint64_t t = FeedStill(kSecond, 3);
  ASSERT_EQ(detector_.state(), kMotionPending);
  detector_.OnInstantMotion();
  t = FeedStill(t, 6);
  ASSERT_EQ(detector_.state(), kMotionStationary);
  detector_.OnInstantMotion();

  const uint64_t last = t - 20 * kMs;
  ASSERT_EQ(listener_.changes.size(), 5u);
  EXPECT_EQ(listener_.changes[1], (Change{kSecond + 40 * kMs, kMotionPending, kMotionMoving}));
  EXPECT_EQ(listener_.changes[4], (Change{last, kMotionStationary, kMotionMoving}));
}

TEST_F(MotionDetectorTest, MovingWindowLeavesStationary) {
  Start(kPlatformDefaultConfig);
  uint64_t t = FeedStill(kSecond, 6);
  ASSERT_EQ(detector_.state(), kMotionStationary);
  const float shake[3] = {0.0f, 2.0f, 0.0f};  // variance 4 > v + d
  FeedWindow(t, shake);
  EXPECT_EQ(listener_.changes.back(), (Change{t + 40 * kMs, kMotionStationary, kMotionMoving}));
}

TEST_F(MotionDetectorTest, HugeStillTimeNeverWrapsIntoStationary) {
  Start(Config(0.98f, 0.5f, 0.1f, std::numeric_limits<uint64_t>::max() - 1000));
  FeedStill(10 * kSecond, 500);
  ASSERT_EQ(listener_.changes.size(), 1u);
  EXPECT_EQ(detector_.state(), kMotionPending);
}

// Readings that are not numbers, and a window whose variance overflows to one, tell nothing: the
// state and the start of the still time stay as they were, on a still device and on a moving one.
struct NotANumberCase {
  const char* name;
  int still_readings;  // before the readings that tell nothing; 0: the device shakes instead
  std::vector<Change> expected;
};
void PrintTo(const NotANumberCase& c, std::ostream* os) {
  *os << c.name;
}

class MotionNotANumberTest : public MotionDetectorTest,
                             public ::testing::WithParamInterface<NotANumberCase> {};

TEST_P(MotionNotANumberTest, LeavesTheDecisionAsItWas) {
  const NotANumberCase& c = GetParam();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Start(kPlatformDefaultConfig);
  const float shake[3] = {0.0f, 2.0f, 0.0f};  // variance 4 > v + d
  uint64_t t = kSecond;
  if (c.still_readings > 0) {
    t = FeedStill(t, c.still_readings);
  } else {
    for (int i = 0; i < 4; ++i) t = FeedWindow(t, shake);
  }
  // 30 readings with an axis that is not a number, some infinite, then a window that overflows.
  for (int i = 0; i < 30; ++i, t += 20 * kMs) {
    detector_.ProcessSample(t, i % 3 == 0 ? nan : 0.0f, i % 3 == 1 ? -inf : 0.0f, i % 3 == 2 ? nan : 9.75f);
  }
  // Finite, but the sums overflow and the variance comes out infinity minus infinity.
  for (float z : {0.0f, 2e19f, 2e19f}) {
    detector_.ProcessSample(t, 0.0f, 0.0f, z);
    t += 20 * kMs;
  }
  if (c.still_readings > 0) {
    FeedStill(t, 6);
  } else {
    for (int i = 0; i < 4; ++i) t = FeedWindow(t, shake);
  }
  EXPECT_EQ(listener_.changes, c.expected);
}

// Still readings every 20 ms from 1 s: pending at the third (1040 ms), stationary at the sixth
// (1100 ms) without the readings between.
INSTANTIATE_TEST_SUITE_P(
    Devices, MotionNotANumberTest,
    ::testing::Values(NotANumberCase{"Stationary",
                                     6,
                                     {{kSecond + 40 * kMs, kMotionMoving, kMotionPending},
                                      {kSecond + 100 * kMs, kMotionPending, kMotionStationary}}},
                      // Pending since 1040 ms: the first still window after the gap (1760 ms) has been still
                      // long enough.
                      NotANumberCase{"Pending",
                                     3,
                                     {{kSecond + 40 * kMs, kMotionMoving, kMotionPending},
                                      {kSecond + 760 * kMs, kMotionPending, kMotionStationary}}},
                      NotANumberCase{"Moving", 0, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(MotionDetectorTest, ConfigureRestartsMovingWithFirstWindowAtThirdReading) {
  Start(kPlatformDefaultConfig);
  uint64_t t = FeedStill(kSecond, 6);
  ASSERT_EQ(detector_.state(), kMotionStationary);
  const size_t before = listener_.changes.size();
  Start(kPlatformDefaultConfig, 9);
  EXPECT_EQ(detector_.state(), kMotionMoving);
  EXPECT_EQ(listener_.changes.size(), before);  // no notification for the reset
  FeedStill(t, 3);
  ASSERT_EQ(listener_.changes.size(), before + 1);
  EXPECT_EQ(listener_.changes.back(), (Change{t + 40 * kMs, kMotionMoving, kMotionPending}));
  EXPECT_EQ(listener_.clients.back(), 9u);
}

TEST_F(MotionDetectorTest, BatchReadingTimesAreRunningSumsOfDeltas) {
  Start(kPlatformDefaultConfig);
  std::vector<tamsin_test::Reading> readings;
  for (int i = 0; i < 6; ++i) {
    readings.push_back({7 * kSecond + static_cast<uint64_t>(i) * 20 * kMs, 0.0f, 0.0f, 9.8f});
  }
  detector_.ProcessBatch(tamsin_test::Batch(readings).data());
  const std::vector<Change> expected = {{7 * kSecond + 40 * kMs, kMotionMoving, kMotionPending},
                                        {7 * kSecond + 100 * kMs, kMotionPending, kMotionStationary}};
  EXPECT_EQ(listener_.changes, expected);
}

TEST_F(MotionDetectorTest, PresetsAndValidation) {
  MotionDetectorConfig out{};
  ASSERT_TRUE(ApplyPreset(1, &out));
  EXPECT_EQ(out.still_time_threshold_ns, 3'000'000'000u);
  EXPECT_EQ(out.window_width_ns, 1'000'000'000u);
  EXPECT_FLOAT_EQ(out.motion_confidence_threshold, 0.4f);
  EXPECT_FLOAT_EQ(out.still_confidence_threshold, 0.98f);
  EXPECT_FLOAT_EQ(out.var_threshold, 0.0125f);
  EXPECT_FLOAT_EQ(out.var_threshold_delta, 0.0125f);
  ASSERT_TRUE(ApplyPreset(2, &out));
  EXPECT_EQ(out.still_time_threshold_ns, 50'000'000u);
  EXPECT_EQ(out.window_width_ns, 25'000'000u);
  EXPECT_FLOAT_EQ(out.motion_confidence_threshold, 0.9f);
  EXPECT_FLOAT_EQ(out.var_threshold, 0.5f);
  EXPECT_FLOAT_EQ(out.var_threshold_delta, 0.1f);
  EXPECT_EQ(std::memcmp(&out, &kPlatformDefaultConfig, sizeof(out)), 0);
  for (uint32_t unknown : {0u, 3u, 255u}) {
    MotionDetectorConfig untouched = Config(0.1f, 0.2f, 0.3f);
    EXPECT_FALSE(ApplyPreset(unknown, &untouched));
    EXPECT_FLOAT_EQ(untouched.var_threshold, 0.2f);
    EXPECT_TRUE(HasLog("[Tamsin] Applying preset configuration, Unknown. Fallback to platform default"));
  }

  const MotionDetectorConfig valid = {1, 1, 0.0f, 0.0f, 0.01f, 0.0f};
  MotionDetectorConfig copy{};
  EXPECT_TRUE(ValidateConfig(valid, &copy));
  EXPECT_EQ(std::memcmp(&copy, &valid, sizeof(copy)), 0);
  MotionDetectorConfig invalid[3] = {valid, valid, valid};
  invalid[0].still_time_threshold_ns = 0;
  invalid[1].window_width_ns = 0;
  invalid[2].var_threshold = 0.0f;
  for (const MotionDetectorConfig& config : invalid) {
    MotionDetectorConfig untouched = kPlatformDefaultConfig;
    EXPECT_FALSE(ValidateConfig(config, &untouched));
    EXPECT_EQ(std::memcmp(&untouched, &kPlatformDefaultConfig, sizeof(untouched)), 0);
  }
  EXPECT_TRUE(HasLog("[Tamsin] Invalid configuration, fallback to platform default."));
}

}  // namespace
}  // namespace tamsin
