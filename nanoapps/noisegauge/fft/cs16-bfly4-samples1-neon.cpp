// First radix-4 stage: butterflies over groups of four consecutive complex values, no twiddles.

#include "cs16_arith.h"
#include "real_fft.h"

using namespace noisegauge::fft;

extern "C" void kelpfft_cs16_bfly4_samples1_ukernel__neon(size_t group_count, size_t /*quarter_bytes*/,
                                                          int16_t* data, const int16_t* /*twiddles*/,
                                                          size_t /*stride_bytes*/) {
  for (size_t g = 0; g < group_count; ++g) {
    const size_t base = 4 * g;
    Cs16 y[4];
    Butterfly4(LoadScaled(data, base, kStageScale), LoadScaled(data, base + 1, kStageScale),
               LoadScaled(data, base + 2, kStageScale), LoadScaled(data, base + 3, kStageScale), y);
    for (size_t k = 0; k < 4; ++k) Store(data, base + k, y[k]);
  }
}
