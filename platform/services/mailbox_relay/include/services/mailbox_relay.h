#pragma once

// Stand-in of the security core's mailbox relay, outside the system: it takes mailbox messages
// from the mailboxes of the SoC's other processors and feeds them to boardkeeper's three ports as
// `qor_mb_req` messages, with the memory they name shared as memory references, and hands back
// the `qor_mb_rsp`. It is a client of the security-core domain with the one UUID those ports
// admit, and keeps one channel per port, opened on first use (waiting for the port) and opened
// again after the port hung up: a request that finds its kept channel hung up (the port's app
// restarted) goes out once more on a new one, as nothing of it was delivered. Several senders may
// share the relay (a test and the secure world's wkv relay): it takes one request at a time.
//
//   mailbox_relay::MailboxRelay relay(world, relay_uuid);
//   SharedBuffer header = relay.header_page(image_header_bytes);         // read-only for the port
//   Reply r = relay.call(mailbox_relay::kImagePort,
//                        {.mailbox = 0, .command = 1, .args = {0, 0, body_lo, body_hi},
//                         .memref = header.handle});
//   r.status == 0 && r.answers(1) && r.rsp.status == 0;
//
// For tests the relay sends any mailbox index, any argument count and messages of 59 to 65 bytes
// (above the ports' 64-byte maximum too). Wire layouts are little-endian; boardkeeper declares its
// own copy of them.
// CMake target: `mailbox_relay`.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halden/testing.h"

namespace mailbox_relay {

inline constexpr const char* kImagePort = "image-manager-port";
inline constexpr const char* kOtpPort = "com.orvik.qor.otp";
inline constexpr const char* kSjtagPort = "com.orvik.qor.sjtag";

inline constexpr uint32_t kArgCount = 13;
inline constexpr size_t kMessageSize = 64;
inline constexpr uint32_t kReplyFlag = 0x80000000u;
inline constexpr size_t kPageSize = 4096;

struct qor_mb_req {
  uint32_t mbox_idx;  // the mailbox the request came from
  uint32_t cmd;
  uint32_t argc;
  uint32_t args[kArgCount];
};

struct qor_mb_rsp {
  uint32_t cmd;     // the request's command | kReplyFlag
  uint32_t status;  // mailbox status
  uint32_t nvals;
  uint32_t vals[kArgCount];
};

static_assert(sizeof(qor_mb_req) == kMessageSize && sizeof(qor_mb_rsp) == kMessageSize);

// One request as the relay takes it from a mailbox.
struct Request {
  uint32_t mailbox = 0;  // 0, 1 or 2 on the device
  uint32_t command = 0;
  std::vector<uint32_t> args = {};              // at most kArgCount
  std::optional<uint32_t> argc = std::nullopt;  // sent instead of the count of `args`
  size_t size = kMessageSize;                   // bytes sent: the message cut or zero-padded
  handle_t memref = INVALID_IPC_HANDLE;         // sent with the message when set
};

// What came back: status 0 with a 64-byte reply decoded into `rsp`; ERR_BAD_LEN for a reply of
// another length (its bytes still in `bytes`); ERR_CHANNEL_CLOSED when the port hung up;
// ERR_TIMED_OUT; or the status of the failing call.
struct Reply {
  int status = ERR_GENERIC;
  qor_mb_rsp rsp{};
  std::vector<uint8_t> bytes;

  bool answers(uint32_t command) const { return status == 0 && rsp.cmd == (command | kReplyFlag); }
  // The values the reply counts (at most kArgCount).
  std::vector<uint32_t> values() const;
};

// An entry of the AP boot diary (44 bytes on the page).
struct DiaryEntry {
  std::array<char, 4> type{};  // "BL2" and a zero byte, "BL31", ...
  uint32_t min_version = 0;
  uint32_t version = 0;
  std::array<uint8_t, 32> key_hash{};
};
inline constexpr size_t kDiaryEntrySize = 44;

// The bytes of a request as the relay sends it.
std::vector<uint8_t> encode(const Request& request);

class MailboxRelay {
 public:
  // What the relay still holds when the World shuts down goes with it (a test client is not
  // checked for leaks).
  MailboxRelay(halden::testing::World& world, const uuid_t& uuid);
  MailboxRelay(const MailboxRelay&) = delete;
  MailboxRelay& operator=(const MailboxRelay&) = delete;

  // Waits up to `timeout_ms` of virtual time for the port and for the reply (INFINITE_TIME: no limit).
  Reply call(const std::string& port, const Request& request, uint32_t timeout_ms = 1000);

  // Memory for a request, shared until released (or the World shuts down). The receiver may map a
  // header or diary page (4096 bytes) read-only only; a buffer read-write, in whole pages, as the
  // mailbox shares it (a 256-byte buffer is one page).
  halden::testing::SharedBuffer header_page(std::span<const uint8_t> header);
  halden::testing::SharedBuffer diary_page(std::span<const DiaryEntry> entries);
  halden::testing::SharedBuffer buffer(size_t size);
  void release(const halden::testing::SharedBuffer& memory);

  halden::testing::Client& client() { return client_; }
  // How many requests each port answered, by port and command.
  std::map<std::pair<std::string, uint32_t>, uint32_t> counts();

 private:
  halden::testing::SharedBuffer share(size_t size, uint32_t prot);
  handle_t channel(const std::string& port, uint32_t timeout_ms);
  void drop_channel(const std::string& port);

  halden::testing::Client& client_;
  std::mutex mu_;  // one request at a time; guards the channels and the shared memory
  std::map<std::string, handle_t> channels_;
  std::vector<halden::testing::SharedBuffer> shared_;
  std::map<std::pair<std::string, uint32_t>, uint32_t> counts_;
};

}  // namespace mailbox_relay
