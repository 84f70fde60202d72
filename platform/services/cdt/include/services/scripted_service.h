#pragma once

// The one-request, one-reply services of the outside-service stand-ins, served by the shared loop
// of services/service_loop.h, with the transport faults a test can script on top of each service's
// own knobs.
//
//   services::ReplyFaults faults;                           // owned by the stand-in, set by tests
//   faults.push(services::ReplyFault::hang_up());           // the next request is dropped
//   faults.push(services::ReplyFault::unanswered());        // the next client waits for good
//   services::serve_port("com.orvik.halden.hwrng", 64, faults, answer);
//
// `answer` gets the request bytes and returns the reply bytes; the next scripted fault, if any, is
// then applied to that exchange. The loop ends when a wait fails (ERR_CANCELLED at world shutdown).
// CMake target: `scripted_service`.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

namespace services {

using Bytes = std::vector<uint8_t>;

struct ReplyFault {
  // unanswered: the request is taken and no reply ever comes, so that its client stays blocked
  // in the exchange until it or the service ends.
  enum class Kind { hang_up, resize, unanswered };
  Kind kind = Kind::hang_up;
  long delta = 0;  // resize: bytes added to (positive) or cut from (negative) the reply

  static ReplyFault hang_up() { return {Kind::hang_up, 0}; }
  static ReplyFault resize(long delta) { return {Kind::resize, delta}; }
  static ReplyFault unanswered() { return {Kind::unanswered, 0}; }
};

// Faults for the coming exchanges, one per exchange, in order; thread-safe.
class ReplyFaults {
 public:
  void push(const ReplyFault& f);
  void clear();
  // The fault of the next exchange, when one is scripted.
  bool take(ReplyFault* out);

 private:
  std::mutex mu_;
  std::deque<ReplyFault> queue_;
};

using Answer = std::function<Bytes(std::span<const uint8_t> request)>;

// `admit`, when set, is asked for each accepted channel; false closes it at once.
int serve_port(const char* port, uint32_t max_msg_size, ReplyFaults& faults, const Answer& answer,
               const std::function<bool()>& admit = nullptr);

// The knobs of a flag service: values (unset flags read 0), per-flag failure statuses and a count
// of the requests answered; thread-safe.
class FlagScript {
 public:
  void set_flag(uint32_t flag, uint64_t value);
  void fail_flag(uint32_t flag, int32_t status);
  uint32_t requests() const;

  ReplyFaults faults;

 protected:
  // Counts a request and gives its status (0 unless scripted) and value; called with mu_ held.
  int32_t lookup(uint32_t flag, uint64_t* value);
  void reset_flags();  // called with mu_ held

  mutable std::mutex mu_;

 private:
  std::map<uint32_t, uint64_t> values_;
  std::map<uint32_t, int32_t> failures_;
  uint32_t requests_ = 0;
};

// Little-endian helpers for the stand-ins' wire formats.
uint32_t load_le32(std::span<const uint8_t> b, size_t off);
void append_le32(Bytes& b, uint32_t v);
void append_le64(Bytes& b, uint64_t v);

}  // namespace services
