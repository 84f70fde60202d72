/*
 * Fetches random bytes from the hwrng port in one exchange: a 4-byte count goes out, a status word
 * and the bytes come back.
 */
#include <cstring>

#include "services/hwrng.h"
#include "services/service_client.h"

extern "C" int hwrng_get_bytes(void* buf, size_t n) {
  if (n > kHwrngMaxRequest) return ERR_INVALID_ARGS;
  const uint32_t count = uint32_t(n);
  int32_t status = 0;
  iovec iov[2] = {{&status, sizeof status}, {buf, n}};
  long got = services::one_exchange(kHwrngPort, &count, sizeof count, iov, 2,
                                    [n](size_t len) { return len == 4 || len == 4 + n; });
  if (got < 0) return int(got);
  if (status != NO_ERROR) return status < 0 ? status : ERR_GENERIC;
  // For n = 16 a zero status needs 20 bytes; 4 alone give ERR_BAD_LEN.
  return size_t(got) == 4 + n ? NO_ERROR : ERR_BAD_LEN;
}
