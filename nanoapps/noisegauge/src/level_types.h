#pragma once

// Records, snapshots and the listener interface shared by the level processor, its detectors, the
// client registry and the app object.

#include <cstdint>

#include "level_ring.h"

namespace noisegauge {

inline constexpr uint32_t kBarkBands = 25;

struct LevelRecord {
  float flat_db;
  float a_weighted_db;
  float band_db[kBarkBands];  // a band without member bins holds 0.0
  uint64_t time_ns;           // 0: no record
};

// dB value of each DecibelLevelThreshold of the messages (the index); the last twelve are the
// exposure levels.
inline constexpr uint32_t kDbThresholdCount = 19;
inline constexpr uint8_t kDbThresholds[kDbThresholdCount] = {0,   30,  40,  50,  60,  70,  80,  85,  90, 95,
                                                             100, 105, 110, 115, 120, 125, 130, 135, 140};
inline constexpr uint32_t kExposureLevelCount = 12;
inline constexpr uint32_t kFirstExposureThreshold = kDbThresholdCount - kExposureLevelCount;  // 7
inline constexpr uint8_t kFirstExposureDb = 85;
inline constexpr uint8_t kExposureDbStep = 5;

struct ExposureTally {
  uint8_t level_db;
  uint32_t seconds;  // seconds at or above the level
};

class LevelProcessor;

struct LevelSnapshot {
  float latest_a_db = 0;
  float previous_a_db = 0;
  LevelRing<ExposureTally, kExposureLevelCount> tallies;  // position k belongs to 85 + 5k dB
  const LevelProcessor* processor = nullptr;

  LevelSnapshot() {
    for (uint32_t k = 0; k < kExposureLevelCount; ++k) {
      tallies.Push({static_cast<uint8_t>(kFirstExposureDb + kExposureDbStep * k), 0});
    }
  }
};

// Interval ids: 0 none, 1 every 10 seconds, 2 every 30 seconds.
inline constexpr uint8_t kInterval10s = 1;
inline constexpr uint8_t kInterval30s = 2;
inline constexpr uint32_t kIntervalIds = 3;

struct IntervalTable {
  struct Entry {
    uint8_t interval_id;
    uint8_t client_count;
  };
  Entry entries[kIntervalIds];
  uint32_t count;
};

// What the processor calls when a detector fires; implemented by the app object.
class LevelListener {
 public:
  virtual ~LevelListener() = default;
  virtual void OnTransition(const LevelSnapshot& snapshot) = 0;
  virtual void OnExposure(const LevelSnapshot& snapshot) = 0;
  virtual void OnInterval(uint8_t interval_id, const LevelRecord& mean) = 0;
  virtual const IntervalTable& GetIntervalTable() const = 0;
};

struct CrossedThreshold {
  uint8_t threshold_db;
  bool found;
};

// An upward move reports the highest threshold crossed, a downward move the lowest.
CrossedThreshold FindCrossedThreshold(const uint8_t* thresholds_db, uint32_t count, float new_db,
                                      float previous_db);

// Index of a dB value in kDbThresholds, or -1.
int DbThresholdIndex(uint8_t level_db);

}  // namespace noisegauge
