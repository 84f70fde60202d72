// First radix-4 stage: butterflies over groups of four consecutive complex values, no twiddles;
// four groups per pass, a remainder one group at a time.

#include "cs16_arith.h"
#include "real_fft.h"

using namespace noisegauge::fft;

namespace {

// Groups g .. g + lanes - 1 in the lanes: value k of group g sits at 4 g + k.
void Groups(int16_t* data, size_t g, size_t lanes) {
  Quad y[4];
  Butterfly4(LoadScaled(data, 4 * g, 4, kStageScale, lanes),
             LoadScaled(data, 4 * g + 1, 4, kStageScale, lanes),
             LoadScaled(data, 4 * g + 2, 4, kStageScale, lanes),
             LoadScaled(data, 4 * g + 3, 4, kStageScale, lanes), y);
  for (size_t k = 0; k < 4; ++k) Store(data, 4 * g + k, 4, y[k], lanes);
}

}  // namespace

extern "C" void kelpfft_cs16_bfly4_samples1_ukernel__neon(size_t group_count, size_t /*quarter_bytes*/,
                                                          int16_t* data, const int16_t* /*twiddles*/,
                                                          size_t /*stride_bytes*/) {
  size_t g = 0;
  for (; g + 4 <= group_count; g += 4) Groups(data, g, 4);
  for (; g < group_count; ++g) Groups(data, g, 1);
}
