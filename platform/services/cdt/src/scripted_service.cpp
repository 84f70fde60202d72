#include "services/scripted_service.h"

#include "halden/kernel.h"
#include "services/service_loop.h"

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
  // The last call wins: setting a value also lifts an earlier scripted failure of that flag.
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
  // A short request reads as 0 instead of running past its end: offset 8 needs 12 bytes.
  if (off + 4 > b.size()) return 0;
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}

void append_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void append_le64(Bytes& b, uint64_t v) {
  append_le32(b, uint32_t(v));
  append_le32(b, uint32_t(v >> 32));
}

namespace {

// Reads one message, answers it (or applies the scripted fault). Returns false when the channel
// is to be closed.
bool serve_one(handle_t chan, ReplyFaults& faults, const Answer& answer) {
  Bytes request;
  int rc = read_message(chan, &request);
  // Nothing to read is no error, so the channel stays open.
  if (rc == ERR_NO_MSG) return true;
  if (rc != NO_ERROR) return false;

  // Answered before any fault is taken, so a dropped or unanswered request still counts and still
  // changes the service's state.
  Bytes reply = answer(request);
  ReplyFault fault;
  if (faults.take(&fault)) {
    if (fault.kind == ReplyFault::Kind::hang_up) return false;
    if (fault.kind == ReplyFault::Kind::unanswered) return true;
    long size = long(reply.size()) + fault.delta;
    // A 24-byte reply with delta -20 keeps its first 4 bytes; with +4 it gains four 0xA5 bytes. A
    // cut beyond the start gives an empty reply.
    reply.resize(size_t(size < 0 ? 0 : size), 0xA5);
  }
  return send_message(chan, reply.data(), reply.size()) >= 0;
}

}  // namespace

int serve_port(const char* port_name, uint32_t max_msg_size, ReplyFaults& faults, const Answer& answer,
               const std::function<bool()>& admit) {
  ChannelHandlers handlers{.on_message = [&](handle_t chan) { return serve_one(chan, faults, answer); }};
  if (admit) handlers.on_accept = [&](handle_t) { return admit(); };
  return serve_channels(port_name, max_msg_size, handlers);
}

}  // namespace services
