// Random bytes from the engine's TRNG, retried once on the alternative source when the engine asks
// for it. The window words that held random bytes are wiped on every path.
#define LOG_TAG "sss-rng"

#include "halden/err.h"
#include "halden/log.h"
#include "sss/sss_mb.h"
#include "sss/sss_pk.h"

namespace {

constexpr uint32_t kErrRetry = 0x450F;
constexpr uint32_t kData = 4;
constexpr uint32_t kRngCount = SSS_MB_PARAM1;  // the delivered count

}  // namespace

int32_t mb_rng_cmd(uint8_t* buf, size_t count, uint32_t command, uint32_t source) {
  const size_t len = count;
  HALDEN_ASSERT(len <= SSS_RNG_MAX_DATA_LEN);
  sss_mb_begin(uint32_t(len), source, 0);
  uint32_t err = sss_mb_exec_cmd(command);
  int32_t rc;
  if (err == kErrRetry) {
    rc = ERR_RETRY;
  } else if (err != 0) {
    rc = ERR_GENERIC;
  } else {
    size_t delivered = sss_mb_read32(kRngCount);
    if (delivered > len) delivered = len;
    if (reinterpret_cast<uintptr_t>(buf) % 4 != 0 || delivered % 4 != 0) {
      rc = ERR_NOT_IMPLEMENTED;
    } else {
      sss_read_fifo(kData, buf, delivered);
      rc = int32_t(delivered);
    }
  }
  sss_wipe_fifo(kData, len);
  return rc;
}

int32_t rng(uint8_t* buf, size_t count) {
  int32_t rc = mb_rng_cmd(buf, count, kSssCmdRng, kSssRngSourceNormal);
  if (rc == ERR_RETRY) rc = mb_rng_cmd(buf, count, kSssCmdRng, kSssRngSourceAlternative);
  return rc;
}
