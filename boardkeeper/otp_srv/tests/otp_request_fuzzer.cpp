// Feeds the OTP port arbitrary requests from the relay, each with an optional 4 KiB buffer holding a
// `wkv_req`, while the crypto port answers with replies the input scripts. The fuses, the lock and
// the chip's key carry from one input to the next.
//
// Input: byte 0 picks the message length (56 to 65 bytes); byte 1 bit 0 attaches the buffer, bit 1
// makes it read-only, bits 2 and 3 give the number of crypto replies (0 to 3); then the 65 bytes the
// message is cut from; then 3 bytes per crypto reply (the command it answers, picked from the port's
// commands; a status, 0 or minus the byte; the payload length); then the buffer's contents.
// Invariants: a message outside 60 to 64 bytes, and only such a message, closes the channel; every
// other request gets one 64-byte reply echoing the command with bit 31 and at most one value;
// unknown commands are status 1; a command 84 that maps the buffer answers status 0 with the reply
// length, at most 4096, and a reply written over the buffer starts with its sub-command's reply word
// and is 8 bytes long when its status is not 0 (never positive); an unanswered request leaves the
// buffer as it was; the received buffer is closed and unmapped after each request; the OTP
// controller is left asleep and never misused; nothing reads out of bounds (the sanitizers check).

#include <cstdio>
#include <cstdlib>

#include "hw/fault.h"
#include "hw/otp/otp_controller.h"
#include "hw/otp/otp_ro_block.h"
#include "mailbox_relay.h"
#include "otp_board.h"
#include "scripted_keyforge.h"
#include "services/brenn_chip.h"

namespace {

using namespace otp_test;
using halden::testing::Client;
using halden::testing::SharedBuffer;
using kfclient_test::Bytes;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

constexpr size_t kMessageBytes = 65;
constexpr uint32_t kCryptoCommands[] = {
    KEYFORGE_CMD_HASH_PHYS, KEYFORGE_CMD_HASH,       KEYFORGE_CMD_EC_PUBLIC_KEY,
    KEYFORGE_CMD_ECDH,      KEYFORGE_CMD_ECDSA_SIGN, KEYFORGE_CMD_RNG,
    KEYFORGE_CMD_KDF};

struct Session {
  brenn_chip::BrennChip chip;
  hw::otp::OtpController otp;
  hw::otp::OtpReadOnlyBlock otp_ro;
  CommittedVersionService committed;
  kfclient_test::ScriptedKeyforge keyforge;
  World world;
  halden::testing::AppId app = 0;
  Client* relay = nullptr;
  handle_t chan = INVALID_IPC_HANDLE;
  SharedBuffer rw, ro;

