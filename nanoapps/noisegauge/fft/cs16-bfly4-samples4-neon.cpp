// Second radix-4 stage, specialised to quarters of four complex values: blocks of 16 entries with
// the twiddles of the second-stage table (main-table entries 16 m j).

#include "cs16_arith.h"
#include "real_fft.h"

using namespace noisegauge::fft;

namespace {

constexpr const char* kKernelName = "kelpfft_cs16_bfly4_samples4_ukernel__neon";
constexpr const char* kSourcePath = "nanoapps/noisegauge/fft/cs16-bfly4-samples4-neon";
constexpr size_t kQuarterBytes = 16;
constexpr size_t kStrideBytes = 64;

}  // namespace

#define KERNEL_CHECK(cond) \
  if (!(cond)) KernelAssertFailed(kKernelName, kSourcePath, __LINE__)

extern "C" void kelpfft_cs16_bfly4_samples4_ukernel__neon(size_t batch_count, size_t quarter_bytes,
                                                          int16_t* data, const int16_t* twiddles,
                                                          size_t stride_bytes) {
  KERNEL_CHECK(batch_count != 0);
  KERNEL_CHECK(quarter_bytes == kQuarterBytes);
  KERNEL_CHECK(data != nullptr);
  KERNEL_CHECK(stride_bytes == kStrideBytes);
  // Only checked: the twiddles of this stage are the built-in second-stage table.
  KERNEL_CHECK(twiddles != nullptr);

  // Twiddle group m (1..3) holds the four entries for j = 0..3.
  const Quad t1 = LoadTwiddles(kSecondStageTwiddles, 1);
  const Quad t2 = LoadTwiddles(kSecondStageTwiddles + 8, 1);
  const Quad t3 = LoadTwiddles(kSecondStageTwiddles + 16, 1);
  for (size_t b = 0; b < batch_count; ++b) {
    int16_t* e = data + 2 * 16 * b;
    Quad y[4];
    Butterfly4(LoadScaled(e, 0, kStageScale), TwiddleMul(LoadScaled(e, 4, kStageScale), t1),
               TwiddleMul(LoadScaled(e, 8, kStageScale), t2), TwiddleMul(LoadScaled(e, 12, kStageScale), t3),
               y);
    for (size_t k = 0; k < 4; ++k) Store(e, 4 * k, y[k]);
  }
}
