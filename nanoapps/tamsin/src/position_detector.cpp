/*
 * Thins accelerometer readings to 20 ms steps in a ring and, once a collection spans more than
 * half a second, turns the ring's means and variances into one report to the listener.
 * ProcessBatch drives this through AddSample and Classify. The mode decides the position: on-table
 * mode reads it from the mean z and remembers it, while motion-check mode reports moving when the
 * spread is large and otherwise repeats the remembered position. Samples are cleared after a
 * report, and confirmed motion also switches the detector off.
 */
#include "position_detector.h"

#include <cmath>

#include "log.h"
#include "readings.h"

namespace tamsin {

namespace {

// The ring's 25 places at this step cover the half second below; a longer collection keeps only
// the newest 25.
constexpr uint64_t kSampleStepNs = 20'000'000;
constexpr uint64_t kCollectionNs = 500'000'000;
// Orientation band of |mean|: one unit in the last place inside the floats nearest 7.5068 and 10.78.
constexpr float kOrientationLow = 7.5067997f;
constexpr float kOrientationHigh = 10.780001f;
constexpr float kAdditionalAxis = 8.4868f;
constexpr float kLevelAxis = 1.0f;
constexpr float kOnTableLow = 7.84f;
constexpr float kOnTableHigh = 11.76f;
constexpr float kStillVariance = 1.0f;

// Orientation named by the first axis (x, y, z) whose mean lies in the band, by its sign.
uint8_t AxisOrientation(int axis, float mean) {
  switch (axis) {
    case 0:
      return mean > 0 ? 6 : 7;
    case 1:
      return mean > 0 ? 4 : 5;
    default:
      return mean > 0 ? 3 : 2;
  }
}

// An entry beyond kMaxOrientations is dropped, which keeps the write inside the array.
void AddOrientation(StationaryInfo* info, uint8_t orientation) {
  if (info->orientation_count < kMaxOrientations) {
    info->orientations[info->orientation_count++] = {orientation, 1.0f};
  }
}

}  // namespace

void PositionDetector::SetMode(uint8_t mode) {
  if (mode == mode_) {
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s PositionDetector mode change from %d --> %d", kPositionTag, mode_, mode);
  mode_ = mode;
  ClearSamples();
}

// Starting the tail at the last place makes the first AddSample wrap to place 0. A zero in either
// time means "no reading yet", and AddSample then sets last_kept_time_ afresh.
void PositionDetector::ClearSamples() {
  head_ = 0;
  tail_ = kRingSize - 1;
  count_ = 0;
  collection_start_ = 0;
  last_sample_time_ = 0;
}

void PositionDetector::ProcessBatch(const MosaSensorDataHeader& batch) {
  if (mode_ == kModeOff) {
    return;
  }
  const uint64_t base = batch.baseTimestamp;
  // Comparing first keeps the unsigned subtraction from wrapping when a batch starts before the
  // last reading taken.
  if (base > last_sample_time_ && base - last_sample_time_ > kCollectionNs) {
    ClearSamples();  // a gap of more than half a second starts a new collection
  }
  bool due = false;
  uint64_t time_ns = base;
  const MosaThreeAxisReading* readings = mosaThreeAxisReadings(&batch);
  for (uint16_t i = 0; i < batch.readingCount; ++i) {
    const MosaThreeAxisReading& reading = readings[i];
    // Each delta counts from the reading before, so it is added even when that reading is then
    // passed over.
    time_ns += reading.timestampDelta;
    if (!TellsSomething(reading.x, reading.y, reading.z)) {
      continue;
    }
    if (collection_start_ == 0) {
      collection_start_ = time_ns;
    }
    AddSample(reading, time_ns);
    if (time_ns > collection_start_ && time_ns - collection_start_ > kCollectionNs) {
      due = true;
    }
  }
  if (!due) {
    return;
  }

  // Zeroed because Classify adds only what it finds, while the log below reads two orientation
  // entries whatever the count.
  StationaryInfo result{};
  Classify(&result);
  uint8_t position;
  if (mode_ == kModeMotionCheck) {
    const float summed = SummedVariance();
    if (summed > kStillVariance) {
      mosaLog(MOSA_LOG_INFO, "%s Validating in-motion sample2var=%f (#sample %zu)", kPositionTag,
              static_cast<double>(summed), static_cast<size_t>(count_));
    }
    position = summed > kStillVariance ? uint8_t{kPositionMoving} : last_on_table_position_;
  } else {
    position = OnTablePosition(RingMeans().z);
    last_on_table_position_ = position;
  }
  mosaLog(MOSA_LOG_INFO,
          "%s Update stationary context: type=%d, stationary=%d, #orientation=%d, "
          "orientation(top2)=[%d, %d, ...]",
          kPositionTag, position, result.stationary_type, result.orientation_count,
          result.orientations[0].orientation, result.orientations[1].orientation);
  listener_->OnPositionChange(position, result);
  // The mode is read again after the callback: if the listener has already chosen another mode,
  // that choice stands.
  if (position == kPositionMoving && mode_ == kModeMotionCheck) {
    SetMode(kModeOff);  // the motion is confirmed
  }
  ClearSamples();
}

// Keeps a reading when a step has passed on a fixed schedule, so jitter does not add up. Readings
// at 0, 21 and 40 ms are all kept, because the second moves the schedule to 20; counting from 21
// would drop the third.
void PositionDetector::AddSample(const MosaThreeAxisReading& reading, uint64_t time_ns) {
  if (last_sample_time_ == 0) {
    last_kept_time_ = time_ns;
    if (count_ < kRingSize) {
      tail_ = (tail_ + 1) % kRingSize;
      ring_[tail_] = reading;
      ++count_;
    }
  } else if (time_ns >= last_kept_time_ && time_ns - last_kept_time_ >= kSampleStepNs) {
    if (count_ == kRingSize) {
      head_ = (head_ + 1) % kRingSize;
      --count_;
    }
    tail_ = (tail_ + 1) % kRingSize;
    ring_[tail_] = reading;
    ++count_;
    // The schedule moves by exactly one step, so after a gap several readings in a row are kept.
    last_kept_time_ += kSampleStepNs;
  }
  last_sample_time_ = time_ns;
}

// Expects i below count_. With head_ at 3, i = 23 wraps to place 1.
const MosaThreeAxisReading& PositionDetector::SampleAt(uint32_t i) const {
  return ring_[(head_ + i) % kRingSize];
}

PositionDetector::Means PositionDetector::RingMeans() const {
  Means sum{0, 0, 0};
  if (count_ == 0) {
    return sum;
  }
  for (uint32_t i = 0; i < count_; ++i) {
    const MosaThreeAxisReading& s = SampleAt(i);
    sum.x += s.x;
    sum.y += s.y;
    sum.z += s.z;
  }
  const float n = static_cast<float>(count_);
  return {sum.x / n, sum.y / n, sum.z / n};
}

void PositionDetector::Classify(StationaryInfo* out_result) const {
  if (count_ < 2) {
    return;
  }
  const Means m = RingMeans();
  float sum_sq[3] = {0, 0, 0};
  for (uint32_t i = 0; i < count_; ++i) {
    const MosaThreeAxisReading& s = SampleAt(i);
    sum_sq[0] += s.x * s.x;
    sum_sq[1] += s.y * s.y;
    sum_sq[2] += s.z * s.z;
  }
  const float n = static_cast<float>(count_);
  const float mean[3] = {m.x, m.y, m.z};
  float variance[3];
  for (int axis = 0; axis < 3; ++axis) {
    variance[axis] = sum_sq[axis] / n - mean[axis] * mean[axis];
  }
  // The sum is tested too, so motion spread over the axes counts: 0.4 on each passes the single
  // tests but totals 1.2.
  if (variance[0] > kStillVariance || variance[1] > kStillVariance || variance[2] > kStillVariance ||
      variance[0] + variance[1] + variance[2] > kStillVariance) {
    out_result->stationary_type = kNotStationary;
    return;
  }
  out_result->stationary_type = kStationary;
  for (int axis = 0; axis < 3; ++axis) {
    const float magnitude = std::fabs(mean[axis]);
    if (magnitude > kOrientationLow && magnitude < kOrientationHigh) {
      const uint8_t orientation = AxisOrientation(axis, mean[axis]);
      AddOrientation(out_result, orientation);
      mosaLog(MOSA_LOG_INFO, "%s Enumerated Device Orientation found: %d, g=[%3.2f %3.2f %3.2f]",
              kPositionTag, orientation, static_cast<double>(m.x), static_cast<double>(m.y),
              static_cast<double>(m.z));
      break;
    }
  }
  // This can add a second entry to the one from the band. Means of (0, 9.8, 0) give 4 and then 8;
  // with z slightly negative only 4 remains.
  if (m.z >= 0) {
    uint8_t additional = 0;
    if (std::fabs(m.x) < kLevelAxis && m.y > kAdditionalAxis) {
      additional = 8;
    } else if (std::fabs(m.y) < kLevelAxis && m.x > kAdditionalAxis) {
      additional = 9;
    } else if (std::fabs(m.y) < kLevelAxis && m.x < -kAdditionalAxis) {
      additional = 10;
    }
    if (additional != 0) {
      AddOrientation(out_result, additional);
      mosaLog(MOSA_LOG_INFO, "%s Additional Device Orientation found: %d, g=[%3.2f %3.2f %3.2f]",
              kPositionTag, additional, static_cast<double>(m.x), static_cast<double>(m.y),
              static_cast<double>(m.z));
    }
  }
  // Reached when no axis dominates: means of (5.7, 5.7, 5.7) lie outside the band and give the
  // single entry 1.
  if (out_result->orientation_count == 0) {
    AddOrientation(out_result, 1);
  }
}

uint8_t PositionDetector::OnTablePosition(float z) const {
  uint8_t position = kPositionOther;
  if (z > kOnTableLow && z < kOnTableHigh) {
    position = kPositionFaceUp;
  } else if (z > -kOnTableHigh && z < -kOnTableLow) {
    position = kPositionFaceDown;
  }
  mosaLog(MOSA_LOG_INFO, "%s Update onTable position event: %d, z_axis=%f (#sample %zu)", kPositionTag,
          position, static_cast<double>(z), static_cast<size_t>(count_));
  return position;
}

// Divides by n - 1 where Classify divides by n, so near the limit the two can disagree: with 25
// samples, a total of 0.98 there becomes about 1.02 here, and the position is moving while the
// type is stationary.
float PositionDetector::SummedVariance() const {
  if (count_ < 2) {
    return 0.0f;  // one reading has no spread (and n - 1 would be 0)
  }
  const Means m = RingMeans();
  float sum = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    const MosaThreeAxisReading& s = SampleAt(i);
    const float dx = s.x - m.x;
    const float dy = s.y - m.y;
    const float dz = s.z - m.z;
    sum += dx * dx + dy * dy + dz * dz;
  }
  return sum / static_cast<float>(count_ - 1);
}

}  // namespace tamsin
