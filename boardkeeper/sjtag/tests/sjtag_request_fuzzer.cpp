// Feeds the secure-JTAG port arbitrary requests from the relay, each with an optional 4 KiB
// buffer, on the block and UASC models; the block's state carries from one input to the next.
//
// Input: byte 0 picks the message length (56 to 65 bytes), byte 1 bit 0 attaches the buffer and
// bit 1 makes it read-only; then the 65 bytes the message is cut from, then the buffer's contents.
// Invariants: a message outside 60 to 64 bytes, and only such a message, closes the channel; every
// other request gets one 64-byte reply echoing the command with bit 31, at most 3 values; unknown
// commands are status 1; the UASC windows are open only together and only while the block is
// unlocked; the received buffer is closed and unmapped after each request; the service never
// misuses a model; nothing reads out of bounds (the sanitizers check).

#include <cstdio>
#include <cstdlib>

#include "hw/fault.h"
#include "sjtag_rig.h"

namespace {

using namespace sjtag_test;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

constexpr size_t kMessageBytes = 65;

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
  Client* relay = nullptr;
  handle_t chan = INVALID_IPC_HANDLE;
  halden::testing::SharedBuffer rw, ro;

  Session() {
    board.set_configured(false);
    board.block.set_expected_unlock(accepted_unlock());
    set_lcs(0);
    app = world.start_app(kCore, "boardkeeper", kBoardkeeperUuid, sjtag_app, board.manifest());
    if (!world.wait_port(kCore, SJTAG_PORT)) violated("the service did not start");
    relay = &world.client(kCore, qor_mb_relay_uuid);
    rw = relay->make_memref(4096);
    ro = relay->make_memref(4096, MMAP_FLAG_PROT_READ);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept past exit, like the world's threads.
  static Session& s = *new Session;
  if (size < 2) return 0;
  const size_t msg_len = 56 + data[0] % 10;
  const bool attach = data[1] & 1, read_only = data[1] & 2;
  Bytes message(kMessageBytes, 0);
  std::copy(data + 2, data + std::min(size, 2 + kMessageBytes), message.begin());
  message.resize(msg_len);
  halden::testing::SharedBuffer& buf = read_only ? s.ro : s.rw;
  if (!read_only) {
    std::fill(buf.data, buf.data + buf.size, 0);
    if (size > 2 + kMessageBytes)
      std::copy(data + 2 + kMessageBytes, data + std::min(size, 2 + kMessageBytes + 4096), buf.data);
  }
  const uint32_t cmd =
      msg_len >= 8 ? uint32_t(message[4] | message[5] << 8 | message[6] << 16 | message[7] << 24) : 0;
  const bool framing_fault = msg_len < QOR_MB_REQ_MIN_SIZE || msg_len > QOR_MB_MSG_SIZE;

  if (s.chan < 0) s.chan = s.relay->connect(SJTAG_PORT);
  if (s.chan < 0) violated("no channel to the port");
  s.world.clear_logs();
  std::vector<handle_t> handles;
  if (attach) handles.push_back(buf.handle);
  if (s.relay->send_unchecked(s.chan, message, handles) != ssize_t(msg_len)) violated("request not sent");
  halden::testing::Received r = s.relay->receive(s.chan);
  if (r.status == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
    s.relay->close(s.chan);
    s.chan = INVALID_IPC_HANDLE;
  } else {
    if (r.status != 0) violated("no reply");
    if (framing_fault) violated("reply to a framing fault");
    MbReply reply = decode(r);
    if (reply.size != QOR_MB_MSG_SIZE) violated("reply length");
    if (reply.cmd != (cmd | QOR_MB_RSP_FLAG)) violated("reply does not echo the command");
    if (reply.nvals > 3) violated("too many values");
    if ((cmd < 100 || cmd > 106) && (reply.status != 1 || reply.nvals != 0))
      violated("unknown command not refused");
  }
  if (s.board.apm_uasc.open() != s.board.dbg_uasc.open()) violated("one window open without the other");
  if (s.board.apm_uasc.open() && s.board.block.state() != hw::sjtag::State::unlocked)
    violated("windows open on a locked block");
  halden::testing::Resources held = s.world.resources(s.app);
  if (held.memrefs != 0 || held.memref_mappings != 0) violated("a received buffer was kept");
  if (hw::fault_count() != 0) violated("a model saw a misuse");
  return 0;
}
