// Sleep-feature computations: light values, the gravity direction and the audio band levels
// (against numpy's real FFT).

#include "sleep_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "health_test_support.h"
#include "linked_app.h"

namespace health_test {
namespace {

using health::SleepFeatureState;

// Holds its own SleepFeatureState instead of the one inside the loaded nanoapp. Audio and
// accelerometer calls go through RunAs; the light and motion counters are called directly.
class SleepFeaturesTest : public LinkedAppTest {
 protected:
  // The previous direction starts as (0, 0, 1), so a first reading along z gives a change of
  // exactly 0.
  SleepFeaturesTest() : state_(std::make_unique<SleepFeatureState>()) { state_->prev_accel[2] = 1.0f; }
  bool Audio(const AudioBuffer& buffer) {
    bool result = false;
    RunAs([&] { result = state_->ProcessAudio(&buffer.event); });
    return result;
  }
  void Accel(const std::vector<SensorBatch::Axis3>& readings) {
    const SensorBatch batch = SensorBatch::ThreeAxis(runtime_.Now(), readings);
    RunAs([&] { state_->ProcessAccel(batch.data()); });
  }

  std::unique_ptr<SleepFeatureState> state_;
};

TEST_F(SleepFeaturesTest, LightMeanAndMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> samples;
    float mean;
    float max;
  };
  // The maximum starts from 0, so {-4, -2} has mean -3 but maximum 0. Without samples the mean is
  // -1 and the maximum 0.
  const Case cases[] = {
      {std::vector<float>(18, 0.0f), 0.0f, 0.0f},
      {{-4.0f, -2.0f}, -3.0f, 0.0f},
      {{1.0f, 7.5f, 3.0f}, 11.5f / 3.0f, 7.5f},
      {{}, -1.0f, 0.0f},
  };
  // The cases share one state, so they also prove that ComputeLight clears its sums: if the 18
  // zeros were carried over, the second mean would be -6 / 20 = -0.3 instead of -3.
  for (const Case& c : cases) {
    for (float s : c.samples) {
      state_->AddLightSample(s);
    }
    state_->ComputeLight();
    EXPECT_FLOAT_EQ(state_->light_mean, c.mean);
    EXPECT_EQ(state_->light_max, c.max);
    EXPECT_EQ(state_->light_count, 0);
  }
  // A not-a-number sample spoils the mean but is skipped by the maximum.
  state_->AddLightSample(2.0f);
  state_->AddLightSample(nan);
  state_->ComputeLight();
  EXPECT_TRUE(std::isnan(state_->light_mean));
  EXPECT_EQ(state_->light_max, 2.0f);
}

TEST_F(SleepFeaturesTest, GravityDirectionChangeAndMotionCount) {
  // The reading is normalised to unit length, so 9.81 along z becomes 1.
  Accel({{0.0f, 0.0f, 9.81f}});
  EXPECT_EQ(state_->accel_x, 0.0f);
  EXPECT_EQ(state_->accel_z, 1.0f);
  EXPECT_EQ(state_->accel_change, 0.0f);

  for (int i = 0; i < 3; ++i) {
    state_->CountMotion();
  }
  // (3, 0, 4) has length 5, giving the direction (0.6, 0, 0.8). Its distance from the earlier (0,
  // 0, 1) is sqrt(0.36 + 0.04), about 0.632.
  Accel({{3.0f, 0.0f, 4.0f}, {3.0f, 0.0f, 4.0f}});
  EXPECT_FLOAT_EQ(state_->accel_x, 0.6f);
  EXPECT_FLOAT_EQ(state_->accel_z, 0.8f);
  EXPECT_FLOAT_EQ(state_->accel_change, std::sqrt(0.6f * 0.6f + 0.2f * 0.2f));
  // Processing a batch moves the three counted events into motion_count and restarts motion_events
  // at 0 for the next epoch.
  EXPECT_EQ(state_->motion_count, 3);
  EXPECT_EQ(state_->motion_events, 0);

  // An empty batch reports no direction and leaves the previous one for the next epoch.
  Accel({});
  EXPECT_TRUE(runtime_.HasLog("[HEALTH] empty accel data"));
  EXPECT_TRUE(std::isnan(state_->accel_x));
  EXPECT_TRUE(std::isnan(state_->accel_change));
  EXPECT_EQ(state_->motion_count, 0);
  // Compared with the (0.6, 0, 0.8) kept from before the empty batch, so the change is 0.632
  // again. Had the empty batch stored its NaN direction, this would be NaN.
  Accel({{0.0f, 0.0f, 2.0f}});
  EXPECT_FLOAT_EQ(state_->accel_change, std::sqrt(0.6f * 0.6f + 0.2f * 0.2f));
}

TEST_F(SleepFeaturesTest, BandLevelsAndDistanceAgreeWithNumpy) {
  // The order matters to the index checks below: 0 and 1 are silence, 6 is the Nyquist signal and
  // 7 the low tone.
  std::vector<std::vector<int16_t>> pcm = {TestTone(0), TestTone(0), TestTone(1),
                                           TestTone(2), TestTone(3), TestTone(4)};
  std::vector<int16_t> nyquist(32000);
  for (size_t i = 0; i < nyquist.size(); ++i) {
    // Flipping the sign on each sample puts the signal at half the sample rate, 8000 Hz for 16 kHz
    // audio.
    nyquist[i] = static_cast<int16_t>(i % 2 ? -12000 : 12000);
  }
  pcm.push_back(nyquist);
  std::vector<int16_t> low(32000);  // a 200 Hz tone: its bin lies below every band
  for (size_t i = 0; i < low.size(); ++i) {
    low[i] = static_cast<int16_t>(std::lround(20000.0 * std::sin(2 * M_PI * 200.0 * i / 16000.0)));
  }
  pcm.push_back(low);
  const BandOracle oracle = OracleBands(pcm);
  ASSERT_EQ(oracle.levels.size(), pcm.size());

  uint64_t t = runtime_.Now();
  for (size_t i = 0; i < pcm.size(); ++i) {
    SCOPED_TRACE(i);
    AudioBuffer buffer(t, pcm[i]);
    const bool has_distance = Audio(buffer);
    EXPECT_EQ(has_distance, i > 0) << "the first buffer only primes";
    for (size_t b = 0; b < health::kBandCount; ++b) {
      EXPECT_NEAR(state_->prev_bands[b], oracle.levels[i][b], 1e-2) << "band " << b;
      if (i <= 1) {
        EXPECT_EQ(state_->prev_bands[b], 20.0f) << "silence sits at the floor";
      }
    }
    if (i == 1) {
      EXPECT_EQ(state_->audio_distance, 0.0f) << "silence against silence";
    }
    if (i > 0) {
      // There is one distance fewer than there are buffers: entry i - 1 compares buffer i - 1 with
      // buffer i.
      const double expected = oracle.distances[i - 1];
      // Absolute plus relative tolerance: an expected distance of 1000 may be off by 0.01 + 0.01.
      EXPECT_NEAR(state_->audio_distance, expected, 1e-2 + 1e-5 * expected);
    }
    // 32000 samples at 16 kHz last two seconds, so the buffers follow each other without a gap,
    // well within the sixty-second limit.
    t += 2 * kSecond;
  }
  EXPECT_GT(oracle.levels[6][9], 60.0) << "the Nyquist bin counts in band 9";
}

TEST_F(SleepFeaturesTest, DistanceOnlyAgainstABufferAtMostSixtySecondsOld) {
  const uint64_t t0 = runtime_.Now();
  AudioBuffer first(t0, TestTone(1));
  EXPECT_FALSE(Audio(first));
  struct Case {
    uint64_t gap;
    bool has_distance;
  };
  // Gaps add up from one buffer to the next. Exactly sixty seconds still counts and one unit more
  // does not; the last case shows that the late buffer was itself stored as the new reference.
  const Case cases[] = {{60 * kSecond, true}, {60 * kSecond + 1, false}, {2 * kSecond, true}};
  uint64_t t = t0;
  for (const Case& c : cases) {
    t += c.gap;
    // A marker value, so that a distance left untouched can be told from one that was computed.
    state_->audio_distance = 123.0f;
    AudioBuffer next(t, TestTone(2));
    EXPECT_EQ(Audio(next), c.has_distance) << c.gap;
    EXPECT_EQ(state_->prev_bands_time, t) << "every buffer becomes the previous one";
    if (!c.has_distance) {
      EXPECT_EQ(state_->audio_distance, 123.0f) << "a priming buffer leaves the distance";
    }
  }
}

TEST_F(SleepFeaturesTest, BufferShorterThanOneFrameIsSkipped) {
  AudioBuffer first(runtime_.Now(), TestTone(1));
  Audio(first);
  float before[health::kBandCount];
  std::copy(std::begin(state_->prev_bands), std::end(state_->prev_bands), before);
  const uint64_t before_time = state_->prev_bands_time;

  AudioBuffer short_buffer(runtime_.Now() + kSecond, TestTone(2, 371));
  // A skipped buffer must leave both the bands and their time alone, so the next full buffer is
  // still measured against the last one analysed.
  EXPECT_FALSE(Audio(short_buffer));
  EXPECT_TRUE(runtime_.HasLog("[HEALTH] audio buffer of 371 samples is shorter than one frame"));
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(state_->prev_bands)));
  EXPECT_EQ(state_->prev_bands_time, before_time);
}

}  // namespace
}  // namespace health_test
