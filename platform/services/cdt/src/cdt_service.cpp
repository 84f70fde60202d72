#include "services/cdt.h"

namespace {
constexpr uint32_t kCmdGetFlag = 2;
constexpr uint32_t kCmdGetFlagReply = 3;
}  // namespace

void CdtScript::set_flag(uint32_t flag, uint64_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[flag] = value;
  failures_.erase(flag);
}

void CdtScript::fail_flag(uint32_t flag, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[flag] = status;
}

void CdtScript::set_reply_command(std::optional<uint32_t> cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_cmd_ = cmd;
}

void CdtScript::set_reply_flag(std::optional<uint32_t> flag) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_flag_ = flag;
}

void CdtScript::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  values_.clear();
  failures_.clear();
  reply_cmd_.reset();
  reply_flag_.reset();
  requests_ = 0;
  faults.clear();
}

uint32_t CdtScript::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

services::Bytes CdtScript::answer(std::span<const uint8_t> request) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_;
  uint32_t flag = services::load_le32(request, 8);
  int32_t status = NO_ERROR;
  if (request.size() != 12 || services::load_le32(request, 0) != kCmdGetFlag) {
    status = ERR_INVALID_ARGS;
  } else if (auto f = failures_.find(flag); f != failures_.end()) {
    status = f->second;
  }
  services::Bytes reply;
  services::append_le32(reply, reply_cmd_.value_or(kCmdGetFlagReply));
  services::append_le32(reply, uint32_t(status));
  if (status != NO_ERROR) return reply;
  auto v = values_.find(flag);
  services::append_le32(reply, reply_flag_.value_or(flag));
  services::append_le32(reply, 0);
  services::append_le64(reply, v == values_.end() ? 0 : v->second);
  return reply;
}

CdtScript& cdt_script() {
  static CdtScript script;
  return script;
}

int cdt_service_main() {
  return services::serve_port(kCdtServicePort, 64, cdt_script().faults,
                              [](std::span<const uint8_t> req) { return cdt_script().answer(req); });
}

const uuid_t& cdt_service_uuid() {
  static const uuid_t uuid = {{0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00,
                               0x00, 0x00, 0x02}};
  return uuid;
}
