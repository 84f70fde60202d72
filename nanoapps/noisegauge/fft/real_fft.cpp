#include "real_fft.h"

#include <array>

#include "cs16_arith.h"
#include "mosa/mosa.h"

namespace noisegauge::fft {
namespace {

// One backing array: 257 output bins (514 int16) followed by the 512 input samples; bin 256 and
// input samples 0..1 share their two int16.
alignas(16) int16_t g_fft_storage[2 * kComplexPoints + kRealPoints];

// r(p) reverses the four base-4 digits of p: p = 64a + 16b + 4c + d gives 64d + 16c + 4b + a.
constexpr std::array<uint8_t, kComplexPoints> MakeDigitReversal() {
  std::array<uint8_t, kComplexPoints> r{};
  for (size_t p = 0; p < kComplexPoints; ++p) {
    size_t a = p >> 6, b = (p >> 4) & 3, c = (p >> 2) & 3, d = p & 3;
    r[p] = static_cast<uint8_t>(64 * d + 16 * c + 4 * b + a);
  }
  return r;
}
constexpr std::array<uint8_t, kComplexPoints> kDigitReversal = MakeDigitReversal();

constexpr size_t kStageBytesPerComplex = 4;

}  // namespace

int16_t* const fft_output = g_fft_storage;
int16_t* const fft_input = g_fft_storage + 2 * kComplexPoints;

void RunRealFft() {
  int16_t* work = fft_output;
  // Z[n] = x[2n] + i x[2n + 1], loaded in digit-reversed order as 32-bit pairs.
  for (size_t p = 0; p < kComplexPoints; ++p) {
    const size_t n = kDigitReversal[p];
    work[2 * p] = fft_input[2 * n];
    work[2 * p + 1] = fft_input[2 * n + 1];
  }
  for (size_t call = 0; call < 16; ++call) {
    kelpfft_cs16_bfly4_samples1_ukernel__neon(4, 16, work + 2 * 16 * call, kSecondStageTwiddles, 64);
  }
  for (size_t quarter = 0; quarter < 4; ++quarter) {
    kelpfft_cs16_bfly4_samples4_ukernel__neon(4, 16, work + 2 * 64 * quarter, kSecondStageTwiddles, 64);
  }
  kelpfft_cs16_bfly4_ukernel__neon_x4(4, 16 * kStageBytesPerComplex, work, kMainTwiddles,
                                      4 * kStageBytesPerComplex);
  kelpfft_cs16_bfly4_ukernel__neon_x4(1, 64 * kStageBytesPerComplex, work, kMainTwiddles,
                                      kStageBytesPerComplex);
  SplitRealSpectrum(kComplexPoints, work, kSplitTwiddles);
}

void SplitRealSpectrum(size_t n, int16_t* data, const int16_t* split_twiddles) {
  const int32_t z0_re = ScaleDown(data[0], kSplitScale);
  const int32_t z0_im = ScaleDown(data[1], kSplitScale);
  data[0] = Wrap16(z0_re + z0_im);
  data[1] = 0;
  data[2 * n] = Wrap16(z0_re - z0_im);
  data[2 * n + 1] = 0;
  for (size_t k = 1; k <= n / 2; ++k) {
    int16_t* bin = data + 2 * k;
    int16_t* partner = data + 2 * (n - k);
    const int32_t zk_re = ScaleDown(bin[0], kSplitScale), zk_im = ScaleDown(bin[1], kSplitScale);
    const int32_t zn_re = ScaleDown(partner[0], kSplitScale);
    const int32_t zn_im = ScaleDown(partner[1], kSplitScale);
    const int32_t a_re = zk_re + zn_re;
    const int32_t a_im = zk_im - zn_im;
    const int32_t b_re = Wrap16(zk_re - zn_re);
    const int32_t b_im = Wrap16(zk_im + zn_im);
    const int16_t* s = split_twiddles + 2 * (k - 1);
    const int32_t t_re = RoundQ15(b_re * s[0] - b_im * s[1]);
    const int32_t t_im = RoundQ15(b_im * s[0] + b_re * s[1]);
    // Halved by an arithmetic shift (toward minus infinity); for k = n / 2 both bins coincide.
    bin[0] = Wrap16((a_re + t_re) >> 1);
    bin[1] = Wrap16((a_im + t_im) >> 1);
    partner[0] = Wrap16((a_re - t_re) >> 1);
    partner[1] = Wrap16((t_im - a_im) >> 1);
  }
}

void KernelAssertFailed(const char* kernel, const char* source_path, int line) {
  mosaLog(MOSA_LOG_ERROR, "MOSA_ASSERT in %s at %s:%d", kernel, source_path, line);
  mosaAbort(0);
}

}  // namespace noisegauge::fft
