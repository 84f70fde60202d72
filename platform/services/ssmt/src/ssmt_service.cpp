/*
 * Looks up a scripted status for the domain word in a request and records the word, so a test can
 * set the verdict beforehand and check afterwards what was asked.
 */
#include "services/ssmt.h"

namespace services {

SsmtService::SsmtService()
    : CoreService(kSsmtPort, {{0x5c, 0x3e, 0x00, 0x02, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00,
                               0x00, 0x00, 0x01}}) {}

void SsmtService::set_status(uint32_t domain, int32_t status) {
  std::lock_guard lock(mu_);
  statuses_[domain] = status;
}

std::vector<uint32_t> SsmtService::domains() const {
  std::lock_guard lock(mu_);
  return domains_;
}

Bytes SsmtService::answer(std::span<const uint8_t> request) {
  if (request.size() != 8 || word(request, 0) != 0) return reply_words({0, uint32_t(ERR_INVALID_ARGS)});
  uint32_t domain = word(request, 1);
  domains_.push_back(domain);
  // find rather than operator[], so a question about an unscripted domain adds no entry.
  auto it = statuses_.find(domain);
  return reply_words({0, uint32_t(it == statuses_.end() ? NO_ERROR : it->second)});
}

}  // namespace services
