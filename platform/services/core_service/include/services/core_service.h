#pragma once

// The base of the security core's outside-service stand-ins ("dev/ssmt", "dev/sysregs", "dev/slc",
// "dev/otp"): one app in the security-core domain that serves one port with one reply per request,
// and the knobs all of them share:
//   - transport faults, one per exchange, in order (`faults`: a hang-up instead of the reply, a
//     reply longer or shorter than the service's own);
//   - refused connections: an accepted channel is closed at once, so the client sees a hang-up (a
//     connect that fails outright is a World fault: Fault(Call::connect).port(name));
//   - counts of the requests received and the connections taken;
//   - a hook run with each request before it is answered, while the client waits in its exchange;
//   - a late start: start() may come whenever the test likes, the apps' connects wait for the port;
//     World::stop_app takes the port away, restart_app brings it back with the same object.
// Declare the service before the World, so that it outlives its app:
//   services::SysregsService sysregs;
//   halden::testing::World world;
//   sysregs.set_lcs(2);
//   sysregs.faults.push(services::ReplyFault::resize(-4));  // the next reply is 8 bytes
//   sysregs.start(world);
// CMake target: `core_service`; each service has its own target.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "halden/testing.h"
#include "services/scripted_service.h"

namespace services {

class CoreService {
 public:
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;
  virtual ~CoreService() = default;

  // Starts the service app in the security core and returns once its port exists.
  halden::testing::AppId start(halden::testing::World& world);
  // The app's entry function, for a caller that starts it itself.
  int serve();

  void refuse_connections(bool refuse);
  // Runs `hook` on the service's thread with each request, before the reply is built (an empty
  // function: none), so that a test can act while the client is in the middle of an exchange.
  void on_request(std::function<void()> hook);
  uint32_t requests() const;
  uint32_t connections() const;
  const std::string& port() const { return port_; }

  ReplyFaults faults;

 protected:
  CoreService(std::string port, const uuid_t& uuid) : port_(std::move(port)), uuid_(uuid) {}
  // The reply to one request; runs with mu_ held.
  virtual Bytes answer(std::span<const uint8_t> request) = 0;

  mutable std::mutex mu_;

 private:
  const std::string port_;
  const uuid_t uuid_;
  bool refuse_ = false;
  std::function<void()> hook_;
  uint32_t requests_ = 0;
  uint32_t connections_ = 0;
};

// Reads little-endian u32 word `i` of a request; 0 past its end.
inline uint32_t word(std::span<const uint8_t> request, size_t i) {
  return load_le32(request, 4 * i);
}

// A reply of little-endian 32-bit words.
Bytes reply_words(std::initializer_list<uint32_t> words);

}  // namespace services
