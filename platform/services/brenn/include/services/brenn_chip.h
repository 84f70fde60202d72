#pragma once

// Stand-in of the Brenn secure chip behind its proxy port "com.orvik.qor.brenn": one app of the
// simulated secure OS that takes each request {u32 word 0, u32 app id, u32 method id, u32 reply
// capacity, body}, records it, and answers {u32 word 0, i32 proxy result, u32 app status, body}.
//
// Apps answered by default:
//   app 1, method 0 (state query): a state record whose production flag is set, unset (sent as
//     false) or absent, optionally among other fields;
//   app 2, method 25 (pre-shared secret): answers with the configured keystore error (0: an empty
//     answer); the key from field 1 is stored whether the answer is scripted or not;
//   app 0, method 23: adopts the first 32-byte key it receives when it holds none, and echoes the
//     key it holds; method 19: one byte, non-zero when secure-JTAG sessions are allowed.
// Other methods of apps 0 to 2 get app status kUnknownMethod; other apps the proxy result
// ERR_NOT_FOUND; a request shorter than its header ERR_BAD_LEN; an answer longer than the request's
// reply capacity ERR_NOT_ENOUGH_BUFFER.
//
// A test scripts calls: each expect() states what the next request must look like and how the chip
// answers it, which may be a malformed or oversized reply, a late one, none, or a hang-up. A request
// that breaks its expectation is listed in mismatches() and answered as scripted anyway.
//
//   BrennChip chip;            // declared before the World, so that it outlives the app
//   World world;
//   chip.start(world);
//   chip.expect({.app_id = 1, .method_id = 0}, Reply::answer(from_hex("1801")));
//
// Every request is logged with its header and body length (never its body, which may be a key).
// CMake target: `brenn_chip`.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halden/testing.h"

namespace brenn_chip {

inline constexpr const char* kPort = "com.orvik.qor.brenn";
inline constexpr uint32_t kMaxMessage = 4096;
inline constexpr uint32_t kUnknownMethod = 0x10;  // app status for a method the app lacks
inline constexpr uint32_t kBadRequest = 0x11;     // app status for a request the app cannot read

using Bytes = std::vector<uint8_t>;

// One request as the proxy received it.
struct Request {
  uint32_t connection = 0;  // the accepted channel it came on, counted from 1
  size_t size = 0;          // of the whole message
  uint32_t word0 = 0, app_id = 0, method_id = 0, reply_capacity = 0;
  Bytes body;
};

// How the proxy answers one request.
struct Reply {
  enum class Kind : uint8_t { framed, raw, never, hang_up };
  Kind kind = Kind::framed;
  uint32_t word0 = 0;
  int32_t proxy_result = 0;
  uint32_t app_status = 0;
  Bytes body;             // framed: after the 12-byte header; raw: the whole message
  uint32_t delay_ms = 0;  // virtual time that passes before the answer goes out

  static Reply answer(Bytes body, uint32_t app_status = 0);
  static Reply proxy_failure(int32_t proxy_result, uint32_t app_status = 0);
  static Reply raw(Bytes message);
  static Reply never();
  static Reply hang_up();
  Reply& after_ms(uint32_t ms) {
    delay_ms = ms;
    return *this;
  }
  Reply& first_word(uint32_t w) {
    word0 = w;
    return *this;
  }
};

// What the next request must be; members left empty are not checked.
struct Expect {
  std::optional<uint32_t> app_id = std::nullopt;
  std::optional<uint32_t> method_id = std::nullopt;
  std::optional<uint32_t> reply_capacity = std::nullopt;
  std::optional<Bytes> body = std::nullopt;
};

enum class Production : uint8_t { yes, no, absent };

class BrennChip {
 public:
  BrennChip() = default;
  BrennChip(const BrennChip&) = delete;
  BrennChip& operator=(const BrennChip&) = delete;

  // Starts the proxy app in `world` and waits until its port exists.
  halden::testing::AppId start(halden::testing::World& world);
  // The app's entry function, for a caller that starts it itself.
  int serve();

  void expect(Expect what, Reply reply);
  // Accepted connections are closed at once: the caller sees a hang-up.
  void refuse_connections(bool refuse);
  void set_production(Production p);
  // Adds the state record's other fields and an unknown field 7 around the production flag.
  void set_state_extras(bool on);
  void set_keystore_error(int32_t error);
  void set_psk(Bytes psk);
  void set_sjtag_allowed(bool allowed);

  std::vector<Request> requests() const;
  std::vector<std::string> mismatches() const;
  // Forgets the requests and mismatches recorded so far, so that a long run (a fuzzer's) keeps its
  // memory flat.
  void clear_records();
  size_t unused_steps() const;       // scripted steps no request has taken yet
  std::optional<Bytes> kak() const;  // the last key handed to app 2
  std::optional<Bytes> psk() const;
  uint32_t connections() const;

 private:
  struct Step {
    Expect expect;
    Reply reply;
  };
  bool serve_request(handle_t chan);   // false: the channel is to be closed
  Reply answer_for(const Request& r);  // called with mu_ held
  Reply default_answer(const Request& r);
  Bytes state_record() const;

  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<Request> requests_;
  std::vector<std::string> mismatches_;
  bool refuse_ = false;
  Production production_ = Production::no;
  bool state_extras_ = false;
  int32_t keystore_error_ = 0;
  std::optional<Bytes> kak_, psk_;
  bool sjtag_allowed_ = false;
  uint32_t connections_ = 0;
  std::map<handle_t, uint32_t> connection_of_;  // by open channel, as accepted
};

}  // namespace brenn_chip
