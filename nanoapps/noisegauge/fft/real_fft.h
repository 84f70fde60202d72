#pragma once

// Fixed-point real FFT of the noisegauge nanoapp: 512 int16 samples in, 257 complex int16 bins of
// about DFT / 512 out. The 512 samples are packed as 256 complex values, run through four radix-4
// stages (each scales by just under 1/4) and a split step (just under 1/2), so nothing overflows.
//
// Complex values are interleaved int16 pairs {re, im} throughout. The input and the output live in
// one static array: the 257-bin output first, then the 512 input samples, so that the Nyquist bin
// (bin 256) overwrites input samples 0 and 1, which are consumed by then.

#include <cstddef>
#include <cstdint>

namespace noisegauge::fft {

inline constexpr size_t kRealPoints = 512;
inline constexpr size_t kComplexPoints = kRealPoints / 2;  // 256
inline constexpr size_t kOutputBins = kComplexPoints + 1;  // 257

// Interleaved twiddle tables (read-only data).
extern const int16_t kMainTwiddles[2 * kComplexPoints];
extern const int16_t kSecondStageTwiddles[2 * 12];
extern const int16_t kSplitTwiddles[2 * kComplexPoints / 2];

// The level processor writes its frame here and reads the bins back from here.
extern int16_t* const fft_input;   // kRealPoints samples
extern int16_t* const fft_output;  // kOutputBins interleaved bins

// Transforms fft_input into fft_output.
void RunRealFft();

// The real split of a 2n-point real transform packed as n complex values, in place; writes n + 1
// bins (bin n lands right after bin n - 1). `split_twiddles` holds n / 2 entries.
void SplitRealSpectrum(size_t n, int16_t* data, const int16_t* split_twiddles);

}  // namespace noisegauge::fft

extern "C" {

// Stage kernels, four butterflies per pass. Complex data are interleaved int16 pairs; sizes and
// strides are in bytes. See cs16-bfly4-*.cpp.
void kelpfft_cs16_bfly4_samples1_ukernel__neon(size_t group_count, size_t quarter_bytes, int16_t* data,
                                               const int16_t* twiddles, size_t stride_bytes);
void kelpfft_cs16_bfly4_samples4_ukernel__neon(size_t batch_count, size_t quarter_bytes, int16_t* data,
                                               const int16_t* twiddles, size_t stride_bytes);
void kelpfft_cs16_bfly4_ukernel__neon_x4(size_t batch_count, size_t quarter_bytes, int16_t* data,
                                         const int16_t* twiddles, size_t stride_bytes);
}
