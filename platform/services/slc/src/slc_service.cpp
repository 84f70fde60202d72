#include "hw/phys.h"
#include "services/slc.h"

namespace services {

SlcService::SlcService()
    : CoreService(kSlcPort, {{0x5c, 0x3e, 0x00, 0x02, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00,
                              0x00, 0x00, 0x03}}) {}

void SlcService::fail_call(uint32_t nth, int32_t status) {
  std::lock_guard lock(mu_);
  failures_[nth] = status;
}

std::map<uint32_t, SlcService::Region> SlcService::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::vector<SlcService::Request> SlcService::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool SlcService::requester_write(uint64_t pa, const void* bytes, size_t len) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : live_) {
      if (len != 0 && pa < r.base + r.size && r.base < pa + len) {
        refused_.push_back({pa, len});
        return false;
      }
    }
  }
  return hw::phys_write(pa, bytes, len);
}

std::vector<SlcService::Write> SlcService::refused_writes() const {
  std::lock_guard lock(mu_);
  return refused_;
}

Bytes SlcService::answer(std::span<const uint8_t> request) {
  // Requests of a wrong size count as well, so the n in fail_call() covers them.
  auto failure = failures_.find(++seen_);
  if (request.size() != sizeof(Request)) {
    return reply_words({0, uint32_t(failure != failures_.end() ? failure->second : ERR_INVALID_ARGS)});
  }
  Request r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = word(request, i);
  log_.push_back(r);
  // With a scripted failure apply() is not run, so no region changes and no id is used up.
  return reply_words({0, uint32_t(failure != failures_.end() ? failure->second : apply(r))});
}

int32_t SlcService::apply(const Request& r) {
  switch (r[0]) {
    case kAllocate: {
      uint32_t id = next_id_++;
      // Base words {0x1000, 0x8} give 0x800001000.
      live_[id] = Region{uint64_t{r[2]} << 32 | r[1], r[3], r[5], 0};
      return int32_t(id);
    }
    case kUpdate:
    case kRelease: {
      auto it = live_.find(r[1]);
      if (it == live_.end()) return ERR_NOT_FOUND;
      if (r[0] == kUpdate)
        it->second.protection = r[2];
      else
        live_.erase(it);
      return NO_ERROR;
    }
    default:
      return ERR_INVALID_ARGS;
  }
}

}  // namespace services
