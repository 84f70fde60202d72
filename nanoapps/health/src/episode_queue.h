#pragma once

// Episodes waiting to be reported, oldest first; emptied only as a whole.

#include <cstdint>

#include "health.pb.h"

namespace health {

inline constexpr uint32_t kEpisodeQueueCapacity = 30;

class EpisodeQueue {
 public:
  void Clear() {
    first_ = 0;
    last_ = kEpisodeQueueCapacity - 1;
    count_ = 0;
  }
  // The caller checks that the queue is not full.
  void Append(const health_HealthSoundEpisode& episode) {
    last_ = (last_ + 1) % kEpisodeQueueCapacity;
    slots_[last_] = episode;
    ++count_;
  }
  uint32_t size() const { return count_; }
  const health_HealthSoundEpisode& at(uint32_t i) const {
    return slots_[(first_ + i) % kEpisodeQueueCapacity];
  }

 private:
  health_HealthSoundEpisode slots_[kEpisodeQueueCapacity];
  uint32_t first_;
  uint32_t last_;
  uint32_t count_;
};

}  // namespace health
