// The level processor's tables and levels against closed forms, IEC 61672-1 and a numpy model of
// the analysis; buffer framing, gaps and resets.

#include "level_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hosted.h"
#include "testsupport/oracle.h"

namespace noisegauge {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

std::vector<int16_t> Sine(double frequency, double amplitude, size_t count = 32000) {
  std::vector<int16_t> s(count);
  for (size_t n = 0; n < count; ++n) {
    s[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * n / 16000)));
  }
  return s;
}

std::vector<int16_t> Noise(double sigma, uint32_t seed, size_t count = 32000) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0, sigma);
  std::vector<int16_t> s(count);
  for (auto& v : s) v = static_cast<int16_t>(std::clamp(std::lround(dist(rng)), -32768L, 32767L));
  return s;
}

std::vector<float> ParseFloats(const std::string& text) {
  std::istringstream in(text);
  std::vector<float> out;
  std::string token;
  while (in >> token) out.push_back(token == "nan" ? NAN : std::stof(token));
  return out;
}

// IEC 61672-1 A-weighting in double precision at the Bark band centres of Traunmueller's inverse
// formula: band_weight_db[b].
constexpr const char* kIecBandWeights = R"(
import numpy as np
def a_db(f):
    f2 = f * f
    ra = 12194.0**2 * f2 * f2 / ((f2 + 20.6**2) * np.sqrt((f2 + 107.7**2) * (f2 + 737.9**2)) * (f2 + 12194.0**2))
    return 20 * np.log10(ra) + 2.0
centres = []
for b in range(25):
    z = b + 0.5
    if z < 2: z = (z - 0.3) / 0.85
    elif z > 20.1: z = (z + 4.422) / 1.22
    centres.append((z + 0.53) * 1960 / (26.28 - z))
band_weight_db = a_db(np.array(centres))
)";

class LevelProcessorTest : public testing::HostedTest {
 protected:
  // Analyses one buffer at the runtime's current time.
  bool Feed(const std::vector<int16_t>& samples) {
    MosaAudioData event{};
    event.sampleRate = 16000;
    event.sampleCount = static_cast<uint32_t>(samples.size());
    event.samples = samples.data();
    bool ok = false;
    Run([&] { ok = processor_.ProcessAudioBuffer(event); });
    return ok;
  }

  bool FeedAt(uint64_t time_ns, const std::vector<int16_t>& samples) {
    runtime_.AdvanceTo(time_ns);
    return Feed(samples);
  }

  LevelProcessor processor_;
};

