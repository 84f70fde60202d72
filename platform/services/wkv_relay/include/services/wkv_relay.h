#pragma once

// The relay "com.orvik.halden.qor.wkv", outside the system: the secure world's way to the security
// core's key-provisioning service. keyforge sends a `wkv_req` (at most 4096 bytes); the relay
// copies it into a fresh 4 KiB read-write memory reference, which the security core's mailbox relay
// (services/mailbox_relay.h) hands to boardkeeper's "com.orvik.qor.otp" as command 84 {argc 4,
// argument 2 the buffer size 4096, argument 3 the request length}; boardkeeper writes the `wkv_rsp`
// over the buffer, and the relay answers with the buffer's first bytes, as many as the mailbox
// reply's one value gives, unchanged. A mailbox answer without that value (a refused request) is an
// empty reply. When the mailbox exchange itself fails, the relay hangs up on keyforge, which opens a
// new channel for its next call. The buffer is wiped before it goes. A record, when given, lists
// which way each request went (WkvExchange), never a key or a payload.
//
//   mailbox_relay::MailboxRelay mailbox(world, qor_mb_relay_uuid);
//   WkvRelayRecord record;
//   world.start_app("wkv-relay", wkv_relay_uuid(), [&] { return wkv_relay_main(mailbox, &record); });
//   record.exchanges();                                   // {sub-command 5, answered, status 0, ...}
//
// For keyforge's unit tests, which need a peer that fails on request, a scripted stand-in serves
// the same port and answers the requests itself, in the same byte formats (little-endian; reply
// header {u32 sub-command | 0x80000000, i32 status}, 8 bytes on failure):
//   1 public key and 2 ECDH on P-256, with the request's key or the fixed test device key below;
//   3 and 4 versioned derivations: HKDF-SHA-256 over the 32-byte input key of the sub-command
//     (3: the device key's scalar, 4: kWkvTestInputKey), salt kWkvTestLabel, info app_info =
//     [second version when not 0] version, version type, payload (at most 192 bytes); a version
//     above the current one of its type, a second version above 2 or a longer payload is -8;
//   5 rollback versions {running, committed, 0, 0}, -8 while they are unregistered;
//   6 the signed counter is not modelled: {0x80000005, -27};
//   7 the sub-protocol version {2, 0, 0, 0}.
// A request shorter than 4 bytes or with another sub-command gets an empty reply.
//
//   world.start_app("wkv-relay", wkv_relay_uuid(), wkv_relay_scripted_main);
//   wkv_relay_script().set_versions(7, 5);               // running 7, committed 5
//   wkv_relay_script().fail(2, -20);                        // ECDH sub-command answers {.., -20}
//   wkv_relay_script().faults.push(services::ReplyFault::resize(-4));
//   wkv_relay_script().requests();                       // every request received, in order
// CMake target: `wkv_relay_service`.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "halden/kernel.h"
#include "services/mailbox_relay.h"
#include "services/scripted_service.h"

inline constexpr const char* kWkvRelayPort = "com.orvik.halden.qor.wkv";
inline constexpr uint32_t kWkvRelayMaxMsg = 4096;

// One request as the relay forwarded it.
struct WkvExchange {
  uint32_t sub_command = 0;       // the request's first word; 0 for a request shorter than 4 bytes
  bool answered = false;          // the OTP port answered command 84
  uint32_t mailbox_status = 0;    // its mailbox status, when answered
  size_t reply_len = 0;           // of the reply keyforge got
  std::optional<int32_t> status;  // the reply header's status, when the reply has one
  // The reply's words after the header, only for the sub-commands whose reply holds no key: 5 (the
  // rollback versions) and 7 (the sub-protocol version).
  std::vector<uint32_t> values;
};

class WkvRelayRecord {
 public:
  void add(WkvExchange exchange);
  std::vector<WkvExchange> exchanges() const;

 private:
  mutable std::mutex mu_;
  std::vector<WkvExchange> exchanges_;
};

// The relay's app: serves the port, forwarding through `mailbox`, until a wait fails; each request
// it forwards is added to `record` when there is one.
int wkv_relay_main(mailbox_relay::MailboxRelay& mailbox, WkvRelayRecord* record = nullptr);
const uuid_t& wkv_relay_uuid();

// ---- The scripted stand-in ----

// The test device key: the P-256 key pair of RFC 6979 A.2.5.
extern const std::array<uint8_t, 32> kWkvTestDevicePrivateKey;
extern const std::array<uint8_t, 32> kWkvTestInputKey;
extern const std::array<uint8_t, 28> kWkvTestLabel;

class WkvRelayScript {
 public:
  void set_versions(uint32_t running, uint32_t committed);
  void set_versions_unregistered();
  void fail(uint32_t sub_command, int32_t status);
  void reset();
  std::vector<services::Bytes> requests() const;

  services::ReplyFaults faults;

  services::Bytes answer(std::span<const uint8_t> request);

 private:
  mutable std::mutex mu_;
  uint32_t running_ = 3;
  uint32_t committed_ = 2;
  bool registered_ = true;
  std::map<uint32_t, int32_t> failures_;
  std::vector<services::Bytes> requests_;
};

WkvRelayScript& wkv_relay_script();
int wkv_relay_scripted_main();
