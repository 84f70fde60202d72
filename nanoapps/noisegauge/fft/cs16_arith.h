#pragma once

// Arithmetic shared by the FFT stage kernels and the real split: rounding doubling multiply-high
// scale-downs, Q15 twiddle products and radix-4 butterflies. The kernels hold four complex values
// per 128-bit register, interleaved {re, im} int16 as they lie in memory; the host's SSSE3 gives
// the rounding doubling multiply-high (pmulhrsw) and the pairwise multiply-add that NEON's
// vqrdmulh and vmlal give on the device. Sums and differences wrap modulo 2^16 as the lanes do.

#include <tmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace noisegauge::fft {

// Stages scale by 8191 / 32768 (just under 1/4), the split by 16383 / 32768 (just under 1/2).
inline constexpr int16_t kStageScale = 8191;
inline constexpr int16_t kSplitScale = 16383;

inline int16_t Wrap16(int32_t v) {
  return static_cast<int16_t>(v);
}

// q(v, c) = saturate16((2 v c + 32768) >> 16), one value.
inline int32_t ScaleDown(int32_t v, int32_t c) {
  return std::clamp((2 * v * c + 32768) >> 16, int32_t{INT16_MIN}, int32_t{INT16_MAX});
}

// (p + 16384) >> 15. Every product of the transform fits 32 bits: stage inputs are scaled to at
// most 8192 in magnitude and table entries to 32767, and the split's sums of two 16-bit by 16-bit
// products stay below 2^31.
inline int32_t RoundQ15(int32_t p) {
  return (p + 16384) >> 15;
}

// Four complex values.
using Quad = __m128i;

inline Quad Load(const int16_t* data, size_t index) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * index));
}

inline void Store(int16_t* data, size_t index, Quad v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 2 * index), v);
}

// pmulhrsw is (v c + 2^14) >> 15, the same as q(v, c), and saturates only for -32768 * -32768.
inline Quad ScaleDown(Quad v, int16_t c) {
  return _mm_mulhrs_epi16(v, _mm_set1_epi16(c));
}

inline Quad LoadScaled(const int16_t* data, size_t index, int16_t c) {
  return ScaleDown(Load(data, index), c);
}

// Table entries w[0], w[step], w[2 step] and w[3 step] (complex indices).
inline Quad LoadTwiddles(const int16_t* w, size_t step) {
  int32_t t[4];
  for (size_t l = 0; l < 4; ++l) std::memcpy(&t[l], w + 2 * l * step, sizeof(t[l]));
  return _mm_setr_epi32(t[0], t[1], t[2], t[3]);
}

// +1 on the real, -1 on the imaginary parts.
inline Quad PlusMinus() {
  return _mm_set1_epi32(static_cast<int32_t>(0xFFFF0001u));
}

// {re, im} -> {im, re} in every lane.
inline Quad SwapParts(Quad v) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}

// v × w lane by lane, each part rounded from Q15 and cut to 16 bits without saturation. The table
// holds no -32768, so negating its imaginary parts is exact.
inline Quad TwiddleMul(Quad v, Quad w) {
  const Quad rounding = _mm_set1_epi32(16384);
  Quad re = _mm_madd_epi16(v, _mm_sign_epi16(w, PlusMinus()));  // v.re w.re - v.im w.im
  Quad im = _mm_madd_epi16(v, SwapParts(w));                    // v.re w.im + v.im w.re
  re = _mm_srai_epi32(_mm_add_epi32(re, rounding), 15);
  im = _mm_srai_epi32(_mm_add_epi32(im, rounding), 15);
  return _mm_or_si128(_mm_and_si128(re, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(im, 16));
}

// Radix-4 butterflies: y0 = (a + c) + (b + d), y1 = (a - c) - i(b - d), y2 = (a + c) - (b + d),
// y3 = (a - c) + i(b - d).
inline void Butterfly4(Quad a, Quad b, Quad c, Quad d, Quad y[4]) {
  const Quad s0 = _mm_add_epi16(a, c);
  const Quad s1 = _mm_sub_epi16(a, c);
  const Quad s2 = _mm_add_epi16(b, d);
  // -i (b - d) = {(b - d).im, -(b - d).re}
  const Quad t = _mm_sign_epi16(SwapParts(_mm_sub_epi16(b, d)), PlusMinus());
  y[0] = _mm_add_epi16(s0, s2);
  y[1] = _mm_add_epi16(s1, t);
  y[2] = _mm_sub_epi16(s0, s2);
  y[3] = _mm_sub_epi16(s1, t);
}

// Exchanges rows and columns of four quads of four complex values.
inline void Transpose(Quad q[4]) {
  const Quad t0 = _mm_unpacklo_epi32(q[0], q[1]);
  const Quad t1 = _mm_unpacklo_epi32(q[2], q[3]);
  const Quad t2 = _mm_unpackhi_epi32(q[0], q[1]);
  const Quad t3 = _mm_unpackhi_epi32(q[2], q[3]);
  q[0] = _mm_unpacklo_epi64(t0, t1);
  q[1] = _mm_unpackhi_epi64(t0, t1);
  q[2] = _mm_unpacklo_epi64(t2, t3);
  q[3] = _mm_unpackhi_epi64(t2, t3);
}

// Reports a kernel called with bad arguments and ends the nanoapp.
[[noreturn]] void KernelAssertFailed(const char* kernel, const char* source_path, int line);

}  // namespace noisegauge::fft
