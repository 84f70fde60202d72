#pragma once

// Runs pieces of boardkeeper's code on the thread of an app of the security core, with the app's
// manifest, one piece at a time: the app serves a private port, and each run() hands it a function
// and waits for it to return. Between pieces the app waits in a kernel call, so the world's clock,
// faults and shutdown treat it like any app.
//
//   AppThread bk;
//   bk.start(world, board.manifest());
//   int rc = bk.run([] { return nmx_mgr_init(); });

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "halden/testing.h"

namespace bktest {

class AppThread {
 public:
  static constexpr const char* kPort = "boardkeeper.test.run";

  void start(halden::testing::World& world, halden::testing::Manifest manifest,
             const uuid_t& uuid = halden::testing::uuid_of(0xB4)) {
    app_ = world.start_app(
        halden::testing::Domain::security_core, "boardkeeper", uuid, [this] { return serve(); },
        std::move(manifest));
    driver_ = &world.client(halden::testing::Domain::security_core, halden::testing::uuid_of(0x7E));
    chan_ = driver_->connect(kPort);
  }
  halden::testing::AppId id() const { return app_; }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      task_ = [&] { f(); };
      step();
    } else {
      std::optional<R> result;
      task_ = [&] { result.emplace(f()); };
      step();
      return std::move(*result);
    }
  }

 private:
  void step() {
    const uint8_t go = 1;
    // A piece that blocks for good ends the call after a minute of virtual time.
    halden::testing::Received r = driver_->call(chan_, {&go, 1}, {}, 60000);
    task_ = nullptr;
    if (r.status != 0) std::abort();  // the app died inside the piece
  }

  int serve() {
    handle_t port = port_create(kPort, 1, 4, IPC_PORT_ALLOW_TA_CONNECT);
    uevent ev{};
    if (port < 0 || halden_wait(port, &ev, INFINITE_TIME) < 0) return ERR_GENERIC;
    uuid_t peer{};
    handle_t chan = halden_accept(port, &peer);
    for (;;) {
      int rc = halden_wait(chan, &ev, INFINITE_TIME);
      if (rc < 0) return rc;
      ipc_msg_info info{};
      if (get_msg(chan, &info) != NO_ERROR) return ERR_CHANNEL_CLOSED;
      put_msg(chan, info.id);
      task_();
      uint8_t done = 1;
      iovec iov{&done, 1};
      ipc_msg msg{1, &iov, 0, nullptr};
      send_msg(chan, &msg);
    }
  }

  halden::testing::AppId app_ = 0;
  halden::testing::Client* driver_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
  std::function<void()> task_;
};

}  // namespace bktest
