#pragma once

// Arithmetic shared by the FFT stage kernels and the real split: rounding doubling multiply-high
// scale-downs, Q15 twiddle products and radix-4 butterflies on four complex values at a time,
// read from and written to interleaved int16 pairs. Sums and differences wrap modulo 2^16 as the
// vector lanes do.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace noisegauge::fft {

// Stages scale by 8191 / 32768 (just under 1/4), the split by 16383 / 32768 (just under 1/2).
inline constexpr int32_t kStageScale = 8191;
inline constexpr int32_t kSplitScale = 16383;

inline int16_t Wrap16(int32_t v) {
  return static_cast<int16_t>(v);
}

// q(v, c) = saturate16((2 v c + 32768) >> 16).
inline int32_t ScaleDown(int32_t v, int32_t c) {
  return std::clamp((2 * v * c + 32768) >> 16, int32_t{INT16_MIN}, int32_t{INT16_MAX});
}

// (p + 16384) >> 15. Every product of the transform fits 32 bits: stage inputs are scaled to at
// most 8192 in magnitude and table entries to 32767, and the split's sums of two 16-bit by 16-bit
// products stay below 2^31.
inline int32_t RoundQ15(int32_t p) {
  return (p + 16384) >> 15;
}

// Four complex values in separate real and imaginary lanes, as one vector pass holds them.
struct Quad {
  int32_t re[4];
  int32_t im[4];
};

// Loads data[first], data[first + step], ... (complex indices) into the first `lanes` lanes,
// scaled down by c.
inline Quad LoadScaled(const int16_t* data, size_t first, size_t step, int32_t c, size_t lanes = 4) {
  Quad q{};
  for (size_t l = 0; l < lanes; ++l) {
    q.re[l] = ScaleDown(data[2 * (first + l * step)], c);
    q.im[l] = ScaleDown(data[2 * (first + l * step) + 1], c);
  }
  return q;
}

inline void Store(int16_t* data, size_t first, size_t step, const Quad& q, size_t lanes = 4) {
  for (size_t l = 0; l < lanes; ++l) {
    data[2 * (first + l * step)] = Wrap16(q.re[l]);
    data[2 * (first + l * step) + 1] = Wrap16(q.im[l]);
  }
}

// Lane l times twiddle entry w[l * w_step]; each part rounded from Q15 and cut to 16 bits without
// saturation.
inline Quad TwiddleMul(const Quad& v, const int16_t* w, size_t w_step) {
  Quad out;
  for (size_t l = 0; l < 4; ++l) {
    const int32_t wr = w[2 * l * w_step];
    const int32_t wi = w[2 * l * w_step + 1];
    out.re[l] = Wrap16(RoundQ15(v.re[l] * wr - v.im[l] * wi));
    out.im[l] = Wrap16(RoundQ15(v.im[l] * wr + v.re[l] * wi));
  }
  return out;
}

// Radix-4 butterflies, lane by lane, sums wrapping to 16 bits:
// y0 = (a + c) + (b + d), y1 = (a - c) - i(b - d), y2 = (a + c) - (b + d), y3 = (a - c) + i(b - d).
inline void Butterfly4(const Quad& a, const Quad& b, const Quad& c, const Quad& d, Quad y[4]) {
  for (size_t l = 0; l < 4; ++l) {
    const int32_t s0r = Wrap16(a.re[l] + c.re[l]), s0i = Wrap16(a.im[l] + c.im[l]);
    const int32_t s1r = Wrap16(a.re[l] - c.re[l]), s1i = Wrap16(a.im[l] - c.im[l]);
    const int32_t s2r = Wrap16(b.re[l] + d.re[l]), s2i = Wrap16(b.im[l] + d.im[l]);
    const int32_t s3r = Wrap16(b.re[l] - d.re[l]), s3i = Wrap16(b.im[l] - d.im[l]);
    y[0].re[l] = Wrap16(s0r + s2r);
    y[0].im[l] = Wrap16(s0i + s2i);
    y[2].re[l] = Wrap16(s0r - s2r);
    y[2].im[l] = Wrap16(s0i - s2i);
    y[1].re[l] = Wrap16(s1r + s3i);
    y[1].im[l] = Wrap16(s1i - s3r);
    y[3].re[l] = Wrap16(s1r - s3i);
    y[3].im[l] = Wrap16(s1i + s3r);
  }
}

// Reports a kernel called with bad arguments and ends the nanoapp.
[[noreturn]] void KernelAssertFailed(const char* kernel, const char* source_path, int line);

}  // namespace noisegauge::fft
