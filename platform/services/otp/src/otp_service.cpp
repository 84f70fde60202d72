/*
 * Serves the rollback version that the setter stores, as the second word of an 8-byte reply.
 */
#include "services/otp.h"

namespace services {

OtpService::OtpService()
    : CoreService(kOtpPort, {{0x5c, 0x3e, 0x00, 0x02, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00,
                              0x00, 0x00, 0x04}}) {}

void OtpService::set_committed_version(int32_t version) {
  std::lock_guard lock(mu_);
  version_ = version;
}

Bytes OtpService::answer(std::span<const uint8_t> request) {
  if (request.size() != 4 || word(request, 0) != 1) return reply_words({0, uint32_t(ERR_INVALID_ARGS)});
  // The cast keeps the bits: a version of -2 goes out as 0xFFFFFFFE.
  return reply_words({0, uint32_t(version_)});
}

}  // namespace services
