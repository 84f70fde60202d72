#include "services/core_service.h"

namespace services {
namespace {

// Every port of these services takes messages up to this size both ways, so that a test may send
// or script a request or reply of the wrong length.
constexpr uint32_t kMaxMessage = 64;

}  // namespace

halden::testing::AppId CoreService::start(halden::testing::World& world) {
  halden::testing::AppId id =
      world.start_app(halden::testing::Domain::security_core, port_, uuid_, [this] { return serve(); });
  world.wait_port(halden::testing::Domain::security_core, port_);
  return id;
}

int CoreService::serve() {
  return serve_port(
      port_.c_str(), kMaxMessage, faults,
      [this](std::span<const uint8_t> request) {
        std::function<void()> hook;
        {
          std::lock_guard lock(mu_);
          hook = hook_;
        }
        if (hook) hook();
        std::lock_guard lock(mu_);
        ++requests_;
        return answer(request);
      },
      [this] {
        std::lock_guard lock(mu_);
        if (refuse_) return false;
        ++connections_;
        return true;
      });
}

void CoreService::refuse_connections(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

void CoreService::on_request(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

uint32_t CoreService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

uint32_t CoreService::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

Bytes reply_words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) append_le32(out, w);
  return out;
}

}  // namespace services
