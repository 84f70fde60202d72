#pragma once

// Arithmetic shared by the FFT stage kernels and the real split: rounding doubling multiply-high
// scale-downs, Q15 twiddle products and the radix-4 butterfly, all on interleaved int16 pairs.
// Sums and differences wrap modulo 2^16 as the vector lanes do.

#include <cstddef>
#include <cstdint>

namespace noisegauge::fft {

struct Cs16 {
  int16_t re;
  int16_t im;
};

// Stages scale by 8191 / 32768 (just under 1/4), the split by 16383 / 32768 (just under 1/2).
inline constexpr int32_t kStageScale = 8191;
inline constexpr int32_t kSplitScale = 16383;

inline int16_t Wrap16(int32_t v) {
  return static_cast<int16_t>(v);
}

inline int16_t Saturate16(int32_t v) {
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(v);
}

// q(v, c) = saturate16((2 v c + 32768) >> 16).
inline int16_t ScaleDown(int16_t v, int32_t c) {
  return Saturate16((2 * static_cast<int32_t>(v) * c + 32768) >> 16);
}

inline Cs16 Load(const int16_t* data, size_t index) {
  return {data[2 * index], data[2 * index + 1]};
}

inline void Store(int16_t* data, size_t index, Cs16 v) {
  data[2 * index] = v.re;
  data[2 * index + 1] = v.im;
}

inline Cs16 LoadScaled(const int16_t* data, size_t index, int32_t c) {
  Cs16 v = Load(data, index);
  return {ScaleDown(v.re, c), ScaleDown(v.im, c)};
}

// (p + 16384) >> 15 of a product formed in 32 bits; computed wider so that no sum can overflow.
inline int32_t RoundQ15(int64_t p) {
  return static_cast<int32_t>((p + 16384) >> 15);
}

// v × w with each part rounded from Q15 and cut to 16 bits without saturation.
inline Cs16 TwiddleMul(Cs16 v, const int16_t* w) {
  int64_t re = int64_t{v.re} * w[0] - int64_t{v.im} * w[1];
  int64_t im = int64_t{v.im} * w[0] + int64_t{v.re} * w[1];
  return {Wrap16(RoundQ15(re)), Wrap16(RoundQ15(im))};
}

inline Cs16 Add(Cs16 a, Cs16 b) {
  return {Wrap16(a.re + b.re), Wrap16(a.im + b.im)};
}
inline Cs16 Sub(Cs16 a, Cs16 b) {
  return {Wrap16(a.re - b.re), Wrap16(a.im - b.im)};
}

// Radix-4 butterfly: y[0] = (a + c) + (b + d), y[1] = (a - c) - i(b - d),
// y[2] = (a + c) - (b + d), y[3] = (a - c) + i(b - d).
inline void Butterfly4(Cs16 a, Cs16 b, Cs16 c, Cs16 d, Cs16 y[4]) {
  Cs16 s0 = Add(a, c);
  Cs16 s1 = Sub(a, c);
  Cs16 s2 = Add(b, d);
  Cs16 s3 = Sub(b, d);
  y[0] = Add(s0, s2);
  y[2] = Sub(s0, s2);
  y[1] = {Wrap16(s1.re + s3.im), Wrap16(s1.im - s3.re)};
  y[3] = {Wrap16(s1.re - s3.im), Wrap16(s1.im + s3.re)};
}

// Reports a kernel called with bad arguments and ends the nanoapp.
[[noreturn]] void KernelAssertFailed(const char* kernel, const char* source_path, int line);

}  // namespace noisegauge::fft
