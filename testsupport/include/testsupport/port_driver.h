#pragma once

// Drives one port's handler record on the calling thread, as the secure app that serves the port,
// for fuzzers that want a request handler at its own speed rather than at the speed of the
// stand-in's thread hand-offs (CMake target `port_driver`).
//
// The app runs in the World as usual: its start-up registered the port and its event loop waits on
// its handle set. The driver adds a private port with the same limits to the app, connects the
// client to it and accepts the channel as the app, with the allow-list check and `on_connect` of
// the event loop (the kernel's connections are made ahead, in batches, on one thread). Each exchange sends
// one message as the client and calls `on_message` for it as the app, as the event loop does for a message
// event: the handler reads the message, maps what it carries and replies through the same kernel calls, on a
// channel its own loop does not watch. A negative result closes the channel as the loop would
// (`on_channel_cleanup` after the close); the next exchange connects again. Nothing else may talk to the app
// meanwhile.
//
//   PortDriver driver(world, keyforge, kHwaesPort.port, *kHwaesPort.ops, world.client(kClientCUuid));
//   Received reply = driver.exchange(request, handles);

#include <deque>
#include <span>
#include <string>

#include "halden/hipc.h"
#include "halden/testing.h"

namespace testsupport {

class PortDriver {
 public:
  PortDriver(halden::testing::World& world, halden::testing::AppId app, const hipc_port& port,
             const hipc_srv_ops& ops, halden::testing::Client& client);
  ~PortDriver();  // hangs up
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  // False when the app refused the client (allow-list or `on_connect`).
  bool connected();
  // Sends one message past the port's limits (as Client::send_unchecked) and handles it; returns once
  // every thread of the world is idle again, so that what the request set off in other apps (and
  // their allocations) ends within the exchange. Returns the
  // reply; ERR_CHANNEL_CLOSED when the handler closed the channel without one, or the client was
  // refused; ERR_TIMED_OUT when the handler kept the channel and sent nothing; or the status of a
  // failed send.
  halden::testing::Received exchange(std::span<const uint8_t> bytes, std::span<const handle_t> handles = {});
  // Hangs up as the client: the app runs `on_disconnect` and the clean-up, as its event loop does
  // for a hang-up. The next exchange connects again.
  void hang_up();
  // What `on_message` returned for the last exchange.
  int last_result() const { return last_result_; }

 private:
  // A connection accepted by the app, not yet handed to its handlers.
  struct Spare {
    handle_t client_chan = INVALID_IPC_HANDLE;
    handle_t app_chan = INVALID_IPC_HANDLE;
    uuid_t peer{};
  };

  bool connect();
  void make_spares(size_t count);
  void close_app_end();

  halden::testing::World& world_;
  halden::testing::AppId app_;
  const hipc_port& port_;
  const hipc_srv_ops& ops_;
  halden::testing::Client& client_;
  std::string private_name_;
  handle_t private_port_ = INVALID_IPC_HANDLE;  // the app's handles
  handle_t app_chan_ = INVALID_IPC_HANDLE;
  void* ctx_ = nullptr;
  handle_t client_chan_ = INVALID_IPC_HANDLE;  // the client's
  std::deque<Spare> spare_;
  bool made_spares_ = false;
  bool refused_ = false;
  int last_result_ = 0;
};

}  // namespace testsupport
