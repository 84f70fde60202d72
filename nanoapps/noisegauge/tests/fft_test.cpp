// The fixed-point real FFT against closed-form spectra and against numpy's float transform.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fft/real_fft.h"
#include "hosted.h"
#include "testsupport/oracle.h"

namespace noisegauge::fft {
namespace {

// Runs the transform through its shared input and output buffers and compares the bins with known
// spectra, first in closed form and then from numpy. Transform copies the bins out, so a result
// outlives the next run. The twiddle tables are checked entry by entry against their angles, which
// separates a wrong table from a wrong stage. The last test calls the stage kernels directly with
// bad arguments and expects each call to abort.
struct Bin {
  int re;
  int im;
};

std::vector<Bin> Transform(const std::vector<int16_t>& x) {
  // Copies kRealPoints samples whatever the size of x, so x must hold at least that many.
  std::memcpy(fft_input, x.data(), kRealPoints * sizeof(int16_t));
  RunRealFft();
  std::vector<Bin> bins(kOutputBins);
  for (size_t k = 0; k < kOutputBins; ++k) bins[k] = {fft_output[2 * k], fft_output[2 * k + 1]};
  return bins;
}

std::vector<int16_t> Signal(double (*f)(size_t)) {
  std::vector<int16_t> x(kRealPoints);
  // The cast truncates towards zero, so signals that need the nearest integer round it themselves;
  // the value must fit in 16 bits.
  for (size_t n = 0; n < kRealPoints; ++n) x[n] = static_cast<int16_t>(f(n));
  return x;
}

TEST(TwiddleTables, EntriesFollowTheirAngles) {
  auto expect = [](const int16_t* table, size_t entry, double angle) {
    EXPECT_EQ(table[2 * entry], std::lround(32767 * std::cos(angle))) << entry;
    EXPECT_EQ(table[2 * entry + 1], std::lround(-32767 * std::sin(angle))) << entry;
  };
  for (size_t k = 0; k < 256; ++k) expect(kMainTwiddles, k, 2 * M_PI * k / 256);
  for (size_t m = 1; m <= 3; ++m) {
    for (size_t j = 0; j < 4; ++j) {
      // Twelve entries in three groups of four: m = 2, j = 3 is entry 7, at the angle 2 pi * 6 /
      // 16.
      expect(kSecondStageTwiddles, 4 * (m - 1) + j, 2 * M_PI * m * j / 16);
    }
  }
  // Entry 0 lies one step past a quarter turn, at 2 pi * 129 / 512, so its cosine is slightly
  // negative: -402 after scaling.
  for (size_t i = 0; i < 128; ++i) expect(kSplitTwiddles, i, 2 * M_PI * (129 + i) / 512);
  EXPECT_EQ(kMainTwiddles[2], 32757);
  EXPECT_EQ(kMainTwiddles[3], -804);
  EXPECT_EQ(kSplitTwiddles[0], -402);
  EXPECT_EQ(kSplitTwiddles[1], -32765);
}

struct ClosedFormCase {
  const char* name;
  double (*signal)(size_t n);
  size_t peak_bin;  // the one bin that is not about 0 (kOutputBins: none)
  Bin peak;
  int tolerance;
};

void PrintTo(const ClosedFormCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedFormSpectrum : public ::testing::TestWithParam<ClosedFormCase> {};

TEST_P(ClosedFormSpectrum, MatchesTheExpectedBins) {
  const ClosedFormCase& c = GetParam();
  const std::vector<Bin> bins = Transform(Signal(c.signal));
  for (size_t k = 0; k < kOutputBins; ++k) {
    const Bin want = k == c.peak_bin ? c.peak : Bin{0, 0};
    EXPECT_NEAR(bins[k].re, want.re, c.tolerance) << c.name << " bin " << k;
    EXPECT_NEAR(bins[k].im, want.im, c.tolerance) << c.name << " bin " << k;
  }
}

// A cosine of amplitude 32767 puts half of it, 16383.5, in its bin, and the fixed-point gain takes
// about 9 off: 16374. The alternating signal puts its whole 32767.5 in bin 256, less about 18:
// 32750.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedFormSpectrum,
    ::testing::Values(ClosedFormCase{"zero", [](size_t) { return 0.0; }, kOutputBins, {0, 0}, 0},
                      ClosedFormCase{"constant 1000", [](size_t) { return 1000.0; }, 0, {1000, 0}, 0},
                      ClosedFormCase{
                          "cosine at bin 64",
                          [](size_t n) { return std::round(32767 * std::cos(2 * M_PI * 64 * n / 512)); },
                          64,
                          {16374, 0},
                          2},
                      ClosedFormCase{"alternating full scale",
                                     [](size_t n) { return n % 2 == 0 ? 32767.0 : -32768.0; },
                                     256,
                                     {32750, 0},
                                     2}),
    [](const auto& param_info) {
      std::string name = param_info.param.name;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "cosine at
      // bin 64" becomes cosine_at_bin_64.
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(RealFft, ImpulseSpreadsEvenlyOverEveryBin) {
  std::vector<int16_t> x(kRealPoints, 0);
  // 32767 / 512 is 63.998, which rounds to 64 in each bin; an impulse at sample 0 has no phase
  // shift, so the imaginary parts are 0.
  x[0] = 32767;
  for (const Bin& b : Transform(x)) {
    EXPECT_EQ(b.re, 64);
    EXPECT_EQ(b.im, 0);
  }
}

// Random full-scale and structured inputs against numpy.fft.rfft(x) / 512. Each stage scales by
// 8191/8192 of a quarter and the split by 16383/16384 of a half, so the bins carry that gain
// (18 units at full-scale DC); what is left is rounding.
TEST(RealFft, AgreesWithNumpyWithinRounding) {
  std::mt19937 rng(20240613);
  std::vector<std::vector<int16_t>> inputs;
  for (int i = 0; i < 8; ++i) {
    std::vector<int16_t> x(kRealPoints);
    std::uniform_int_distribution<int> full(-32768, 32767);
    std::uniform_int_distribution<int> small(-300, 300);
    // Even rounds use the full 16-bit range and odd ones stay within 300, where rounding weighs
    // more against the signal.
    for (auto& v : x) v = static_cast<int16_t>(i % 2 == 0 ? full(rng) : small(rng));
    inputs.push_back(x);
  }
  inputs.push_back(std::vector<int16_t>(kRealPoints, -32768));
  // 37.3 cycles fall between two bins, so the energy spreads over many bins instead of one.
  inputs.push_back(Signal([](size_t n) { return std::round(20000 * std::sin(2 * M_PI * 37.3 * n / 512)); }));
  inputs.push_back(Signal([](size_t n) { return n < 256 ? 32767.0 : -32768.0; }));

  std::ostringstream in;
  for (const auto& x : inputs) {
    const std::vector<Bin> bins = Transform(x);
    // Two lines per input, samples and then re im pairs; the script steps through them in twos,
    // and its len(lines) - 1 leaves out the empty string after the last newline.
    for (int16_t v : x) in << v << ' ';
    in << '\n';
    for (const Bin& b : bins) in << b.re << ' ' << b.im << ' ';
    in << '\n';
  }
  const testsupport::OracleResult r = testsupport::run_oracle_code(R"(
import sys, numpy as np
lines = sys.stdin.read().split('\n')
worst = 0.0
for i in range(0, len(lines) - 1, 2):
    x = np.array(lines[i].split(), dtype=np.float64)
    got = np.array(lines[i + 1].split(), dtype=np.float64).reshape(-1, 2)
    want = np.fft.rfft(x) / 512 * (8191 / 8192) ** 4 * (16383 / 16384)
    worst = max(worst, np.max(np.abs(got[:, 0] - want.real)), np.max(np.abs(got[:, 1] - want.imag)))
print(worst)
)",
                                                                   {}, in.str());
  // Checked first, since std::stod throws on output that holds no number.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const double worst = std::stod(r.out);
  EXPECT_LE(worst, 4.0);
  EXPECT_GT(worst, 0.0);  // fixed point cannot be exact on random data: the oracle compared real values
}

}  // namespace
}  // namespace noisegauge::fft

namespace noisegauge::fft {
namespace {

using KernelDeath = noisegauge::testing::HostedTest;

using Kernel = void (*)(size_t, size_t, int16_t*, const int16_t*, size_t);

struct BadCall {
  const char* what;
  size_t batch;
  size_t quarter_bytes;
  bool null_data;
  bool null_twiddles;
  size_t stride_bytes;
};

struct KernelChecks {
  Kernel kernel;
  const int16_t* twiddles;
  const char* log_pattern;
  std::vector<BadCall> calls;
};

// Each row breaks one argument of an otherwise valid call; the kernel logs its name, source and
// line and aborts.
TEST_F(KernelDeath, StageKernelsRefuseBadArguments) {
  // The valid calls are batch 4, quarter 16, stride 64 for the first kernel and batch 4, quarter
  // 64, stride 16 for the second.
  const KernelChecks kernels[] = {
      {kelpfft_cs16_bfly4_samples4_ukernel__neon,
       kSecondStageTwiddles,
       "MOSA_ASSERT in kelpfft_cs16_bfly4_samples4_ukernel__neon at "
       "nanoapps/noisegauge/fft/cs16-bfly4-samples4-neon:[0-9]+",
       {{"batch 0", 0, 16, false, false, 64},
        {"quarter 32", 4, 32, false, false, 64},
        {"null data", 4, 16, true, false, 64},
        {"stride 16", 4, 16, false, false, 16},
        {"null twiddles", 4, 16, false, true, 64}}},
      {kelpfft_cs16_bfly4_ukernel__neon_x4,
       kMainTwiddles,
       "MOSA_ASSERT in kelpfft_cs16_bfly4_ukernel__neon_x4 at "
       "nanoapps/noisegauge/fft/cs16-bfly4-neon-x4:[0-9]+",
       {{"batch 0", 0, 64, false, false, 16},
        {"quarter 0", 4, 0, false, false, 16},
        {"quarter 20", 4, 20, false, false, 16},
        {"null data", 4, 64, true, false, 16},
        {"stride 0", 4, 64, false, false, 0},
        {"null twiddles", 4, 64, false, true, 16}}},
  };
  for (const KernelChecks& k : kernels) {
    for (const BadCall& c : k.calls) {
      SCOPED_TRACE(c.what);
      // EXPECT_DEATH makes the call in a child process, so the abort ends only the child and the
      // loop goes on to the next row. The pattern is matched against stderr, where the fixture's
      // echo_logs option puts the assert line.
      EXPECT_DEATH(Run([&] {
                     k.kernel(c.batch, c.quarter_bytes, c.null_data ? nullptr : fft_output,
                              c.null_twiddles ? nullptr : k.twiddles, c.stride_bytes);
                   }),
                   k.log_pattern);
    }
  }
}

}  // namespace
}  // namespace noisegauge::fft
