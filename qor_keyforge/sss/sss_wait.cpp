// Register waits bounded by the clock: a time-out is logged and then ends the app.
#define LOG_TAG "sss-wait"

#include "halden/log.h"
#include "hw/mmio.h"
#include "sss/sss_mb.h"

namespace {

constexpr int64_t kFeederDmaBoundNs = 1000000000;
constexpr int64_t kHashStatusBoundNs = 100000000;
constexpr int64_t kPkaBoundNs = 100000000;

// The clock, false when it cannot be read.
bool now_ns(int64_t* t) {
  return halden_gettime(t) == NO_ERROR;
}

// What a wait waits for: (value & mask) == want, or with `any` any bit of the mask.
struct Condition {
  uint32_t mask;
  uint32_t want;
  bool any;
  bool holds(uint32_t v) const { return any ? (v & mask) != 0 : (v & mask) == want; }
};

enum class Waited { at_once, held, timed_out };

// Reads the register; when the condition does not hold yet, reads it on until it holds or until
// `bound_ns` have passed since then. The register's last value in *value. A wait over at once
// returns without the final check. A clock that cannot be read counts as the time-out: the wait
// stays bounded.
Waited wait_for(volatile void* reg, Condition c, int64_t bound_ns, uint32_t* value) {
  *value = mmio_read32(reg);
  if (c.holds(*value)) return Waited::at_once;
  int64_t start = 0, now = 0;
  if (!now_ns(&start)) return Waited::timed_out;
  for (;;) {
    *value = mmio_read32(reg);
    if (c.holds(*value)) return Waited::held;
    if (!now_ns(&now) || now - start >= bound_ns) return Waited::timed_out;
  }
}

}  // namespace

void sss_wait_for_feeder_dma(uint8_t* base, uint32_t mask) {
  uint32_t v;
  const Waited w = wait_for(base + SSS_FEEDER_DMA_STATUS, {mask, mask, false}, kFeederDmaBoundNs, &v);
  if (w == Waited::at_once) return;
  if (w == Waited::timed_out) HALDEN_LOG("DMA: op 0x%08x timedout\n", v);
  // The assertion text is the register expression as written.
  // clang-format off
  HALDEN_ASSERT((mmio_read32((volatile uint32_t *)(base + ((0x0000) + (0x018C)))) & mask) == mask);
  // clang-format on
}

void sss_hash_status_wait_for_any_bit(uint8_t* base, uint32_t mask) {
  uint32_t v;
  const Waited w = wait_for(base + SSS_HASH_STATUS, {mask, 0, true}, kHashStatusBoundNs, &v);
  if (w == Waited::at_once) return;
  if (w == Waited::timed_out) HALDEN_LOG("Waiting for HASH status=0x%08x timedout\n", v);
  // The assertion text is the register expression as written.
  // clang-format off
  HALDEN_ASSERT((mmio_read32((volatile uint32_t *)(base + ((0x1000) + (0x0010)))) & mask));
  // clang-format on
}

void sss_pka_sfr1_wait_for_value(uint32_t mask, uint32_t val) {
  uint32_t v;
  const Waited w = wait_for(sss_io_base + SSS_PKA_SFR1, {mask, val, false}, kPkaBoundNs, &v);
  if (w == Waited::at_once) return;
  if (w == Waited::timed_out) HALDEN_LOG("Waiting for PKA sfr1=0x%08x timedout\n", v);
  // The assertion text is the register expression as written.
  // clang-format off
  HALDEN_ASSERT((mmio_read32((volatile uint32_t *)(((sss_io_base + 0x00004000) + 0x0004))) & mask) == val);
  // clang-format on
}
