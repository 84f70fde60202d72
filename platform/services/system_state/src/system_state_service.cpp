/*
 * Serves flag reads from one process-wide script object, which tests fill and serve_port queries
 * through answer(); setting up and answering meet in that object under its mutex.
 */
#include "services/system_state.h"

namespace {
constexpr uint32_t kCmdGetFlag = 1;
constexpr uint32_t kReplyBit = 0x80000000u;
}  // namespace

void SystemStateScript::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  reset_flags();
}

services::Bytes SystemStateScript::answer(std::span<const uint8_t> request) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t value = 0;
  int32_t status = lookup(services::load_le32(request, 4), &value);
  // A wrong size or command replaces whatever status the lookup gave.
  if (request.size() != 8 || services::load_le32(request, 0) != kCmdGetFlag) status = ERR_INVALID_ARGS;
  services::Bytes reply;
  services::append_le32(reply, kCmdGetFlag | kReplyBit);
  services::append_le32(reply, uint32_t(status));
  // A failed request carries 0 here, so the reply stays 16 bytes long: 4 + 4 + 8.
  services::append_le64(reply, status == NO_ERROR ? value : 0);
  return reply;
}
SystemStateScript& system_state_script() {
  // Built on first use; the service and the tests get this same instance.
  static SystemStateScript script;
  return script;
}

int system_state_service_main() {
  return services::serve_port(kSystemStatePort, 64, system_state_script().faults,
                              [](std::span<const uint8_t> req) { return system_state_script().answer(req); });
}

const uuid_t& system_state_service_uuid() {
  static const uuid_t uuid = {
      {0x5c, 0x3e, 0x00, 0x01, 0x4b, 0x1d, 0x4e, 0x0a, 0x9c, 0x53, 0x6d, 0x43, 0x00, 0x00, 0x00, 0x03}};
  return uuid;
}
