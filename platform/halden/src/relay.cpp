// The relay of halden/testing.h: an app outside the system that joins a port of one domain to a
// port of the other, channel by channel.

#include <map>
#include <vector>

#include "halden/log.h"
#include "halden/testing.h"
#include "kernel_state.h"

#define LOG_TAG "relay"

namespace halden::testing {
namespace {

constexpr uint32_t kAllEvents = 0;
constexpr uint32_t kNoMessages = IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_ERROR | IPC_HANDLE_POLL_SEND_UNBLOCKED;

// A message read from one end and not yet accepted by the other, whose queue was full. It stays
// unreleased on its channel until it is sent, so that the sender's queue stays full too.
struct Held {
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  std::vector<handle_t> handles;  // received memory references: the relay's copies
};

class RelayApp {
 public:
  explicit RelayApp(const Relay& relay) : relay_(relay) {}

  int run() {
    port_ = port_create(relay_.port.c_str(), 1, relay_.max_msg_size, IPC_PORT_ALLOW_TA_CONNECT);
    if (port_ < 0) {
      HALDEN_LOG("failed (%d) to create port %s\n", port_, relay_.port.c_str());
      return port_;
    }
    hset_ = handle_set_create();
    if (hset_ < 0) return hset_;
    int rc = watch(HSET_ADD, port_, IPC_HANDLE_POLL_READY);
    while (rc == NO_ERROR) {
      uevent ev{};
      rc = halden_wait(hset_, &ev, INFINITE_TIME);
      if (rc != NO_ERROR) break;
      if (ev.handle == port_)
        accept_one();
      else if (partner_.count(ev.handle))
        serve(ev.handle, ev.event);
    }
    while (!partner_.empty()) close_pair(partner_.begin()->first);
    halden_close(hset_);
    halden_close(port_);
    return rc;
  }

 private:
  int watch(uint32_t cmd, handle_t h, uint32_t events) {
    uevent ev{h, events, nullptr};
    return handle_set_ctrl(hset_, cmd, &ev);
  }

  void accept_one() {
    uuid_t peer{};
    handle_t client = halden_accept(port_, &peer);
    if (client < 0) return;
    handle_t target = connect_in(relay_.to, relay_.target.c_str(), 0);
    if (target < 0) {
      HALDEN_LOG("failed (%d) to reach %s in the %s\n", target, relay_.target.c_str(),
                 domain_name(relay_.to));
      halden_close(client);
      return;
    }
    partner_[client] = target;
    partner_[target] = client;
    watch(HSET_ADD, client, kAllEvents);
    watch(HSET_ADD, target, kAllEvents);
  }

  void serve(handle_t h, uint32_t events) {
    bool keep = true;
    if (events & IPC_HANDLE_POLL_SEND_UNBLOCKED) keep = retry(partner_[h]);
    while (keep && (events & IPC_HANDLE_POLL_MSG) && !held_.count(h)) {
      int rc = take(h);
      if (rc == ERR_NO_MSG) break;
      keep = rc == NO_ERROR && retry(h);
    }
    if (!keep || (events & (IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_ERROR))) close_pair(h);
  }

  // Reads the oldest message of `from` into its held slot.
  int take(handle_t from) {
    ipc_msg_info info{};
    int rc = get_msg(from, &info);
    if (rc != NO_ERROR) return rc;
    Held m{info.id, std::vector<uint8_t>(info.len),
           std::vector<handle_t>(info.num_handles, INVALID_IPC_HANDLE)};
    iovec iov{m.bytes.data(), m.bytes.size()};
    ipc_msg in{1, &iov, static_cast<uint32_t>(m.handles.size()), m.handles.data()};
    ssize_t n = read_msg(from, info.id, 0, &in);
    held_[from] = std::move(m);
    return n == static_cast<ssize_t>(info.len) ? NO_ERROR : ERR_BAD_LEN;
  }

  // Sends the message held for `from`, if any, to its partner. A full queue keeps it held and stops
  // reading `from` until the partner's end reports that sending may go on.
  bool retry(handle_t from) {
    auto it = held_.find(from);
    if (it == held_.end()) return true;
    Held& m = it->second;
    iovec iov{m.bytes.data(), m.bytes.size()};
    ipc_msg out{1, &iov, static_cast<uint32_t>(m.handles.size()), m.handles.data()};
    ssize_t sent = send_msg(partner_[from], &out);
    if (sent == ERR_NOT_ENOUGH_BUFFER) return watch(HSET_MOD, from, kNoMessages) == NO_ERROR;
    if (sent < 0)
      HALDEN_LOG("failed (%d) to forward a %zu-byte message\n", static_cast<int>(sent), m.bytes.size());
    drop_held(from);
    watch(HSET_MOD, from, kAllEvents);
    return sent == static_cast<ssize_t>(iov.iov_len);
  }

  void drop_held(handle_t from) {
    auto it = held_.find(from);
    if (it == held_.end()) return;
    put_msg(from, it->second.id);
    for (handle_t h : it->second.handles)
      if (h > 0) halden_close(h);
    held_.erase(it);
  }

  void close_pair(handle_t h) {
    handle_t other = partner_[h];
    for (handle_t x : {h, other}) {
      drop_held(x);
      watch(HSET_DEL, x, 0);
      halden_close(x);
      partner_.erase(x);
    }
  }

  const Relay relay_;
  handle_t port_ = INVALID_IPC_HANDLE;
  handle_t hset_ = INVALID_IPC_HANDLE;
  std::map<handle_t, handle_t> partner_;  // both ends of every relayed pair, each mapped to the other
  std::map<handle_t, Held> held_;         // by the end the message came from
};

}  // namespace

AppId World::start_relay(const Relay& relay) {
  AppId id =
      start_app(relay.from, "relay " + relay.port, relay.uuid, [relay] { return RelayApp(relay).run(); });
  if (id == 0) return 0;
  // Returns once the relay serves its port, or has ended without it.
  internal::Kernel& k = internal::kernel();
  internal::KernelLock lk(k.mu);
  internal::PortKey key = internal::port_key(relay.from, relay.port);
  internal::App* a = k.app(id);
  auto serving = [&] {
    auto it = k.ports.find(key);
    return it != k.ports.end() && it->second->owner == id;
  };
  k.block(
      lk, [&] { return serving() || a->exit_status.has_value(); }, -1);
  return serving() ? id : 0;
}

}  // namespace halden::testing
