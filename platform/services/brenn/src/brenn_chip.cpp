// Plays the secure chip's proxy for tests: it receives requests over channels, records them and
// answers from a script or from built-in defaults. start() launches serve() as an app, whose
// message handler, serve_request, parses the header, gets a Reply from answer_for and sends it in
// the form its kind asks for. answer_for takes the oldest scripted step, or default_answer once
// the script is empty. The test configures and inspects the same object while the app runs, so mu_
// guards the settings, script and records. It is released before a delay or a send.
#define LOG_TAG "brenn_proxy"

#include "services/brenn_chip.h"

#include "halden/log.h"
#include "services/service_loop.h"

namespace brenn_chip {
namespace {

constexpr size_t kRequestHeader = 16;
constexpr size_t kPskSize = 32;
constexpr uint32_t kStateApp = 1, kStateMethod = 0;
constexpr uint32_t kKeystoreApp = 2, kPresharedSecretMethod = 25;
constexpr uint32_t kBoardApp = 0, kPskMethod = 23, kSjtagMethod = 19;

const uuid_t kUuid = {
    {0xb7, 0xe2, 0x00, 0x01, 0x4c, 0x0a, 0x4f, 0x1e, 0x8d, 0x31, 0x2b, 0x50, 0x00, 0x00, 0x00, 0x02}};

// Reads four bytes without a bounds check; serve_request calls it only after checking the header
// size. The casts come before the shifts because a top byte of 0x80 or more would not fit a signed
// int.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Protobuf wire format, as much as the chip's apps need.
void put_varint(Bytes& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_varint_field(Bytes& out, uint32_t number, uint64_t v) {
  // The low three bits of a tag are the wire type, zero for a varint, so field 3 has the tag 0x18.
  put_varint(out, number << 3);
  put_varint(out, v);
}

// Reads at most ten bytes. False when the input ends or the tenth byte still asks for more; pos
// has moved by then, so the caller must give up on the message.
bool get_varint(const Bytes& in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    uint8_t b = in[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The last length-delimited field 1 of a message; nothing when the message does not parse.
std::optional<Bytes> bytes_field_1(const Bytes& msg) {
  // A message that parses but has no field 1 yields an empty value, not nullopt; an empty message
  // does too.
  Bytes found;
  size_t pos = 0;
  while (pos < msg.size()) {
    uint64_t tag = 0, v = 0;
    if (!get_varint(msg, pos, tag) || (tag >> 3) == 0) return std::nullopt;
    switch (tag & 7) {
      case 0:
        if (!get_varint(msg, pos, v)) return std::nullopt;
        break;
      case 1:
      case 5: {
        size_t width = (tag & 7) == 1 ? 8 : 4;
        if (msg.size() - pos < width) return std::nullopt;
        pos += width;
        break;
      }
      case 2:
        // Compares with the bytes left, because pos + v could wrap for a huge length.
        if (!get_varint(msg, pos, v) || v > msg.size() - pos) return std::nullopt;
        if ((tag >> 3) == 1)
          found.assign(msg.begin() + static_cast<long>(pos), msg.begin() + static_cast<long>(pos + v));
        pos += v;
        break;
      default:
        return std::nullopt;
    }
  }
  return found;
}

// A failed send is only logged, so the channel stays open and the proxy goes on serving.
void send_bytes(handle_t chan, const Bytes& bytes) {
  long rc = services::send_message(chan, bytes.data(), bytes.size());
  if (rc < 0) HALDEN_LOG("failed (%d) to send the answer\n", static_cast<int>(rc));
}

// Lets `ms` of virtual time pass: the wait on an empty set ends only by its time-out.
void pause_ms(uint32_t ms) {
  handle_t gate = handle_set_create();
  uevent ev{};
  halden_wait(gate, &ev, ms);
  halden_close(gate);
}

std::string describe(const char* what, uint32_t want, uint32_t got) {
  return std::string(what) + " " + std::to_string(got) + ", expected " + std::to_string(want);
}

}  // namespace

Reply Reply::answer(Bytes body, uint32_t app_status) {
  Reply r;
  r.app_status = app_status;
  r.body = std::move(body);
  return r;
}

Reply Reply::proxy_failure(int32_t proxy_result, uint32_t app_status) {
  Reply r;
  r.proxy_result = proxy_result;
  r.app_status = app_status;
  return r;
}

Reply Reply::raw(Bytes message) {
  Reply r;
  r.kind = Kind::raw;
  r.body = std::move(message);
  return r;
}

Reply Reply::never() {
  Reply r;
  r.kind = Kind::never;
  return r;
}

Reply Reply::hang_up() {
  Reply r;
  r.kind = Kind::hang_up;
  return r;
}

// The app runs on this object, so the object must outlive it. Once this returns, a client can
// connect without waiting for the port itself.
halden::testing::AppId BrennChip::start(halden::testing::World& world) {
  halden::testing::AppId id = world.start_app("brenn_proxy", kUuid, [this] { return serve(); });
  world.wait_port(kPort);
  return id;
}

void BrennChip::expect(Expect what, Reply reply) {
  std::lock_guard lk(mu_);
  script_.push_back({std::move(what), std::move(reply)});
}

// Affects connections accepted from now on; channels already open keep being served.
void BrennChip::refuse_connections(bool refuse) {
  std::lock_guard lk(mu_);
  refuse_ = refuse;
}

void BrennChip::set_production(Production p) {
  std::lock_guard lk(mu_);
  production_ = p;
}

void BrennChip::set_state_extras(bool on) {
  std::lock_guard lk(mu_);
  state_extras_ = on;
}

void BrennChip::set_keystore_error(int32_t error) {
  std::lock_guard lk(mu_);
  keystore_error_ = error;
}

// Any length is accepted here, while a key adopted from a request must be 32 bytes.
void BrennChip::set_psk(Bytes psk) {
  std::lock_guard lk(mu_);
  psk_ = std::move(psk);
}

void BrennChip::set_sjtag_allowed(bool allowed) {
  std::lock_guard lk(mu_);
  sjtag_allowed_ = allowed;
}

// Returns a copy, which stays valid while the proxy records further requests.
std::vector<Request> BrennChip::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<std::string> BrennChip::mismatches() const {
  std::lock_guard lk(mu_);
  return mismatches_;
}

// Script, settings, keys and the connection count stay. Request numbers in later mismatches start
// again at 0, since they come from the size of requests_.
void BrennChip::clear_records() {
  std::lock_guard lk(mu_);
  requests_.clear();
  mismatches_.clear();
}

size_t BrennChip::unused_steps() const {
  std::lock_guard lk(mu_);
  return script_.size();
}

std::optional<Bytes> BrennChip::kak() const {
  std::lock_guard lk(mu_);
  return kak_;
}

std::optional<Bytes> BrennChip::psk() const {
  std::lock_guard lk(mu_);
  return psk_;
}

uint32_t BrennChip::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

// Does not lock: default_answer calls it with mu_ already held, and std::mutex cannot be locked
// twice by one thread.
Bytes BrennChip::state_record() const {
  Bytes out;
  if (state_extras_) {
    put_varint_field(out, 1, 42);
    put_varint_field(out, 2, 1);
  }
  // The "no" state is written out as 0x18 0x00, so a reader can tell it from an absent field.
  if (production_ != Production::absent) put_varint_field(out, 3, production_ == Production::yes ? 1 : 0);
  if (state_extras_) {
    put_varint_field(out, 4, 7);
    out.insert(out.end(), {0x2a, 0x02, 0xde, 0xad});
    put_varint_field(out, 6, 1);
    put_varint_field(out, 7, 5);
  }
  return out;
}

Reply BrennChip::default_answer(const Request& r) {
  // Must come first: a short request has all its header fields at 0 and would otherwise pass for
  // app 0, method 0.
  if (r.size < kRequestHeader) return Reply::proxy_failure(ERR_BAD_LEN);
  if (r.app_id > kKeystoreApp) return Reply::proxy_failure(ERR_NOT_FOUND);
  Reply reply = Reply::answer({}, kUnknownMethod);
  if (r.app_id == kStateApp && r.method_id == kStateMethod) {
    reply = Reply::answer(state_record());
  } else if (r.app_id == kKeystoreApp && r.method_id == kPresharedSecretMethod) {
    if (!bytes_field_1(r.body)) return Reply::answer({}, kBadRequest);
    Bytes body;
    // The error is sign-extended to 64 bits, as protobuf encodes a negative int32, so -1 takes ten
    // bytes.
    if (keystore_error_)
      put_varint_field(body, 1, static_cast<uint64_t>(static_cast<int64_t>(keystore_error_)));
    reply = Reply::answer(std::move(body));
  } else if (r.app_id == kBoardApp && r.method_id == kPskMethod) {
    if (r.body.size() != kPskSize) return Reply::answer({}, kBadRequest);
    // Only the first key is adopted. A later one of the right size is ignored and the held key is
    // echoed.
    if (!psk_) psk_ = r.body;
    reply = Reply::answer(*psk_);
  } else if (r.app_id == kBoardApp && r.method_id == kSjtagMethod) {
    reply = Reply::answer({static_cast<uint8_t>(sjtag_allowed_ ? 1 : 0)});
  }
  // Counts the body without the 12-byte answer header. Scripted replies never pass here, so a test
  // can send an oversized one.
  if (reply.body.size() > r.reply_capacity) return Reply::proxy_failure(ERR_NOT_ENOUGH_BUFFER);
  return reply;
}

Reply BrennChip::answer_for(const Request& r) {
  if (r.app_id == kKeystoreApp && r.method_id == kPresharedSecretMethod) {
    // A body that does not parse leaves the earlier key in place, while one without field 1 stores
    // an empty key.
    if (std::optional<Bytes> key = bytes_field_1(r.body)) kak_ = std::move(key);
  }
  if (script_.empty()) return default_answer(r);
  // The step is used up even if the request breaks its expectation, so one mismatch does not hold
  // back the rest of the script.
  Step step = std::move(script_.front());
  script_.pop_front();
  const Expect& e = step.expect;
  // The request is not recorded yet, so n is the index it will have in requests().
  size_t n = requests_.size();
  auto check = [&](const std::optional<uint32_t>& want, uint32_t got, const char* what) {
    if (want && *want != got)
      mismatches_.push_back("request " + std::to_string(n) + ": " + describe(what, *want, got));
  };
  check(e.app_id, r.app_id, "app id");
  check(e.method_id, r.method_id, "method id");
  check(e.reply_capacity, r.reply_capacity, "reply capacity");
  if (e.body && *e.body != r.body) mismatches_.push_back("request " + std::to_string(n) + ": body differs");
  // Checked for each scripted request, whatever its Expect says.
  if (r.word0 != 0) mismatches_.push_back("request " + std::to_string(n) + ": first word not 0");
  return step.reply;
}

int BrennChip::serve() {
  services::ChannelHandlers handlers;
  handlers.on_accept = [this](handle_t chan) {
    std::lock_guard lk(mu_);
    // Refused connections are not counted, so the numbers of accepted ones have no gaps.
    if (!refuse_) connection_of_[chan] = ++connections_;
    return !refuse_;
  };
  handlers.on_message = [this](handle_t chan) { return serve_request(chan); };
  handlers.on_close = [this](handle_t chan) {
    std::lock_guard lk(mu_);
    connection_of_.erase(chan);
  };
  return services::serve_channels(kPort, kMaxMessage, handlers);
}

bool BrennChip::serve_request(handle_t chan) {
  Bytes msg;
  // A failed read keeps the channel open, records nothing and uses no scripted step.
  if (services::read_message(chan, &msg) != NO_ERROR) return true;

  Request r;
  r.size = msg.size();
  if (msg.size() >= kRequestHeader) {
    r.word0 = get_le32(&msg[0]);
    r.app_id = get_le32(&msg[4]);
    r.method_id = get_le32(&msg[8]);
    r.reply_capacity = get_le32(&msg[12]);
    r.body.assign(msg.begin() + kRequestHeader, msg.end());
  }
  HALDEN_LOG("request word0 %u app %u method %u capacity %u, %zu body bytes\n", r.word0, r.app_id,
             r.method_id, r.reply_capacity, r.body.size());
  Reply reply;
  {
    // The request is recorded before its answer goes out, so a client that has the answer finds
    // the request in requests(). The move comes last because answer_for still reads r.
    std::lock_guard lk(mu_);
    r.connection = connection_of_[chan];
    reply = answer_for(r);
    requests_.push_back(std::move(r));
  }
  if (reply.delay_ms) pause_ms(reply.delay_ms);
  switch (reply.kind) {
    case Reply::Kind::framed: {
      Bytes out;
      put_le32(out, reply.word0);
      put_le32(out, static_cast<uint32_t>(reply.proxy_result));
      put_le32(out, reply.app_status);
      out.insert(out.end(), reply.body.begin(), reply.body.end());
      send_bytes(chan, out);
      return true;
    }
    case Reply::Kind::raw:
      send_bytes(chan, reply.body);
      return true;
    // The caller gets no message but its channel stays open, so only its own time-out ends the
    // wait.
    case Reply::Kind::never:
      return true;
    case Reply::Kind::hang_up:
      return false;
  }
  return true;
}

}  // namespace brenn_chip
