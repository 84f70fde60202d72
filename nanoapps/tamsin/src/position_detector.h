#pragma once

// Position detector: classifies half-second stretches of accelerometer readings into a position,
// a stationary type and up to two device orientations.

#include <cstddef>
#include <cstdint>

#include "mosa/mosa.h"

namespace tamsin {

enum Position : uint8_t {
  kPositionNone = 0,
  kPositionMoving = 1,
  kPositionFaceUp = 2,
  kPositionFaceDown = 3,
  kPositionOther = 4,
};

enum StationaryType : uint8_t {
  kStationaryNone = 0,
  kNotStationary = 1,
  kStationary = 2,
};

enum PositionMode : uint8_t {
  kModeOff = 0,
  kModeOnTable = 1,
  kModeMotionCheck = 2,
};

inline constexpr size_t kMaxOrientations = 5;

struct OrientationEntry {
  uint8_t orientation;
  float confidence;
};

// The stationary context: what a classification found.
struct StationaryInfo {
  uint8_t stationary_type;
  uint8_t orientation_count;
  OrientationEntry orientations[kMaxOrientations];
};

class PositionDetectorListener {
 public:
  virtual ~PositionDetectorListener() = default;
  virtual void OnPositionChange(uint8_t position, const StationaryInfo& info) = 0;
};

class PositionDetector {
 public:
  explicit PositionDetector(PositionDetectorListener* listener) : listener_(listener) {}

  // Collects the batch's readings, passing over those with an axis that is not a finite number, and
  // classifies once more than half a second has been collected.
  void ProcessBatch(const MosaSensorDataHeader& batch);
  void SetMode(uint8_t mode);
  void ClearSamples();

  uint8_t mode() const { return mode_; }
  size_t sample_count() const { return count_; }

 private:
  static constexpr uint32_t kRingSize = 25;

  struct Means {
    float x, y, z;
  };

  void AddSample(const MosaThreeAxisReading& reading, uint64_t time_ns);
  const MosaThreeAxisReading& SampleAt(uint32_t i) const;  // i = 0 is the oldest
  Means RingMeans() const;
  void Classify(StationaryInfo* out_result) const;
  uint8_t OnTablePosition(float z) const;
  float SummedVariance() const;

  PositionDetectorListener* listener_;
  MosaThreeAxisReading ring_[kRingSize]{};
  uint32_t head_ = 0;
  uint32_t tail_ = kRingSize - 1;
  uint32_t count_ = 0;
  uint64_t collection_start_ = 0;
  uint64_t last_sample_time_ = 0;
  uint64_t last_kept_time_ = 0;
  uint8_t last_on_table_position_ = kPositionOther;
  uint8_t mode_ = kModeOff;
};

}  // namespace tamsin
