// Feeds the secure-JTAG port arbitrary requests through the mailbox relay stand-in, each with an
// optional 4 KiB buffer, on the block and UASC models; the block's state carries from one input to
// the next.
//
// Input: byte 0 picks the message length (56 to 65 bytes), byte 1 bit 0 attaches the buffer and
// bit 1 makes it read-only; then the 64 bytes the message is cut from or zero-padded after, then the
// buffer's contents.
// Invariants: a message outside 60 to 64 bytes, and only such a message, closes the channel; every
// other request gets one 64-byte reply echoing the command with bit 31, at most 3 values; unknown
// commands are status 1; the UASC windows are open only together and only while the block is
// unlocked; the received buffer is closed and unmapped after each request; the service never
// misuses a model; nothing reads out of bounds (the sanitizers check).

#include <cstdio>
#include <cstdlib>

#include "hw/fault.h"
#include "relay_request.h"
#include "sjtag_rig.h"

namespace {

using namespace sjtag_test;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

constexpr size_t kMessageBytes = mailbox_relay::kMessageSize;

// The unlock data the block accepts: the seed corpus carries it.
Bytes accepted_unlock() {
  Bytes u(SJTAG_UNLOCK_DATA_SIZE);
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(0xA0 + i);
  return u;
}

struct Session {
  brenn_chip::BrennChip chip;
  SjtagBoard board;
  World world;
  AppId app = 0;
  std::optional<MailboxRelay> relay;
  halden::testing::SharedBuffer rw, ro;

  Session() {
    board.set_configured(false);
    board.block.set_expected_unlock(accepted_unlock());
    set_lcs(0);
    app = world.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board.manifest());
    if (!world.wait_port(kCore, SJTAG_PORT)) violated("the service did not start");
    relay.emplace(world, qor_mb_relay_uuid);
    rw = relay->buffer(4096);
    ro = relay->header_page(Bytes(4096, 0));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept past exit, like the world's threads.
  static Session& s = *new Session;
  if (size < 2) return 0;
  const size_t msg_len = 56 + data[0] % 10;
  const bool attach = data[1] & 1, read_only = data[1] & 2;
  uint8_t message[kMessageBytes] = {};
  std::copy(data + 2, data + std::min(size, 2 + kMessageBytes), message);
  halden::testing::SharedBuffer& buf = read_only ? s.ro : s.rw;
  if (!read_only) {
    std::fill(buf.data, buf.data + buf.size, 0);
    if (size > 2 + kMessageBytes)
      std::copy(data + 2 + kMessageBytes, data + std::min(size, 2 + kMessageBytes + 4096), buf.data);
  }
  mailbox_relay::Request req = bktest::relay_request(message, msg_len);
  if (attach) req.memref = buf.handle;
  const uint32_t cmd = req.command;
  const bool framing_fault = msg_len < QOR_MB_REQ_MIN_SIZE || msg_len > QOR_MB_MSG_SIZE;

  s.world.clear_logs();
  MbReply reply = sjtag_call(*s.relay, req);
  if (reply.transport == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
  } else {
    if (reply.transport != 0) violated("no reply, or one of another length");
    if (framing_fault) violated("reply to a framing fault");
    if (reply.cmd != (cmd | QOR_MB_RSP_FLAG)) violated("reply does not echo the command");
    if (reply.nvals > 3) violated("too many values");
    if ((cmd < 100 || cmd > 106) && (reply.status != 1 || reply.nvals != 0))
      violated("unknown command not refused");
  }
  // What the request set off ends within the input, so that what it allocated is freed in it too:
  // an input that ends with more blocks than it began with costs a leak check.
  s.world.wait_idle();
  if (s.board.apm_uasc.open() != s.board.dbg_uasc.open()) violated("one window open without the other");
  if (s.board.apm_uasc.open() && s.board.block.state() != hw::sjtag::State::unlocked)
    violated("windows open on a locked block");
  halden::testing::Resources held = s.world.resources(s.app);
  if (held.memrefs != 0 || held.memref_mappings != 0) violated("a received buffer was kept");
  if (hw::fault_count() != 0) violated("a model saw a misuse");
  return 0;
}
