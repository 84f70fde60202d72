/*
 * Reports a settable life-cycle value together with a settable status; what the setters store goes
 * into the answers to later well-formed requests.
 */
#include "services/sysregs.h"

namespace services {

SysregsService::SysregsService()
    : CoreService(kSysregsPort, {{0x5c, 0x3e, 0x00, 0x02, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43,
                                  0x00, 0x00, 0x00, 0x02}}) {}

void SysregsService::set_lcs(uint32_t lcs) {
  std::lock_guard lock(mu_);
  lcs_ = lcs;
}

void SysregsService::set_status(int32_t status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

Bytes SysregsService::answer(std::span<const uint8_t> request) {
  if (request.size() != 4 || word(request, 0) != 0) return reply_words({0, uint32_t(ERR_INVALID_ARGS), 0});
  // The two values are independent: a negative status_ does not blank lcs_.
  return reply_words({0, uint32_t(status_), lcs_});
}

}  // namespace services
