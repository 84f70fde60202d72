#include "testsupport/port_driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace testsupport {

using halden::testing::Received;

namespace {

// The event loop calls a handler again while its channel still holds a message; one that never
// takes it would be called forever.
constexpr int kMaxCallsPerMessage = 8;

// Connections made at once when the driver runs out: a thread start and its hand-offs cost far more
// than a request, so a fuzzer that hangs up after every input pays for them once in this many.
constexpr size_t kConnectBatch = 64;

std::atomic<unsigned> g_next_port{1};

bool allowed(const hipc_port& port, const uuid_t& peer) {
  if (!port.acl) return true;
  for (uint32_t i = 0; i < port.acl->uuid_num; ++i)
    if (port.acl->uuids[i] && std::memcmp(port.acl->uuids[i]->bytes, peer.bytes, sizeof peer.bytes) == 0)
      return true;
  return false;
}

}  // namespace

PortDriver::PortDriver(halden::testing::World& world, halden::testing::AppId app, const hipc_port& port,
                       const hipc_srv_ops& ops, halden::testing::Client& client)
    : world_(world),
      app_(app),
      port_(port),
      ops_(ops),
      client_(client),
      private_name_(std::string(port.name) + ".driven." + std::to_string(g_next_port++)) {
  uint32_t flags = port.acl ? port.acl->flags : IPC_PORT_ALLOW_TA_CONNECT;
  halden::testing::run_as(world_, app_, [&] {
    private_port_ = port_create(private_name_.c_str(), port.msg_queue_len, port.msg_max_size, flags);
  });
  if (private_port_ < 0) {
    std::fprintf(stderr, "port driver: cannot add %s to the app (%d)\n", private_name_.c_str(),
                 private_port_);
    std::abort();
  }
}

PortDriver::~PortDriver() {
  hang_up();
  for (const Spare& spare : spare_) {
    client_.close(spare.client_chan);
    halden::testing::run_as(world_, app_, [&] { halden_close(spare.app_chan); });
  }
  halden::testing::run_as(world_, app_, [&] { halden_close(private_port_); });
}

void PortDriver::hang_up() {
  if (client_chan_ >= 0) client_.close(client_chan_);
  client_chan_ = INVALID_IPC_HANDLE;
  if (app_chan_ >= 0 && ops_.on_disconnect)
    halden::testing::run_as(world_, app_, [&] { ops_.on_disconnect(&port_, app_chan_, ctx_); });
  close_app_end();
}

bool PortDriver::connected() {
  return client_chan_ >= 0 || connect();
}

bool PortDriver::connect() {
  if (refused_) return false;
  if (spare_.empty()) make_spares(made_spares_ ? kConnectBatch : 1);
  Spare spare = spare_.front();
  spare_.pop_front();
  app_chan_ = spare.app_chan;
  ctx_ = nullptr;
  int rc = allowed(port_, spare.peer) ? NO_ERROR : ERR_NOT_ALLOWED;
  if (rc == NO_ERROR && ops_.on_connect)
    halden::testing::run_as(world_, app_,
                            [&] { rc = ops_.on_connect(&port_, app_chan_, &spare.peer, &ctx_); });
  if (rc < 0) {
    // A refused client is closed without the clean-up, as the event loop does.
    halden::testing::run_as(world_, app_, [&] { halden_close(app_chan_); });
    app_chan_ = INVALID_IPC_HANDLE;
    client_.close(spare.client_chan);
    refused_ = true;
    return false;
  }
  client_chan_ = spare.client_chan;
  return true;
}

// Connects `count` times on a thread of its own, since a connection completes only once the app
// accepts it, and accepts each as the app, as its event loop would; the app's handlers see each
// connection only when it is taken. The app waits for the connection without a time-out: that
// thread is none of the world's, so virtual time would not wait for it.
void PortDriver::make_spares(size_t count) {
  made_spares_ = true;
  std::vector<handle_t> client_chans(count, INVALID_IPC_HANDLE);
  std::thread connector([&] {
    for (handle_t& chan : client_chans) chan = client_.connect(private_name_);
  });
  for (size_t i = 0; i < count; ++i) {
    Spare spare;
    halden::testing::run_as(world_, app_, [&] {
      uevent event{};
      if (halden_wait(private_port_, &event, INFINITE_TIME) == NO_ERROR)
        spare.app_chan = halden_accept(private_port_, &spare.peer);
    });
    if (spare.app_chan < 0) {
      std::fprintf(stderr, "port driver: %s accepts no connection (%d)\n", private_name_.c_str(),
                   spare.app_chan);
      std::abort();
    }
    spare_.push_back(spare);
  }
  connector.join();
  auto made = spare_.end() - static_cast<std::ptrdiff_t>(count);
  for (handle_t client_chan : client_chans) {
    if (client_chan < 0) {
      std::fprintf(stderr, "port driver: no connection to %s (%d)\n", private_name_.c_str(), client_chan);
      std::abort();
    }
    (made++)->client_chan = client_chan;
  }
}

void PortDriver::close_app_end() {
  if (app_chan_ < 0) return;
  halden::testing::run_as(world_, app_, [&] {
    halden_close(app_chan_);
    if (ops_.on_channel_cleanup) ops_.on_channel_cleanup(ctx_);
  });
  app_chan_ = INVALID_IPC_HANDLE;
}

Received PortDriver::exchange(std::span<const uint8_t> bytes, std::span<const handle_t> handles) {
  if (client_chan_ >= 0 && app_chan_ < 0) hang_up();  // the handler closed the channel last time
  if (!connected()) return Received{ERR_CHANNEL_CLOSED, {}, {}};
  ssize_t sent = client_.send_unchecked(client_chan_, bytes, handles);
  if (sent < 0) return Received{static_cast<int>(sent), {}, {}};
  halden::testing::run_as(world_, app_, [&] {
    for (int calls = 0;; ++calls) {
      last_result_ = ops_.on_message(&port_, app_chan_, ctx_);
      uevent event{};
      if (last_result_ < 0 || halden_wait(app_chan_, &event, 0) != NO_ERROR ||
          !(event.event & IPC_HANDLE_POLL_MSG))
        return;
      if (calls + 1 == kMaxCallsPerMessage) {
        std::fprintf(stderr, "port driver: the handler of %s never takes its message\n", port_.name);
        std::abort();
      }
    }
  });
  if (last_result_ < 0) close_app_end();
  Received reply = client_.receive(client_chan_, 0);
  // What the request set off in other apps (a relay's answer, say) ends within the exchange.
  world_.wait_idle();
  return reply;
}

}  // namespace testsupport
