#pragma once

// Stillness detector: per-axis variance over short windows of accelerometer readings, turned into a
// stillness score, drives a moving / pending / stationary state machine.

#include <cstdint>

#include "tamsin.pb.h"

struct MosaSensorDataHeader;

namespace tamsin {

enum MotionState : int32_t {
  kMotionMoving = 0,
  kMotionStationary = 1,
  kMotionPending = 2,
};

class MotionDetectorListener {
 public:
  virtual ~MotionDetectorListener() = default;
  virtual void OnMotionStateChange(uint32_t client, uint64_t time_ns, int32_t old_state,
                                   int32_t new_state) = 0;
};

// The platform default, used until a client configures the detector.
extern const MotionDetectorConfig kPlatformDefaultConfig;

// Writes preset 1 ("Default") or 2 ("Sticky Stationary") to `out_config`; any other value leaves
// it untouched and returns false.
bool ApplyPreset(uint32_t preset, MotionDetectorConfig* out_config);
// Copies `config` to `out_config` when the still time, window width and variance threshold are
// all non-zero; otherwise returns false and leaves `out_config` untouched.
bool ValidateConfig(const MotionDetectorConfig& config, MotionDetectorConfig* out_config);

class MotionDetector {
 public:
  // Restarts the detector in the moving state (without notifying) with a copy of `config`.
  bool Configure(uint32_t client, const MotionDetectorConfig& config, MotionDetectorListener* listener);
  void ProcessBatch(const MosaSensorDataHeader& batch);
  // A reading with an axis that is not a finite number is passed over.
  void ProcessSample(uint64_t time_ns, float x, float y, float z);
  // An instant-motion event: a window score of 0, the window itself untouched.
  void OnInstantMotion();

  int32_t state() const { return state_; }

 private:
  struct AxisStats {
    float sum;
    float sum_sq;
    float variance;
    float shift;
  };

  // Score in [0, 1] of the window just closed, or NaN when its sums overflowed; also stores each
  // axis's variance.
  float StillnessScore();
  void UpdateState(float score);

  MotionDetectorConfig config_{};
  uint64_t window_end_ = 0;
  uint64_t pending_start_ = 0;
  MotionDetectorListener* listener_ = nullptr;
  int32_t state_ = kMotionMoving;
  uint32_t client_ = 0;
  float v_ = 0;
  float d_ = 0;
  AxisStats axes_[3]{};
  uint32_t sample_count_ = 0;
  uint64_t last_sample_time_ = 0;
  bool window_complete_ = false;
  bool new_window_ = true;
};

}  // namespace tamsin
