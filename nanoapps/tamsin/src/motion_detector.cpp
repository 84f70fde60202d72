/*
 * Sums accelerometer readings per axis over short windows, scores each closed window for stillness
 * and lets the score drive a three-state machine whose changes go to one listener. ProcessBatch
 * rebuilds the reading times and feeds ProcessSample, which closes windows and calls
 * StillnessScore and then UpdateState; OnInstantMotion enters UpdateState directly. Configure has
 * to come first, since until then the listener is null and the thresholds are zero.
 */
#include "motion_detector.h"

#include <cmath>

#include "log.h"
#include "mosa/mosa.h"
#include "readings.h"

namespace tamsin {

namespace {

constexpr MotionDetectorConfig kDefaultPreset = {3'000'000'000ull, 1'000'000'000u, 0.4f, 0.98f,
                                                 0.0125f,          0.0125f};
constexpr MotionDetectorConfig kStickyStationaryPreset = {50'000'000ull, 25'000'000u, 0.9f,
                                                          0.98f,         0.5f,        0.1f};

}  // namespace

// An unconfigured detector thus gets the sticky values (50 ms still time, 25 ms windows), not
// those logged as "Default" (3 s and 1 s).
const MotionDetectorConfig kPlatformDefaultConfig = kStickyStationaryPreset;

bool ApplyPreset(uint32_t preset, MotionDetectorConfig* out_config) {
  const MotionDetectorConfig* values = nullptr;
  const char* name = "Unknown. Fallback to platform default";
  if (preset == MotionDetectorPreset_PRESET_DEFAULT) {
    values = &kDefaultPreset;
    name = "Default";
  } else if (preset == MotionDetectorPreset_PRESET_STICKY_STATIONARY) {
    values = &kStickyStationaryPreset;
    name = "Sticky Stationary";
  }
  mosaLog(MOSA_LOG_INFO, "%s Applying preset configuration, %s", kTag, name);
  if (values == nullptr) {
    return false;
  }
  *out_config = *values;
  return true;
}

bool ValidateConfig(const MotionDetectorConfig& config, MotionDetectorConfig* out_config) {
  if (config.still_time_threshold_ns == 0 || config.window_width_ns == 0 || config.var_threshold == 0.0f) {
    mosaLog(MOSA_LOG_ERROR, "%s Invalid configuration, fallback to platform default.", kTag);
    return false;
  }
  *out_config = config;
  return true;
}

bool MotionDetector::Configure(uint32_t client, const MotionDetectorConfig& config,
                               MotionDetectorListener* listener) {
  config_ = config;
  client_ = client;
  listener_ = listener;
  window_end_ = config.window_width_ns;
  pending_start_ = 0;
  state_ = kMotionMoving;
  v_ = config.var_threshold;
  // Capping the delta keeps the lower band edge v_ - d_ from going negative: a threshold of 0.5
  // with a delta of 0.8 gives a band from 0 to 1.
  d_ = config.var_threshold_delta < config.var_threshold ? config.var_threshold_delta : config.var_threshold;
  for (AxisStats& axis : axes_) {
    axis = AxisStats{};
  }
  sample_count_ = 0;
  window_complete_ = false;
  new_window_ = true;
  return true;
}

void MotionDetector::ProcessBatch(const MosaSensorDataHeader& batch) {
  uint64_t time_ns = batch.baseTimestamp;
  const MosaThreeAxisReading* readings = mosaThreeAxisReadings(&batch);
  for (uint16_t i = 0; i < batch.readingCount; ++i) {
    const MosaThreeAxisReading& reading = readings[i];
    time_ns += reading.timestampDelta;
    ProcessSample(time_ns, reading.x, reading.y, reading.z);
  }
}

void MotionDetector::ProcessSample(uint64_t time_ns, float x, float y, float z) {
  if (!TellsSomething(x, y, z)) {
    return;
  }
  const float values[3] = {x, y, z};
  if (new_window_) {
    new_window_ = false;
    for (int i = 0; i < 3; ++i) {
      // The sums hold differences from the window's first reading: the shift leaves the variance
      // unchanged, and small numbers lose less float precision when squared and summed.
      axes_[i].shift = values[i];
      axes_[i].sum = 0;
      axes_[i].sum_sq = 0;
    }
    sample_count_ = 1;
  } else {
    // The count is tested before this reading is added, so a window closes with three readings at
    // the earliest, however late the second one comes.
    window_complete_ = time_ns >= window_end_ && sample_count_ > 1;
    ++sample_count_;
  }
  last_sample_time_ = time_ns;
  for (int i = 0; i < 3; ++i) {
    const float e = values[i] - axes_[i].shift;
    axes_[i].sum += e;
    axes_[i].sum_sq += e * e;
  }
  if (window_complete_) {
    window_end_ = time_ns + config_.window_width_ns;
    // A score that is not a number (the window's sums overflowed) tells nothing either.
    const float score = StillnessScore();
    // While pending, a NaN would fail the below-threshold test and drop through to the
    // elapsed-time test, which could then report stationary.
    if (!std::isnan(score)) {
      UpdateState(score);
    }
    window_complete_ = false;
    new_window_ = true;
  }
}

void MotionDetector::OnInstantMotion() {
  UpdateState(0.0f);
}

float MotionDetector::StillnessScore() {
  const uint32_t n = sample_count_;
  if (n < 2) {
    return 0.0f;
  }
  const float inv_n = 1.0f / static_cast<float>(n);
  const float inv_n1 = 1.0f / static_cast<float>(n - 1);
  bool all_still = true;
  for (AxisStats& axis : axes_) {
    axis.variance = inv_n1 * (axis.sum_sq - axis.sum * axis.sum * inv_n);
    if (axis.variance > v_ + d_) {
      return 0.0f;
    }
    all_still = all_still && axis.variance <= v_ - d_;
  }
  if (all_still) {
    return 1.0f;
  }
  // Inside the band an axis's term falls linearly from 1 at v_ - d_ to 0 at v_ + d_. With v_ 0.5
  // and d_ 0.1, k is 5 and a variance of 0.45 gives 0.75; three such axes multiply to about 0.42.
  const float k = 1.0f / ((v_ + d_) - (v_ - d_));
  float score = 1.0f;
  for (const AxisStats& axis : axes_) {
    float term = 0.5f - (axis.variance - v_) * k;
    if (term < 0.0f) {
      term = 0.0f;
    } else if (term > 1.0f) {
      term = 1.0f;
    }
    score *= term;
  }
  return score;
}

// Moves at most one step per call, so even a tiny still time needs a second still window to get
// from pending to stationary. Times are those of the last reading, also for an instant-motion
// event.
void MotionDetector::UpdateState(float score) {
  const int32_t old_state = state_;
  int32_t next = old_state;
  switch (old_state) {
    case kMotionMoving:
      if (score >= config_.still_confidence_threshold) {
        next = kMotionPending;
        pending_start_ = last_sample_time_;
      }
      break;
    case kMotionPending:
      // Elapsed time against the threshold: a huge threshold cannot wrap into "already still".
      if (score < config_.still_confidence_threshold) {
        next = kMotionMoving;
      } else if (last_sample_time_ >= pending_start_ &&
                 last_sample_time_ - pending_start_ >= config_.still_time_threshold_ns) {
        next = kMotionStationary;
      }
      break;
    default:
      if (1.0f - score >= config_.motion_confidence_threshold) {
        next = kMotionMoving;
      }
      break;
  }
  if (next == old_state) {
    return;
  }
  // Stored before the listener runs, so a call to state() from inside the callback sees the new
  // state.
  state_ = next;
  if (listener_ != nullptr) {
    listener_->OnMotionStateChange(client_, last_sample_time_, old_state, next);
  }
}

}  // namespace tamsin
