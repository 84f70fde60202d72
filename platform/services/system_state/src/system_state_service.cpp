#include "services/system_state.h"

namespace {
constexpr uint32_t kCmdGetFlag = 1;
constexpr uint32_t kReplyBit = 0x80000000u;
}  // namespace

void SystemStateScript::set_flag(uint32_t flag, uint64_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[flag] = value;
  failures_.erase(flag);
}

void SystemStateScript::fail_flag(uint32_t flag, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[flag] = status;
}

void SystemStateScript::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  values_.clear();
  failures_.clear();
  requests_ = 0;
  faults.clear();
}

uint32_t SystemStateScript::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

services::Bytes SystemStateScript::answer(std::span<const uint8_t> request) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_;
  uint32_t flag = services::load_le32(request, 4);
  int32_t status = NO_ERROR;
  if (request.size() != 8 || services::load_le32(request, 0) != kCmdGetFlag) {
    status = ERR_INVALID_ARGS;
  } else if (auto f = failures_.find(flag); f != failures_.end()) {
    status = f->second;
  }
  auto v = values_.find(flag);
  services::Bytes reply;
  services::append_le32(reply, kCmdGetFlag | kReplyBit);
  services::append_le32(reply, uint32_t(status));
  services::append_le64(reply, status == NO_ERROR && v != values_.end() ? v->second : 0);
  return reply;
}

SystemStateScript& system_state_script() {
  static SystemStateScript script;
  return script;
}

int system_state_service_main() {
  return services::serve_port(kSystemStatePort, 64, system_state_script().faults,
                              [](std::span<const uint8_t> req) { return system_state_script().answer(req); });
}

const uuid_t& system_state_service_uuid() {
  static const uuid_t uuid = {{0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00,
                               0x00, 0x00, 0x03}};
  return uuid;
}
