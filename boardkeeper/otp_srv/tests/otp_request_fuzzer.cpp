// Feeds the OTP port arbitrary requests through the mailbox relay, each with an optional 4 KiB
// buffer holding a `wkv_req`, on the whole secure side (otp_chain.h) with qor_keyforge on the engine
// model. The fuses, the lock and the chip's key carry from one input to the next.
//
// Input: byte 0 picks the message length (56 to 65 bytes); byte 1 bit 0 attaches the buffer, bit 1
// makes it read-only, bit 2 makes boardkeeper's next send to the crypto port fail; then the 64
// bytes of the message (source mailbox index, command, argument count, 13 arguments); then the
// buffer's contents.
// Invariants: a message outside 60 to 64 bytes, and only such a message, closes the channel; every
// other request gets one 64-byte reply echoing the command with bit 31 and at most one value;
// unknown commands are status 1; a command 84 that maps the buffer answers status 0 with the reply
// length, at most 4096, and a reply written over the buffer starts with its sub-command's reply word
// and is 8 bytes long when its status is not 0 (never positive); an unanswered request leaves the
// buffer as it was; the received buffer is closed and unmapped after each request; the OTP
// controller is left asleep and never misused; nothing reads out of bounds (the sanitizers check).
// What the models, the chip stand-in and the world recorded goes with each input, which so ends
// with what it allocated freed: the per-input leak check stays on.

#include <cstdio>
#include <cstdlib>

#include "hw/fault.h"
#include "otp_chain.h"
#include "relay_request.h"

namespace {

using namespace otp_test;
using bktest::load_le32;
using halden::testing::Call;
using halden::testing::Fault;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

constexpr size_t kMessageBytes = mailbox_relay::kMessageSize;

struct Session {
  OtpChain chain;
  SharedBuffer rw, ro;

  Session() {
    if (!chain.boot()) violated("the secure side did not start");
    if (chain.register_running_version(9) != 0) violated("the boot diary was refused");
    chain.dev_otp.set_committed_version(6);
    rw = chain.relay->buffer(WKV_BUF_SIZE);
    ro = chain.relay->header_page(Bytes(WKV_BUF_SIZE, 0));
  }
};

// The reply word a `wkv_rsp` to this request starts with.
bool expected_reply_word(const uint8_t* request, uint32_t req_len, uint32_t word) {
  const uint32_t sub = load_le32(request);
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
  const bool attach = data[1] & 1, read_only = data[1] & 2, crypto_fails = data[1] & 4;
  uint8_t message[kMessageBytes] = {};
  std::copy(data + 2, data + std::min(size, 2 + kMessageBytes), message);
  const size_t at = std::min(size, 2 + kMessageBytes);

  SharedBuffer& buf = read_only ? s.ro : s.rw;
  if (!read_only) {
    std::fill(buf.data, buf.data + buf.size, 0);
    if (size > at) std::copy(data + at, data + std::min(size, at + WKV_BUF_SIZE), buf.data);
  }
  const Bytes before(buf.data, buf.data + buf.size);

  mailbox_relay::Request req = bktest::relay_request(message, msg_len);
  if (attach) req.memref = buf.handle;
  const bool framing_fault = msg_len < QOR_MB_REQ_MIN_SIZE || msg_len > QOR_MB_MSG_SIZE;
  const uint32_t argc = *req.argc;
  const bool wkv_mapped = req.command == QOR_MB_CMD_WKV && argc == 4 && req.args[2] <= WKV_BUF_SIZE &&
                          req.args[3] <= req.args[2] && attach && !read_only;

  if (crypto_fails)
    s.chain.world.inject(
        Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(s.chain.boardkeeper).status(ERR_IO).times(1));
  mailbox_relay::Reply reply = s.chain.otp_call(req);
  s.chain.world.clear_faults();
  if (reply.status == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
  } else {
    if (reply.status != 0) violated("no reply, or one of another length");
    if (framing_fault) violated("reply to a framing fault");
    if (reply.rsp.cmd != (req.command | QOR_MB_RSP_FLAG)) violated("reply does not echo the command");
    if (reply.rsp.nvals > 1) violated("too many values");
    const uint32_t cmd = req.command;
    const bool known = cmd == 81 || cmd == 83 || cmd == 84 || cmd == 87 || cmd == 88;
    if (!known && (reply.rsp.status != 1 || reply.rsp.nvals != 0)) violated("unknown command not refused");
    if (wkv_mapped) {
      if (reply.rsp.status != 0 || reply.rsp.nvals != 1) violated("command 84 not answered with its length");
      const uint32_t len = reply.rsp.vals[0];
      if (len > WKV_BUF_SIZE) violated("reply longer than the buffer");
      if (len == 0 && Bytes(buf.data, buf.data + buf.size) != before) violated("unanswered request wrote");
      if (len != 0 && len < 8) violated("reply shorter than its header");
      if (len >= 8) {
        if (!expected_reply_word(before.data(), req.args[3], load_le32(buf.data)))
          violated("wrong reply word");
        const int32_t status = int32_t(load_le32(buf.data + 4));
        if (status > 0 || (status != 0 && len != 8)) violated("status and reply length disagree");
      }
    }
  }
  // What the request set off (a hang-up reaching the chip, say) ends within the input, so that what
  // it allocated is freed in it too: an input that ends with more blocks than it began with costs
  // a leak check.
  s.chain.world.wait_idle();
  halden::testing::Resources held = s.chain.world.resources(s.chain.boardkeeper);
  if (held.memrefs != 0 || held.memref_mappings != 0) violated("a received buffer was kept");
  {
    auto lock = s.chain.board.otp.guard();
    if (s.chain.board.otp.awake()) violated("the OTP controller was left awake");
  }
  if (hw::fault_count() != 0) violated("a model saw a misuse");
  s.chain.board.clear_traces();
  s.chain.qor_sss.engine.clear_records();
  s.chain.qor_sss.kdn.clear_records();
  s.chain.chip.clear_records();
  s.chain.world.clear_logs();
  return 0;
}