TEST_F(LevelProcessorTest, BarkBandsHoldTheCriticalBandBins) {
  const uint8_t expected[kBarkBands] = {4,  3,  3,  4,  3,  4,  4,  5,  5,  6, 6, 8, 8,
                                        11, 13, 16, 20, 23, 28, 32, 38, 12, 0, 0, 0};
  for (uint32_t b = 0; b < kBarkBands; ++b) EXPECT_EQ(processor_.bark_count()[b], expected[b]) << b;

  // The same membership from the critical-band formula evaluated independently.
  const testsupport::OracleResult r = testsupport::run_oracle_code(R"(
import numpy as np
f = (np.arange(256) * 16000 * 0.001953125).astype(np.float32)
z = 3.5 * np.arctan2((f / np.float32(7500)) ** 2, 1) + 13 * np.arctan2(np.float32(0.00076) * f, 1)
print(' '.join(str(c) for c in np.bincount(np.floor(z).astype(int), minlength=25)))
)",
                                                                   {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<float> counts = ParseFloats(r.out);
  ASSERT_EQ(counts.size(), kBarkBands);
  for (uint32_t b = 0; b < kBarkBands; ++b) EXPECT_EQ(processor_.bark_count()[b], counts[b]) << b;
}

TEST_F(LevelProcessorTest, HannWindowIsScipysPeriodicWindow) {
  const testsupport::OracleResult r = testsupport::run_oracle_code(R"(
from scipy.signal import windows
import numpy as np
print(' '.join(repr(float(v)) for v in windows.hann(512, sym=False).astype(np.float32)))
)",
                                                                   {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<float> want = ParseFloats(r.out);
  ASSERT_EQ(want.size(), kFrameSamples);
  for (uint32_t i = 0; i < kFrameSamples; ++i) {
    EXPECT_NEAR(processor_.hann()[i], want[i], 1.2e-7f) << i;
  }
  EXPECT_EQ(processor_.hann()[0], 0.0f);
  EXPECT_EQ(processor_.hann()[256], 1.0f);
}

// IEC 61672-1 nominal A-weighting (dB) at the base-10 third-octave frequencies 1000 * 10^(n/10).
TEST(AWeighting, MatchesTheIecNominalTable) {
  const double nominal[] = {-70.4, -63.4, -56.7, -50.5, -44.7, -39.4, -34.6, -30.2, -26.2,
                            -22.5, -19.1, -16.1, -13.4, -10.9, -8.6,  -6.6,  -4.8,  -3.2,
                            -1.9,  -0.8,  0.0,   0.6,   1.0,   1.2,   1.3,   1.2,   1.0,
                            0.5,   -0.1,  -1.1,  -2.5,  -4.3,  -6.6,  -9.3};
  for (int n = -20; n <= 13; ++n) {
    const double f = 1000.0 * std::pow(10.0, n / 10.0);
    const double db = 10.0 * std::log10(AWeightingPowerFactor(static_cast<float>(f)));
    // The table is rounded to 0.1 dB.
    EXPECT_NEAR(db, nominal[n + 20], 0.051) << f << " Hz";
  }
}

TEST_F(LevelProcessorTest, BandWeightsAreTheAWeightingAtTheBandCentres) {
  // Quoted values, to half a unit of their last digit.
  const float check[][3] = {
      {0, 0.00168f, 5e-6f}, {8, 0.9968f, 5e-5f}, {14, 1.3399f, 5e-5f}, {24, 0.1460f, 5e-5f}};
  for (const auto& c : check) {
    EXPECT_NEAR(processor_.a_weight()[static_cast<int>(c[0])], c[1], c[2]) << c[0];
  }
  const testsupport::OracleResult r = testsupport::run_oracle_code(
      std::string(kIecBandWeights) + "print(' '.join(repr(v) for v in band_weight_db))\n", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<float> want = ParseFloats(r.out);
  ASSERT_EQ(want.size(), kBarkBands);
  for (uint32_t b = 0; b < kBarkBands; ++b) {
    EXPECT_NEAR(10 * std::log10(processor_.a_weight()[b]), want[b], 0.01) << b;
  }
}

TEST_F(LevelProcessorTest, FlatMicrophoneGivesUnitGains) {
  for (uint32_t i = 0; i < kSpectrumBins; ++i) EXPECT_EQ(processor_.mic_gain()[i], 1.0f) << i;
  // A two-point response interpolates linearly in dB across the bins.
  const float table[2] = {0.0f, -10.0f};
  Run([&] { processor_.BuildMicGain(table, 2); });
  EXPECT_FLOAT_EQ(processor_.mic_gain()[0], 1.0f);
  EXPECT_FLOAT_EQ(processor_.mic_gain()[255], 10.0f);
  EXPECT_NEAR(processor_.mic_gain()[51], std::pow(10.0f, 0.2f), 1e-5);
  Run([&] { processor_.BuildMicGain(nullptr, 0); });
  EXPECT_TRUE(runtime_.HasLog("[NG] No frequency response array found"));
  EXPECT_FLOAT_EQ(processor_.mic_gain()[255], 10.0f);
}

// A sine of amplitude A has a mean per-bin power of 96 A^2 under the window: flat level
// 20 log10 A + 10 log10 96 + 6.0206 dB; when its whole main lobe sits in one band, the A-weighted
// level differs by that band's weight.
TEST_F(LevelProcessorTest, SineLevelsFollowTheClosedForm) {
  struct Case {
    double frequency;
    double amplitude;
    uint32_t band;
  } cases[] = {{1000, 1000, 8}, {2500, 3000, 14}, {250, 300, 2}, {4000, 10000, 17}, {1000, 30, 8}};
  uint64_t t = runtime_.Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    // Twice, so that the second buffer's first frame joins the same tone.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(FeedAt(t += 2 * kSecond, Sine(c.frequency, c.amplitude)));
    const LevelRecord& r = processor_.NewestRecord();
    const double flat = 20 * std::log10(c.amplitude) + 10 * std::log10(96.0) + 6.0206;
    EXPECT_NEAR(r.flat_db, flat, 0.05);
    EXPECT_NEAR(r.a_weighted_db - r.flat_db, 10 * std::log10(processor_.a_weight()[c.band]), 0.05);
    EXPECT_EQ(r.time_ns, t);
  }
}

// Numpy model of the analysis in double precision: frames of 512 with a hop of 256, the first
// frame joining the previous buffer's last hop and skipped after construction, Hann window,
// mean removed, band sums of the rfft power, IEC weights at the band centres.
const std::string kLevelModel = std::string(kIecBandWeights) + R"(
import sys
hann = 0.5 * (1 - np.cos(2 * np.pi * np.arange(512) / 512))
f = np.arange(256) * 31.25
band = np.floor(3.5 * np.arctan((f / 7500) ** 2) + 13 * np.arctan(0.00076 * f)).astype(int)
count = np.bincount(band, minlength=25)
weights = 10 ** (band_weight_db / 10)
skip, kept = True, np.zeros(256)
for line in sys.stdin.read().strip().split('\n'):
    s = np.array(line.split(), dtype=np.float64)
    hops = len(s) // 256
    frames = [i for i in range(hops) if not (i == 0 and skip)]
    sums = np.zeros(25)
    for i in frames:
        x = np.concatenate([kept, s[:256]]) if i == 0 else s[256 * (i - 1):256 * (i + 1)]
        p = np.abs(np.fft.rfft(hann * (x - x.mean()))[:256]) ** 2
        np.add.at(sums, band, p)
    if hops >= 1:
        kept, skip = s[256 * (hops - 1):256 * hops], False
    if not frames:
        print('none')
        continue
    n = len(frames)
    with np.errstate(divide='ignore'):
        bands = np.where(count > 0, 10 * np.log10(sums / np.maximum(count, 1) / n) + 6.0206, 0.0)
        flat = 10 * np.log10(sums.sum() / 256 / n) + 6.0206
        a = 10 * np.log10((sums * weights).sum() / 256 / n) + 6.0206
    print(' '.join(repr(float(v)) for v in [flat, a] + list(bands)))
)";

// Noise, a tone burst, a buffer too short for a hop and an odd-sized buffer, in one sequence: the
// model must agree buffer by buffer, which also pins which frames each buffer analyses.
TEST_F(LevelProcessorTest, LevelsAgreeWithTheNumpyModel) {
  std::vector<std::vector<int16_t>> buffers;
  buffers.push_back(Noise(3000, 1));
  std::vector<int16_t> burst = Noise(50, 2);
  for (size_t n = 0; n < 4000; ++n) burst[n] = static_cast<int16_t>(20000 * std::sin(n * 0.3));
  buffers.push_back(burst);
  buffers.push_back(Noise(800, 3, 100));  // no hop: refused, and the next first frame is skipped
  buffers.push_back(Noise(800, 4, 20000 + 77));
  buffers.push_back(Sine(440, 5000));

  std::ostringstream in;
  std::vector<bool> accepted;
  uint64_t t = runtime_.Now();
  for (const auto& b : buffers) {
    for (int16_t v : b) in << v << ' ';
    in << '\n';
    // A refused buffer leaves no record, so the next one must not come late enough to be a gap.
    if (b.size() >= kHopSamples) t += 2 * kSecond;
    accepted.push_back(FeedAt(t, b));
  }
  const testsupport::OracleResult r = testsupport::run_oracle_code(kLevelModel, {}, in.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::istringstream lines(r.out);
  std::string line;
  const auto& history = processor_.history_2s();
  uint32_t record = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(accepted[i], line != "none");
    if (!accepted[i]) continue;
    const std::vector<float> want = ParseFloats(line);
    ASSERT_EQ(want.size(), 2 + kBarkBands);
    const LevelRecord& got = history.FromOldest(record++);
    EXPECT_NEAR(got.flat_db, want[0], 0.05);
    EXPECT_NEAR(got.a_weighted_db, want[1], 0.05);
    for (uint32_t b = 0; b < kBarkBands; ++b) {
      // Bands far below the frame's peak lose precision in the fixed-point transform.
      if (want[b + 2] > want[0] - 40) {
        EXPECT_NEAR(got.band_db[b], want[b + 2], 0.15) << b;
      }
    }
  }
  EXPECT_EQ(record, history.count);
  EXPECT_TRUE(runtime_.HasLog("[NG] Invalid Sample Size 100 for FFT length 512"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Error Processing Audio"));
}

TEST_F(LevelProcessorTest, ShortBuffersAreRefused) {
  // After construction the first frame is skipped, so one hop is not enough.
  for (size_t count : {0u, 1u, 255u, 511u}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(Feed(Noise(100, 9, count)));
  }
  EXPECT_EQ(processor_.history_2s().count, 0u);
  // 511 samples took a hop: the next buffer's first frame joins them.
  EXPECT_TRUE(Feed(Noise(100, 9, 256)));
}

TEST_F(LevelProcessorTest, SilenceGivesMinusInfinityAndEmptyBandsStayZero) {
  ASSERT_TRUE(Feed(std::vector<int16_t>(32000, 0)));
  const LevelRecord& r = processor_.NewestRecord();
  EXPECT_EQ(r.flat_db, -INFINITY);
  EXPECT_EQ(r.a_weighted_db, -INFINITY);
  for (uint32_t b = 0; b < kBarkBands; ++b) {
    if (b <= 21) {
      EXPECT_EQ(r.band_db[b], -INFINITY) << b;
    } else {
      EXPECT_EQ(r.band_db[b], 0.0f) << b;
    }
  }
  // The running means keep out what is not finite.
  EXPECT_TRUE(std::isfinite(processor_.mean_30s().a_weighted_db));
  EXPECT_TRUE(std::isfinite(processor_.hourly_mean().flat_db));
  ASSERT_TRUE(Feed(Sine(1000, 1000)));
  // The silent record held the running means where they were; the 10-second level is the mean
  // of the finite records only.
  EXPECT_TRUE(std::isfinite(processor_.mean_30s().a_weighted_db));
  EXPECT_GT(processor_.mean_30s().a_weighted_db, 0);
  EXPECT_NEAR(processor_.mean_10s().a_weighted_db, processor_.NewestRecord().a_weighted_db, 1e-3);
}

struct GapCase {
  const char* name;
  uint64_t delay_ns;  // from the newest record to the next buffer
  uint32_t backfilled;
};

void PrintTo(const GapCase& c, std::ostream* os) {
  *os << c.name;
}

class GapTest : public LevelProcessorTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(GapTest, FillsMissedPeriodsWithTheMidpoint) {
  const GapCase& c = GetParam();
  const uint64_t t0 = runtime_.Now() + kSecond;
  ASSERT_TRUE(FeedAt(t0, Sine(1000, 300)));
  ASSERT_TRUE(FeedAt(t0 + 2 * kSecond, Sine(1000, 1000)));
  const LevelRecord pre = processor_.NewestRecord();
  ASSERT_TRUE(FeedAt(pre.time_ns + c.delay_ns, Sine(1000, 10000)));
  const LevelRecord cur = processor_.NewestRecord();

  const auto& history = processor_.history_2s();
  ASSERT_EQ(history.count, 3 + c.backfilled);
  for (uint32_t k = 1; k <= c.backfilled; ++k) {
    const LevelRecord& fill = history.FromOldest(1 + k);
    EXPECT_EQ(fill.time_ns, pre.time_ns + k * 2 * kSecond);
    EXPECT_FLOAT_EQ(fill.a_weighted_db, (pre.a_weighted_db + cur.a_weighted_db) * 0.5f);
    EXPECT_FLOAT_EQ(fill.flat_db, (pre.flat_db + cur.flat_db) * 0.5f);
    EXPECT_FLOAT_EQ(fill.band_db[8], (pre.band_db[8] + cur.band_db[8]) * 0.5f);
  }
  EXPECT_EQ(history.Newest().time_ns, pre.time_ns + c.delay_ns);
  EXPECT_EQ(runtime_.HasLog("[NG] Backfilling " + std::to_string(c.backfilled) + " samples at " +
                            std::to_string(history.FromOldest(2).a_weighted_db) + "dB"),
            c.backfilled != 0);
}

INSTANTIATE_TEST_SUITE_P(Delays, GapTest,
                         ::testing::Values(GapCase{"no_delay", 0, 0}, GapCase{"regular", 2 * kSecond, 0},
                                           GapCase{"just_under_two_periods", 3'990'000'000, 0},
                                           GapCase{"two_periods", 4 * kSecond, 1},
                                           GapCase{"five_periods", 10 * kSecond, 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LevelProcessorTest, GapSkipsTheStaleFirstFrame) {
  // After a gap the kept samples are old: the model is fed the same buffers with a construction in
  // between, so it skips the first frame of the buffer after the gap too.
  std::vector<int16_t> first = Noise(5000, 11), after = Noise(500, 12);
  ASSERT_TRUE(FeedAt(runtime_.Now() + kSecond, first));
  ASSERT_TRUE(FeedAt(runtime_.Now() + 8 * kSecond, after));
  LevelProcessor fresh;
  MosaAudioData event{};
  event.sampleCount = static_cast<uint32_t>(after.size());
  event.samples = after.data();
  Run([&] { ASSERT_TRUE(fresh.ProcessAudioBuffer(event)); });
  EXPECT_FLOAT_EQ(processor_.NewestRecord().a_weighted_db, fresh.NewestRecord().a_weighted_db);
}

TEST_F(LevelProcessorTest, ResetEmptiesHistoriesButKeepsBlockCounts) {
  uint64_t t = runtime_.Now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(FeedAt(t += 2 * kSecond, Sine(1000, 1000)));
  Run([&] { processor_.ResetProcessor(); });
  EXPECT_EQ(processor_.history_2s().count, 0u);
  EXPECT_EQ(processor_.mean_30s().a_weighted_db, 0.0f);
  EXPECT_EQ(processor_.NewestRecord().time_ns, 0u);
  // The running 30-second block goes on: its 16th record comes six buffers later.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(FeedAt(t += 2 * kSecond, Sine(1000, 1000)));
  EXPECT_EQ(processor_.history_30s().count, 0u);
  ASSERT_TRUE(FeedAt(t += 2 * kSecond, Sine(1000, 1000)));
  EXPECT_EQ(processor_.history_30s().count, 1u);
}

TEST(LevelRing, DropsTheOldestWhenFull) {
  LevelRing<int, 30> ring;
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.tail, 29u);
  for (int i = 1; i <= 31; ++i) ring.Push(i);
  EXPECT_EQ(ring.count, 30u);
  EXPECT_EQ(ring.FromOldest(0), 2);
  EXPECT_EQ(ring.Newest(), 31);
  EXPECT_EQ(ring.head, 1u);
  EXPECT_EQ(ring.tail, 0u);
  ring.Clear();
  EXPECT_EQ(ring.count, 0u);
  ring.Push(7);
  EXPECT_EQ(ring.tail, 0u);
  EXPECT_EQ(ring.Newest(), 7);
}

}  // namespace
}  // namespace noisegauge
