/*
 * Opens an episode when a score reaches the start threshold, counts active and inactive scores
 * while it is open, and closes it on excess length or inactivity. Update feeds Check, which calls
 * Complete when a limit is met; Complete then applies the density and duration filters. Init has
 * to come before the first Update, since it zeroes the state. The getters describe the finished
 * episode only until a later Update opens a new one.
 */
#include "episode_detector.h"

#include "log.h"
#include "mosa/mosa.h"

namespace health {

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
// The largest whole number of seconds whose nanoseconds still fit in 64 bits.
constexpr uint64_t kMaxWholeSeconds = 18'446'744'073;
constexpr float kTwoTo64 = 18446744073709551616.0f;

}  // namespace

uint64_t DurationToNs(float seconds) {
  // The negated comparison matters: every comparison with not-a-number is false, so a plain
  // "seconds < 1.0f" would let it through to the conversion.
  if (!(seconds >= 1.0f)) {
    return 0;  // negative, below one second, or not a number
  }
  if (seconds >= kTwoTo64) {
    return ~0ull;  // a conversion to u64 would be undefined
  }
  const uint64_t whole = static_cast<uint64_t>(seconds);
  // The limit is tested before multiplying, as the product could wrap. For example, 2.9 becomes 2
  // whole seconds and then 2,000,000,000 ns.
  return whole > kMaxWholeSeconds ? ~0ull : whole * kNsPerSecond;
}

void EpisodeDetector::Init(const EpisodeParams& params, uint64_t back_offset_ns) {
  *this = EpisodeDetector{};
  params_ = params;
  back_offset_ = back_offset_ns;
}

int EpisodeDetector::Update(double score, uint64_t t) {
  if (!in_episode_ && score >= static_cast<double>(params_.start_threshold.value)) {
    in_episode_ = 1;
    peak_ = static_cast<float>(score);
    // Both times are moved back by the offset: with t at 100 s and an offset of 10 s the episode
    // starts at 90 s. If this score is also active, last_active_ moves on to t below.
    start_ = last_active_ = t - back_offset_;
  } else if (!in_episode_) {
    return kEpisodeNone;
  }
  total_count_ += 1;
  if (score > static_cast<double>(peak_)) {
    peak_ = static_cast<float>(score);
  }
  if (score >= static_cast<double>(params_.active_threshold.value)) {
    last_active_ = t;
    inactive_run_ = 0;
    active_count_ += 1;
  } else {
    inactive_run_ += 1;
  }
  density_ = static_cast<float>(static_cast<double>(active_count_) / static_cast<double>(total_count_));
  return Check(t);
}

int EpisodeDetector::Check(uint64_t t) {
  // The length runs up to the last active score, not up to t, so trailing inactivity does not
  // count towards the maximum.
  if (last_active_ - start_ > DurationToNs(params_.max_episode_duration.value)) {
    mosaLog(MOSA_LOG_INFO, "%s Episodes can maximum be %f seconds long. Completing the episode.", kTag,
            static_cast<double>(params_.max_episode_duration.value));
    cur_cut_ = 1;
    return Complete();
  }
  if (t - last_active_ >= DurationToNs(params_.max_inactivity_duration.value)) {
    mosaLog(MOSA_LOG_INFO,
            "%s Inactivity for duration greater than max_inactivity_duration %f. Completing the "
            "Episode.",
            kTag, static_cast<double>(params_.max_inactivity_duration.value));
    cur_cut_ = 0;
    return Complete();
  }
  return kEpisodeOpen;
}

int EpisodeDetector::Complete() {
  mosaLog(MOSA_LOG_INFO, "%s Episode completed.", kTag);
  // Here the divisor below would be zero or wrap around, as both counts are unsigned. The return
  // comes before the resets, so the episode stays open.
  if (inactive_run_ >= total_count_) {
    mosaLog(MOSA_LOG_INFO,
            "%s Logically total scores %llu cannot be less than equal to segments since last "
            "active score %llu.",
            kTag, static_cast<unsigned long long>(total_count_),
            static_cast<unsigned long long>(inactive_run_));
    return kEpisodeRefused;
  }
  // The inactive tail is left out of the final density: 10 scores with 6 active and the last 2
  // inactive give 6 / 8 = 0.75, where Update had 0.6.
  density_ = static_cast<float>(static_cast<double>(active_count_) /
                                static_cast<double>(total_count_ - inactive_run_));
  in_episode_ = 0;
  active_count_ = 0;
  total_count_ = 0;
  if (static_cast<double>(density_) < static_cast<double>(params_.minimum_episode_density.value)) {
    mosaLog(MOSA_LOG_INFO,
            "%s Episode completed but density less than minimum_episode_density: %f. Threshold: "
            "%f. Not creating episode.",
            kTag, static_cast<double>(density_), static_cast<double>(params_.minimum_episode_density.value));
    return kEpisodeTooSparse;
  }
  const uint64_t length = last_active_ - start_;
  if (length < DurationToNs(params_.minimum_episode_duration.value)) {
    mosaLog(MOSA_LOG_INFO,
            "%s Episode completed but duration is shorter than minimum_episode_duration: %llu "
            "second(s). Threshold: %f second(s).",
            kTag, static_cast<unsigned long long>(length / kNsPerSecond),
            static_cast<double>(params_.minimum_episode_duration.value));
    return kEpisodeTooShort;
  }
  // A short episode that follows one cut at the maximum length is joined to it by starting at its
  // end. The minimum-duration test above has already used the length without this extension.
  if (prev_cut_ && length < DurationToNs(params_.continuation_duration.value)) {
    start_ = prev_end_;
  }
  // Reached only by accepted episodes, so one that was filtered out leaves the previous end and
  // cut flag as they were.
  prev_cut_ = cur_cut_;
  prev_start_ = start_;
  prev_end_ = last_active_;
  prev_density_ = density_;
  prev_peak_ = peak_;
  return kEpisodeCompleted;
}

}  // namespace health
