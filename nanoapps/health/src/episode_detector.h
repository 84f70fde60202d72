#pragma once

// Turns a stream of confidences of one sound category into episodes with a start, an end, a
// density and a peak confidence.

#include <cstdint>

namespace health {

struct EpisodeParam {
  bool has;
  float value;
};

// The seven parameters of one category; the detector uses the values only.
struct EpisodeParams {
  EpisodeParam active_threshold;
  EpisodeParam start_threshold;
  EpisodeParam minimum_episode_duration;  // s
  EpisodeParam minimum_episode_density;
  EpisodeParam max_inactivity_duration;  // s
  EpisodeParam max_episode_duration;     // s
  EpisodeParam continuation_duration;    // s
};

// Result codes of EpisodeDetector::Update.
enum EpisodeResult : int {
  kEpisodeCompleted = 0,
  kEpisodeNone = 1,
  kEpisodeOpen = 2,
  kEpisodeTooShort = 3,
  kEpisodeTooSparse = 4,
  kEpisodeRefused = 5,
};

// A duration parameter in whole seconds as nanoseconds: fractions are dropped, negative and
// not-a-number values give 0, and a value past the u64 range saturates to all-ones.
uint64_t DurationToNs(float seconds);

class EpisodeDetector {
 public:
  void Init(const EpisodeParams& params, uint64_t back_offset_ns);
  // Changes the parameters only: an open episode, its counts and the previous episode stay.
  void SetParams(const EpisodeParams& params) { params_ = params; }
  // Feeds one confidence at time t (ns); returns an EpisodeResult.
  int Update(double score, uint64_t t);

  // The completed episode after Update returned kEpisodeCompleted.
  uint64_t start() const { return start_; }
  uint64_t end() const { return last_active_; }
  float density() const { return density_; }
  float peak() const { return peak_; }
  bool in_episode() const { return in_episode_ != 0; }

 private:
  int Check(uint64_t t);
  int Complete();

  EpisodeParams params_;
  uint64_t start_;
  uint64_t last_active_;
  float density_;
  float peak_;
  uint32_t in_episode_;
  uint64_t active_count_;
  uint64_t total_count_;
  uint64_t inactive_run_;
  uint8_t prev_cut_;
  uint8_t cur_cut_;
  uint64_t prev_start_;
  uint64_t prev_end_;
  float prev_density_;
  float prev_peak_;
  uint64_t back_offset_;
};

}  // namespace health
