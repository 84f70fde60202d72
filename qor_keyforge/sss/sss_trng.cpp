// TRNG health check before every mailbox command.
#define LOG_TAG "sss-trng"

#include "halden/log.h"
#include "sss/sss_mb.h"

namespace {

// Makes sure the TRNG reports no failed self-test, reprogramming it when it does, and ends the app
// through an assertion if the failure persists. The test result is read only after the ready bits
// are set.
constexpr uint32_t kTrngControl = 0x1440;
constexpr uint32_t kTrngTestStat = 0x1444;
constexpr uint32_t kTrng144C = 0x144C;
constexpr uint32_t kTrng1450 = 0x1450;
constexpr uint32_t kTrngStatus = 0x1460;
constexpr uint32_t kTrng1500 = 0x1500;
constexpr uint32_t kTrng1574 = 0x1574;
constexpr uint32_t kTrngReady = 0x6;
constexpr int kMaxReprogrammings = 10;

void wait_ready() {
  // Both bits of the mask, 0x2 and 0x4, must be set; one alone keeps the loop going.
  while ((sss_sfr_read32(kTrngStatus) & kTrngReady) != kTrngReady) {
  }
}

void reprogram() {
  sss_sfr_write32(kTrngControl, 0xE);
  sss_sfr_write32(kTrng1450, 1);
  sss_sfr_write32(kTrng144C, 1);
  sss_sfr_write32(kTrng1500, 0x80);
  sss_sfr_write32(kTrng1574, 0x2000);
}

// 0 when the TRNG passes its self-tests, possibly after reprogramming; ERR_BAD_STATE otherwise.
int trng_check() {
  wait_ready();
  uint32_t stat = sss_sfr_read32(kTrngTestStat);
  for (int i = 0; stat != 0 && i < kMaxReprogrammings; ++i) {
    HALDEN_LOG("Unexpected TRNG_TEST_STAT = 0x%08x\n", stat);
    reprogram();
    wait_ready();
    // Read again after each attempt, so a tenth reprogramming that helps still counts as success.
    stat = sss_sfr_read32(kTrngTestStat);
  }
  if (stat == 0) return NO_ERROR;
  HALDEN_LOG("Unexpected TRNG_TEST_STAT = 0x%08x\n", stat);
  return ERR_BAD_STATE;
}

}  // namespace

void sss_assert_trng_health() {
  int rc = trng_check();
  HALDEN_ASSERT(!rc);
}
