// The episode detector against hand-worked cases and against an independent Python model over
// random result streams.

#include "episode_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "app_manager.h"
#include "health_test_support.h"
#include "linked_app.h"
#include "testsupport/oracle.h"

namespace health_test {
namespace {

using health::EpisodeDetector;
using health::EpisodeParams;

// Fills the aggregate by position, so reordering the members of EpisodeParams would silently move
// values to other parameters.
EpisodeParams Params(std::array<float, 7> v) {
  return EpisodeParams{{true, v[0]}, {true, v[1]}, {true, v[2]}, {true, v[3]},
                       {true, v[4]}, {true, v[5]}, {true, v[6]}};
}

// The order here is the order in which the reference model receives the parameters, so it can
// change only together with the Python script.
std::array<float, 7> Values(const EpisodeParams& p) {
  return {p.active_threshold.value,        p.start_threshold.value,         p.minimum_episode_duration.value,
          p.minimum_episode_density.value, p.max_inactivity_duration.value, p.max_episode_duration.value,
          p.continuation_duration.value};
}

// The defaulted comparison is exact for the floats too: density and peak must equal the model's
// values without any tolerance.
struct Episode {
  int category;
  uint64_t start, end;
  float density, peak;
  bool operator==(const Episode&) const = default;
};

// Lines "category start end density peak" of the reference model.
std::vector<Episode> ParseOracleEpisodes(const std::string& text) {
  std::vector<Episode> episodes;
  std::istringstream in(text);
  Episode e{};
  double density = 0, peak = 0;
  // Density and peak are read as doubles and narrowed to float, the type the detector returns.
  // Reading stops at the end of the text or at the first malformed line, which then shows up as
  // missing episodes in the comparison.
  while (in >> e.category >> e.start >> e.end >> density >> peak) {
    e.density = static_cast<float>(density);
    e.peak = static_cast<float>(peak);
    episodes.push_back(e);
  }
  return episodes;
}

std::ostream& operator<<(std::ostream& os, const Episode& e) {
  return os << "{cat " << e.category << " " << e.start << ".." << e.end << " density " << e.density
            << " peak " << e.peak << "}";
}

class EpisodeDetectorTest : public LinkedAppTest {
 protected:
  int Feed(EpisodeDetector& d, float score, uint64_t t) {
    // Not a code the tests expect, so a lambda that did not run cannot pass for a result.
    int code = -1;
    RunAs([&] { code = d.Update(static_cast<double>(score), t); });
    return code;
  }
};

TEST(EpisodeDurationTest, WholeSecondsOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float seconds;
    uint64_t ns;
  };
  // Fractions are cut off, not rounded, and negative or NaN durations give 0. The upper limit is
  // that of 64 bits, about 1.84e19 ns: 1e10 s is 1e19 ns and fits, while 1e11 s would be 1e20 ns
  // and becomes the largest value.
  const Case cases[] = {
      {0.0f, 0},
      {0.5f, 0},
      {-3.0f, 0},
      {nan, 0},
      {1.9f, kSecond},
      {150.0f, 150 * kSecond},
      {1.0e10f, 10'000'000'000ull * kSecond},  // still fits
      {1.0e11f, ~0ull},
      {inf, ~0ull},
      {1.0e30f, ~0ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health::DurationToNs(c.seconds), c.ns) << c.seconds;
  }
}

TEST_F(EpisodeDetectorTest, WorkedEpisodes) {
  const health::EpisodeParamSet defaults = health::EpisodeParamsOf(health::kDefaultEnableRequest);
  const uint64_t t0 = runtime_.Now();

  // Category 2: two high results, then low ones; five seconds of inactivity complete it.
  EpisodeDetector cat2;
  cat2.Init(defaults.cat2, 2 * kSecond);
  // Too low to open an episode, and it must leave no trace: the start checked below is counted
  // from the result at t0, not from this one.
  EXPECT_EQ(Feed(cat2, 0.5f, t0 - kSecond), health::kEpisodeNone);
  EXPECT_EQ(Feed(cat2, 0.95f, t0), health::kEpisodeOpen);
  EXPECT_EQ(Feed(cat2, 0.90f, t0 + kSecond), health::kEpisodeOpen);
  // The last active result is at t0 + 1 s. At t0 + 5 s only 4 s have passed since then, so the
  // episode stays open; the result at t0 + 6 s makes it 5 s.
  for (int s = 2; s < 6; ++s) {
    EXPECT_EQ(Feed(cat2, 0.1f, t0 + s * kSecond), health::kEpisodeOpen) << s;
  }
  EXPECT_EQ(Feed(cat2, 0.1f, t0 + 6 * kSecond), health::kEpisodeCompleted);
  // Each result stands for the 2 s before it, the length given to Init, so an episode starts 2 s
  // before the result that opened it but ends at its last active result.
  EXPECT_EQ(cat2.start(), t0 - 2 * kSecond);
  EXPECT_EQ(cat2.end(), t0 + kSecond);
  // Two active results of two: the low ones after the end do not count.
  EXPECT_EQ(cat2.density(), 1.0f);
  EXPECT_EQ(cat2.peak(), 0.95f);

  // Category 3: an episode under the 20 s minimum is dropped.
  EpisodeDetector cat3;
  cat3.Init(defaults.cat3, 2 * kSecond);
  EXPECT_EQ(Feed(cat3, 0.3f, t0), health::kEpisodeOpen);
  // The 30 s of silence end the episode but do not lengthen it: it runs from t0 - 2 s to t0, which
  // is the 2 seconds in the log line.
  EXPECT_EQ(Feed(cat3, 0.1f, t0 + 30 * kSecond), health::kEpisodeTooShort);
  EXPECT_TRUE(
      runtime_.HasLog("[HEALTH] Episode completed but duration is shorter than minimum_episode_duration: 2 "
                      "second(s). Threshold: 20.000000 second(s)."));

  // Category 3: a run of active results is cut once it is longer than 150 s.
  cat3.Init(defaults.cat3, 2 * kSecond);
  int code = health::kEpisodeOpen;
  uint64_t t = t0;
  for (; code == health::kEpisodeOpen; t += kSecond) {
    code = Feed(cat3, 0.9f, t);
  }
  EXPECT_EQ(code, health::kEpisodeCompleted);
  // With the start at t0 - 2 s, the result at t0 + 148 s makes exactly 150 s and leaves the
  // episode open; the one at t0 + 149 s makes 151 s and cuts it.
  EXPECT_EQ(cat3.end() - cat3.start(), 151 * kSecond);
  EXPECT_TRUE(
      runtime_.HasLog("[HEALTH] Episodes can maximum be 150.000000 seconds long. Completing the episode."));
}

TEST_F(EpisodeDetectorTest, ContinuationJoinsAnEpisodeToTheOneCutBeforeIt) {
  EpisodeDetector d;
  // Activity from 0.5, start from 0.6, no minimum duration or density, 5 s of inactivity, 10 s at
  // most and 30 s of continuation.
  d.Init(Params({0.5f, 0.6f, 0.0f, 0.0f, 5.0f, 10.0f, 30.0f}), 2 * kSecond);
  const uint64_t t0 = runtime_.Now();
  int code = health::kEpisodeOpen;
  uint64_t t = t0;
  for (; code == health::kEpisodeOpen; t += kSecond) {
    code = Feed(d, 0.9f, t);
  }
  ASSERT_EQ(code, health::kEpisodeCompleted);
  // Must be saved now, since the same detector overwrites it with the next episode. The cut comes
  // at t0 + 9 s, 11 s after the start at t0 - 2 s.
  const uint64_t first_end = d.end();

  // The next episode ends by inactivity 8 s after its own start: it continues the first one.
  const uint64_t t1 = t + 20 * kSecond;
  // The loop leaves t at t0 + 10 s, so t1 is t0 + 30 s and this episode starts at t0 + 28 s on its
  // own. That is 19 s after the first one's end, within the 30 s of continuation.
  EXPECT_EQ(Feed(d, 0.9f, t1), health::kEpisodeOpen);
  // Six seconds without a result exceed the inactivity limit of 5 s, but an active result keeps
  // the episode open.
  EXPECT_EQ(Feed(d, 0.9f, t1 + 6 * kSecond), health::kEpisodeOpen);
  code = health::kEpisodeOpen;
  for (uint64_t s = 7; code == health::kEpisodeOpen; ++s) {
    code = Feed(d, 0.1f, t1 + s * kSecond);
  }
  ASSERT_EQ(code, health::kEpisodeCompleted);
  // The joined episode runs from t0 + 9 s to t0 + 36 s. Its 27 s exceed the 10 s maximum, so that
  // limit does not cut a continued episode.
  EXPECT_EQ(d.start(), first_end);
  EXPECT_EQ(d.end(), t1 + 6 * kSecond);
}

TEST_F(EpisodeDetectorTest, OpenedBelowTheActiveThresholdIsRefusedUntilAnActiveResult) {
  EpisodeDetector d;
  d.Init(Params({0.8f, 0.3f, 0.0f, 0.0f, 0.0f, 100.0f, 0.0f}), 2 * kSecond);
  const uint64_t t0 = runtime_.Now();
  // 0.4 reaches the start threshold of 0.3 but not the active one of 0.8. With an inactivity limit
  // of 0 the episode would complete at once, yet it holds no active result.
  EXPECT_EQ(Feed(d, 0.4f, t0), health::kEpisodeRefused);
  EXPECT_TRUE(d.in_episode()) << "a refused completion leaves the episode open";
  EXPECT_EQ(Feed(d, 0.9f, t0 + kSecond), health::kEpisodeCompleted);
  EXPECT_EQ(d.start(), t0 - 2 * kSecond);
  EXPECT_EQ(d.density(), 0.5f) << "one active result of two";
  EXPECT_EQ(d.peak(), 0.9f);
}

// Random streams of bursts, both categories, against the Python model.
TEST_F(EpisodeDetectorTest, AgreesWithTheReferenceModel) {
  const health::EpisodeParamSet defaults = health::EpisodeParamsOf(health::kDefaultEnableRequest);
  const std::pair<EpisodeParams, EpisodeParams> param_sets[] = {
      {defaults.cat2, defaults.cat3},
      {Params({0.5f, 0.6f, 0.0f, 0.0f, 5.0f, 10.0f, 30.0f}),
       Params({0.3f, 0.2f, 3.0f, 0.5f, 4.0f, 20.0f, 10.0f})},
      {Params({0.6f, 0.7f, 2.5f, 0.3f, 3.0f, 8.0f, 12.0f}),
       Params({0.25f, 0.25f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f})},
  };
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    // Six seeds over three sets: each set is used with two different streams.
    const auto& [p2, p3] = param_sets[seed % 3];
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> high(0.55f, 1.0f), low(0.0f, 0.5f);
    std::uniform_int_distribution<int> jitter(0, 900);
    std::bernoulli_distribution flip(0.15), nan_score(0.01);
    bool burst2 = false, burst3 = false;
    uint64_t t = runtime_.Now();
    std::vector<std::array<float, 2>> scores;
    std::vector<uint64_t> times;
    for (int i = 0; i < 800; ++i) {
      // Each step flips the burst state with probability 0.15, so a run of high or low scores
      // lasts 6.7 results on average.
      burst2 ^= flip(rng);
      burst3 ^= flip(rng);
      float s2 = burst2 ? high(rng) : low(rng);
      // Shifted and scaled to suit the lower category 3 thresholds: bursts lie between 0.25 and
      // 0.7, the rest under 0.25.
      const float s3 = burst3 ? high(rng) - 0.3f : low(rng) * 0.5f;
      if (nan_score(rng)) {
        s2 = std::numeric_limits<float>::quiet_NaN();
      }
      t += kSecond + static_cast<uint64_t>(jitter(rng)) * kMs;
      scores.push_back({s2, s3});
      times.push_back(t);
    }

    EpisodeDetector d2, d3;
    d2.Init(p2, 2 * kSecond);
    d3.Init(p3, 2 * kSecond);
    std::vector<Episode> got;
    for (size_t i = 0; i < scores.size(); ++i) {
      // The accessors are read before the next Feed can change them. Within one step category 2
      // goes before category 3, and the comparison with the model depends on that order.
      if (Feed(d2, scores[i][0], times[i]) == health::kEpisodeCompleted) {
        got.push_back({2, d2.start(), d2.end(), d2.density(), d2.peak()});
      }
      if (Feed(d3, scores[i][1], times[i]) == health::kEpisodeCompleted) {
        got.push_back({3, d3.start(), d3.end(), d3.density(), d3.peak()});
      }
    }

    std::ostringstream in;
    // Nine significant digits are enough to restore any float exactly, so both sides work on the
    // same scores.
    in.precision(9);
    in << 2 * kSecond << "\n";
    for (const EpisodeParams* p : {&p2, &p3}) {
      for (float v : Values(*p)) {
        in << v << " ";
      }
      in << "\n";
    }
    for (size_t i = 0; i < scores.size(); ++i) {
      in << times[i] << " " << scores[i][0] << " " << scores[i][1] << "\n";
    }
    const auto r =
        testsupport::run_oracle(std::string(HEALTH_TESTS_DIR) + "/episode_oracle.py", {}, in.str());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Episode> expected = ParseOracleEpisodes(r.out);
    // Without this check a stream in which neither side finds an episode would count as agreement.
    EXPECT_FALSE(expected.empty()) << "seed " << seed << " makes no episode";
    EXPECT_EQ(got, expected) << "seed " << seed;
  }
}

}  // namespace
}  // namespace health_test
