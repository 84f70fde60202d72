/*
 * Answers flag queries from values that a test scripts through one process-wide object. The
 * service loop passes each request to answer(), which looks the flag up and builds the reply,
 * while tests change the script from other threads; mu_ guards both sides.
 */
#include "services/cdt.h"

namespace {
constexpr uint32_t kCmdGetFlag = 2;
constexpr uint32_t kCmdGetFlagReply = 3;
}  // namespace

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
  reset_flags();
  reply_cmd_.reset();
  reply_flag_.reset();
}

services::Bytes CdtScript::answer(std::span<const uint8_t> request) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint32_t flag = services::load_le32(request, 8);
  uint64_t value = 0;
  // Looked up before the request is checked, so a malformed request is counted too; its status is
  // then overridden.
  int32_t status = lookup(flag, &value);
  if (request.size() != 12 || services::load_le32(request, 0) != kCmdGetFlag) status = ERR_INVALID_ARGS;
  services::Bytes reply;
  services::append_le32(reply, reply_cmd_.value_or(kCmdGetFlagReply));
  services::append_le32(reply, uint32_t(status));
  // A failure reply ends here at 8 bytes; success adds 16 more.
  if (status != NO_ERROR) return reply;
  services::append_le32(reply, reply_flag_.value_or(flag));
  services::append_le32(reply, 0);
  services::append_le64(reply, value);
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
  static const uuid_t uuid = {
      {0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00, 0x00, 0x00, 0x02}};
  return uuid;
}
