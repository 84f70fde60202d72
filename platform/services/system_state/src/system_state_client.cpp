/*
 * Asks the system-state port for one flag in a single exchange and unpacks the fixed-size reply
 * into a status and a value.
 */
#include <cstring>

#include "services/service_client.h"
#include "services/system_state.h"

namespace {
constexpr uint32_t kCmdGetFlag = 1;
constexpr size_t kReplySize = 16;
}  // namespace

extern "C" int system_state_get_flag(uint32_t flag, uint64_t* value) {
  const uint32_t req[2] = {kCmdGetFlag, flag};
  uint8_t reply[kReplySize] = {};
  iovec iov{reply, sizeof reply};
  long n = services::one_exchange(kSystemStatePort, req, sizeof req, &iov, 1,
                                  [](size_t len) { return len == kReplySize; });
  if (n < 0) return int(n);
  if (size_t(n) != kReplySize) return ERR_BAD_LEN;
  int32_t status = 0;
  std::memcpy(&status, reply + 4, 4);
  // The value is copied only on status 0; after a failure the caller's variable keeps its old
  // content.
  if (status == NO_ERROR) std::memcpy(value, reply + 8, 8);
  return status;
}
