#define LOG_TAG "scripted_srv"

#include "services/scripted_service.h"

#include "halden/kernel.h"
#include "halden/log.h"

namespace services {

void ReplyFaults::push(const ReplyFault& f) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(f);
}

void ReplyFaults::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.clear();
}

bool ReplyFaults::take(ReplyFault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

void FlagScript::set_flag(uint32_t flag, uint64_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[flag] = value;
  failures_.erase(flag);
}

void FlagScript::fail_flag(uint32_t flag, int32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[flag] = status;
}

uint32_t FlagScript::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int32_t FlagScript::lookup(uint32_t flag, uint64_t* value) {
  ++requests_;
  auto v = values_.find(flag);
  *value = v == values_.end() ? 0 : v->second;
  auto f = failures_.find(flag);
  return f == failures_.end() ? NO_ERROR : f->second;
}

void FlagScript::reset_flags() {
  values_.clear();
  failures_.clear();
  requests_ = 0;
  faults.clear();
}

uint32_t load_le32(std::span<const uint8_t> b, size_t off) {
  if (off + 4 > b.size()) return 0;
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

void append_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void append_le64(Bytes& b, uint64_t v) {
  append_le32(b, uint32_t(v));
  append_le32(b, uint32_t(v >> 32));
}

namespace {

int port_cookie;

// Reads one message, answers it (or applies the scripted fault). Returns false when the channel
// is to be closed.
bool serve_one(handle_t chan, ReplyFaults& faults, const Answer& answer) {
  ipc_msg_info info{};
  if (get_msg(chan, &info) != NO_ERROR) return true;
  Bytes request(info.len);
  iovec in_iov{request.data(), request.size()};
  ipc_msg in{1, &in_iov, 0, nullptr};
  ssize_t n = read_msg(chan, info.id, 0, &in);
  put_msg(chan, info.id);
  if (n < 0) return false;
  request.resize(size_t(n));

  Bytes reply = answer(request);
  ReplyFault fault;
  if (faults.take(&fault)) {
    if (fault.kind == ReplyFault::Kind::hang_up) return false;
    long size = long(reply.size()) + fault.delta;
    reply.resize(size_t(size < 0 ? 0 : size), 0xA5);
  }
  iovec out_iov{reply.data(), reply.size()};
  ipc_msg out{1, &out_iov, 0, nullptr};
  return send_msg(chan, &out) >= 0;
}

}  // namespace

int serve_port(const char* port_name, uint32_t max_msg_size, ReplyFaults& faults, const Answer& answer) {
  handle_t port = port_create(port_name, 1, max_msg_size, IPC_PORT_ALLOW_TA_CONNECT);
  if (port < 0) {
    HALDEN_LOG("failed (%d) to create port %s\n", port, port_name);
    return port;
  }
  handle_t hset = handle_set_create();
  if (hset < 0) return hset;
  uevent add{port, IPC_HANDLE_POLL_READY, &port_cookie};
  int rc = handle_set_ctrl(hset, HSET_ADD, &add);
  if (rc != NO_ERROR) return rc;

  for (;;) {
    uevent ev{};
    rc = halden_wait(hset, &ev, INFINITE_TIME);
    if (rc != NO_ERROR) return rc;
    if (ev.cookie == &port_cookie) {
      uuid_t peer{};
      handle_t chan = halden_accept(port, &peer);
      if (chan < 0) continue;
      uevent chan_ev{chan, 0, nullptr};
      if (handle_set_ctrl(hset, HSET_ADD, &chan_ev) != NO_ERROR) halden_close(chan);
      continue;
    }
    bool keep = true;
    if (ev.event & IPC_HANDLE_POLL_MSG) keep = serve_one(ev.handle, faults, answer);
    if (!keep || (ev.event & (IPC_HANDLE_POLL_HUP | IPC_HANDLE_POLL_ERROR))) {
      uevent del{ev.handle, 0, nullptr};
      handle_set_ctrl(hset, HSET_DEL, &del);
      halden_close(ev.handle);
    }
  }
}

}  // namespace services
