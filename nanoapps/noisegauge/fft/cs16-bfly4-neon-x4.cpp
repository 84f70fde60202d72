// General radix-4 stage: groups of four quarters, twiddles read from the main table at a stride.

#include "cs16_arith.h"
#include "real_fft.h"

using namespace noisegauge::fft;

namespace {

constexpr const char* kKernelName = "kelpfft_cs16_bfly4_ukernel__neon_x4";
constexpr const char* kSourcePath = "nanoapps/noisegauge/fft/cs16-bfly4-neon-x4";
constexpr size_t kComplexBytes = 4;
constexpr size_t kLaneBytes = 4 * kComplexBytes;  // one pass handles four complex values

}  // namespace

// A macro, so that __LINE__ names the check that failed.
#define KERNEL_CHECK(cond) \
  if (!(cond)) KernelAssertFailed(kKernelName, kSourcePath, __LINE__)

extern "C" void kelpfft_cs16_bfly4_ukernel__neon_x4(size_t batch_count, size_t quarter_bytes, int16_t* data,
                                                    const int16_t* twiddles, size_t stride_bytes) {
  KERNEL_CHECK(batch_count != 0);
  KERNEL_CHECK(quarter_bytes != 0);
  // The inner loop steps by four values. With a quarter of 6, the pass at j = 4 would cover 4 to 7
  // and run into the next quarter.
  KERNEL_CHECK(quarter_bytes % kLaneBytes == 0);
  KERNEL_CHECK(data != nullptr);
  KERNEL_CHECK(stride_bytes != 0);
  KERNEL_CHECK(twiddles != nullptr);

  const size_t quarter = quarter_bytes / kComplexBytes;
  const size_t stride = stride_bytes / kComplexBytes;
  for (size_t b = 0; b < batch_count; ++b) {
    // Two int16 per complex value and four quarters per group: with a quarter of 16, group 1
    // starts at int16 128.
    int16_t* e = data + 2 * 4 * quarter * b;
    for (size_t j = 0; j < quarter; j += 4) {
      // Quarter m uses table entry m * stride * j, so its lanes step by m * stride. For stride 4,
      // j = 4 and m = 3 these are entries 48, 60, 72 and 84.
      Quad y[4];
      Butterfly4(LoadScaled(e, j, kStageScale),
                 TwiddleMul(LoadScaled(e, quarter + j, kStageScale),
                            LoadTwiddles(twiddles + 2 * stride * j, stride)),
                 TwiddleMul(LoadScaled(e, 2 * quarter + j, kStageScale),
                            LoadTwiddles(twiddles + 2 * 2 * stride * j, 2 * stride)),
                 TwiddleMul(LoadScaled(e, 3 * quarter + j, kStageScale),
                            LoadTwiddles(twiddles + 2 * 3 * stride * j, 3 * stride)),
                 y);
      // All four inputs were loaded before the first store, so the results can overwrite them in
      // place.
      for (size_t k = 0; k < 4; ++k) Store(e, k * quarter + j, y[k]);
    }
  }
}