  Session() {
    chip.start(world);
    committed.start(world);
    committed.answer(6);
    keyforge.start(world);
    register_running_version(9);
    halden::testing::Manifest m;
    m.regions.push_back({OTP_REGION, OTP_BLOCK_SIZE, &otp, nullptr});
    m.regions.push_back({OTP_RO_REGION, OTP_BLOCK_SIZE, &otp_ro, nullptr});
    app = world.start_app(kCore, "boardkeeper", kBoardkeeperUuid, otp_app, m);
    if (!world.wait_port(kCore, OTP_SRV_PORT)) violated("the service did not start");
    relay = &world.client(kCore, qor_mb_relay_uuid);
    rw = relay->make_memref(WKV_BUF_SIZE);
    ro = relay->make_memref(WKV_BUF_SIZE, MMAP_FLAG_PROT_READ);
  }
};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The reply word a `wkv_rsp` to this request starts with.
bool expected_reply_word(const uint8_t* request, uint32_t req_len, uint32_t word) {
  const uint32_t sub = le32(request);
  if (sub == WKV_GET_PUBLIC_KEY && req_len < 12) return word == 0x80000000u;
  if (sub == WKV_GET_SIGNED_TZSW_AR_COUNTER) return word == 0x80000005u;
  return word == (sub | 0x80000000u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept past exit, like the world's threads.
  static Session& s = *new Session;
  if (size < 2) return 0;
  const size_t msg_len = 56 + data[0] % 10;
  const bool attach = data[1] & 1, read_only = data[1] & 2;
  const size_t replies = (data[1] >> 2) & 3;
  size_t at = 2;
  Bytes message(kMessageBytes, 0);
  std::copy(data + at, data + std::min(size, at + kMessageBytes), message.begin());
  at = std::min(size, at + kMessageBytes);
  message.resize(msg_len);

  s.keyforge.reset();
  for (size_t i = 0; i < replies && at + 3 <= size; ++i, at += 3) {
    const uint32_t cmd = kCryptoCommands[data[at] % std::size(kCryptoCommands)];
    const int32_t status = -int32_t(data[at + 1]);
    s.keyforge.then(
        kfclient_test::reply(cmd, status, kfclient_test::filled(data[at + 2], uint8_t(i * 0x40))));
  }
  SharedBuffer& buf = read_only ? s.ro : s.rw;
  if (!read_only) {
    std::fill(buf.data, buf.data + buf.size, 0);
    if (size > at) std::copy(data + at, data + std::min(size, at + WKV_BUF_SIZE), buf.data);
  }
  const Bytes before(buf.data, buf.data + buf.size);
  qor_mb_req req{};
  std::memcpy(&req, message.data(), std::min(msg_len, sizeof req));
  const bool framing_fault = msg_len < QOR_MB_REQ_MIN_SIZE || msg_len > QOR_MB_MSG_SIZE;
  const bool wkv_mapped = req.cmd == QOR_MB_CMD_WKV && req.argc == 4 && req.args[2] <= WKV_BUF_SIZE &&
                          req.args[3] <= req.args[2] && attach && !read_only;

  if (s.chan < 0) s.chan = s.relay->connect(OTP_SRV_PORT);
  if (s.chan < 0) violated("no channel to the port");
  s.world.clear_logs();
  std::vector<handle_t> handles;
  if (attach) handles.push_back(buf.handle);
  if (s.relay->send_unchecked(s.chan, message, handles) != ssize_t(msg_len)) violated("request not sent");
  halden::testing::Received r = s.relay->receive(s.chan, 100000);
  if (r.status == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
    s.relay->close(s.chan);
    s.chan = INVALID_IPC_HANDLE;
  } else {
    if (r.status != 0) violated("no reply");
    if (framing_fault) violated("reply to a framing fault");
    bktest::MbReply reply = bktest::decode(r);
    if (reply.size != QOR_MB_MSG_SIZE) violated("reply length");
    if (reply.cmd != (req.cmd | QOR_MB_RSP_FLAG)) violated("reply does not echo the command");
    if (reply.nvals > 1) violated("too many values");
    const bool known = req.cmd == 81 || req.cmd == 83 || req.cmd == 84 || req.cmd == 87 || req.cmd == 88;
    if (!known && (reply.status != 1 || reply.nvals != 0)) violated("unknown command not refused");
    if (wkv_mapped) {
      if (reply.status != 0 || reply.nvals != 1) violated("command 84 not answered with its length");
      const uint32_t len = reply.vals[0];
      if (len > WKV_BUF_SIZE) violated("reply longer than the buffer");
      if (len == 0 && Bytes(buf.data, buf.data + buf.size) != before) violated("unanswered request wrote");
      if (len != 0 && len < 8) violated("reply shorter than its header");
      if (len >= 8) {
        if (!expected_reply_word(before.data(), req.args[3], le32(buf.data))) violated("wrong reply word");
        const int32_t status = int32_t(le32(buf.data + 4));
        if (status > 0 || (status != 0 && len != 8)) violated("status and reply length disagree");
      }
    }
  }
  halden::testing::Resources held = s.world.resources(s.app);
  if (held.memrefs != 0 || held.memref_mappings != 0) violated("a received buffer was kept");
  {
    auto lock = s.otp.guard();
    if (s.otp.awake()) violated("the OTP controller was left awake");
  }
  if (hw::fault_count() != 0) violated("a model saw a misuse");
  return 0;
}
