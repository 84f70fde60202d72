// First radix-4 stage: butterflies over groups of four consecutive complex values, no twiddles;
// four groups per pass, a remainder one group at a time.

#include "cs16_arith.h"
#include "real_fft.h"

using namespace noisegauge::fft;

namespace {

// Four groups of four values: transposed so that each lane holds one group.
void FourGroups(int16_t* data) {
  Quad q[4];
  for (size_t g = 0; g < 4; ++g) q[g] = LoadScaled(data, 4 * g, kStageScale);
  Transpose(q);
  Quad y[4];
  Butterfly4(q[0], q[1], q[2], q[3], y);
  Transpose(y);
  for (size_t g = 0; g < 4; ++g) Store(data, 4 * g, y[g]);
}

}  // namespace

extern "C" void kelpfft_cs16_bfly4_samples1_ukernel__neon(size_t group_count, size_t /*quarter_bytes*/,
                                                          int16_t* data, const int16_t* /*twiddles*/,
                                                          size_t /*stride_bytes*/) {
  size_t g = 0;
  for (; g + 4 <= group_count; g += 4) FourGroups(data + 2 * 4 * g);
  for (; g < group_count; ++g) {
    // One group in the first lane of a pass; the other lanes work on zeros.
    int16_t pass[2 * 16] = {};
    std::memcpy(pass, data + 2 * 4 * g, 4 * 2 * sizeof(int16_t));
    FourGroups(pass);
    std::memcpy(data + 2 * 4 * g, pass, 4 * 2 * sizeof(int16_t));
  }
}
