// Feeds "image-manager-port" arbitrary requests from the relay, each with an optional 4 KiB page
// (a header page, a diary page or a configuration buffer), on the board, with the crypto port's
// stand-in and a signed body at the load address the seeds use. The managers' state carries from
// one input to the next. The port's handler runs on the fuzzer's thread (testsupport/port_driver.h),
// as boardkeeper's event loop would run it.
//
// Input: byte 0 picks the message length (56 to 65 bytes), byte 1 bit 0 attaches the page and bit 1
// makes it the read-write buffer instead of the read-only page; then the 65 bytes the message is
// cut from, then the page's contents.
// Invariants: a message outside 60 to 64 bytes, and only such a message, closes the channel; every
// other request gets one 64-byte reply echoing the command with bit 31 and at most one value;
// unknown commands are status 1; the received page is closed and unmapped after each request and
// every crypto-port slot unregistered; protected regions exist only while a manager holds
// firmware; boardkeeper never misuses a model; nothing reads out of bounds (the sanitizers check).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "board.h"
#include "boardkeeper_main.h"
#include "crypto_port_double.h"
#include "hw/fault.h"
#include "hw/phys.h"
#include "image/image_auth_srv.h"
#include "qor_mb/qor_mb.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "testsupport/port_driver.h"

namespace {

using namespace bktest;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

constexpr size_t kMessageBytes = 65;
constexpr uint64_t kLoad = 0x80000000;
constexpr size_t kFirmwareRegion = 0x10000;  // the seeds' NMX and Hux firmware region size

// The port as boardkeeper adds it; the relay is its one client.
const hipc_port kPort = {IMAGE_AUTH_PORT, QOR_MB_MSG_SIZE, 1, nullptr, nullptr};
const hipc_srv_ops kOps = {nullptr, image_auth_srv_on_message, nullptr, nullptr, nullptr};

// The body the seeds' headers describe: 4096 bytes of SHA-256(le32 0, le32 counter) blocks.
Bytes seed_body() {
  Bytes body;
  for (uint32_t counter = 0; body.size() < 4096; ++counter) {
    uint8_t block[8] = {};
    std::memcpy(block + 4, &counter, 4);
    uint8_t digest[32];
    EVP_Digest(block, sizeof block, digest, nullptr, EVP_sha256(), nullptr);
    body.insert(body.end(), digest, digest + 32);
  }
  return body;
}

struct Session {
  Board board;
  services::SysregsService sysregs;
  services::SlcService slc;
  CryptoPortDouble crypto;
  Bytes body = seed_body();
  halden::testing::World world;
  halden::testing::AppId app = 0;
  halden::testing::Client* relay = nullptr;
  std::unique_ptr<testsupport::PortDriver> port;
  halden::testing::SharedBuffer page, rw;

  Session() {
    body.resize(kFirmwareRegion);  // the managers clear the seeds' firmware region past the body
    if (!hw::phys_register(kLoad, body.data(), body.size())) violated("body not placed");
    sysregs.set_lcs(2);
    start_service(sysregs, world);
    start_service(slc, world);
    crypto.start(world);
    app = world.start_app(kCore, "boardkeeper", kBoardkeeperUuid, boardkeeper_main, board.manifest());
    if (!world.wait_port(kCore, IMAGE_AUTH_PORT)) violated("the service did not start");
    relay = &world.client(kCore, qor_mb_relay_uuid);
    port = std::make_unique<testsupport::PortDriver>(world, app, kPort, kOps, *relay);
    page = relay->make_memref(4096, MMAP_FLAG_PROT_READ);
    rw = relay->make_memref(4096);
  }

  // The reply to a request that must be answered.
  qor_mb_rsp call(const Bytes& msg, const std::vector<handle_t>& handles) {
    halden::testing::Received r = port->exchange(msg, handles);
    if (r.status != 0 || r.bytes.size() != QOR_MB_MSG_SIZE) violated("no 64-byte reply");
    qor_mb_rsp rsp;
    std::memcpy(&rsp, r.bytes.data(), sizeof rsp);
    return rsp;
  }
  uint32_t manager_state(uint32_t ctrl_cmd) {
    qor_mb_req req{0, ctrl_cmd, 1, {0}};
    Bytes msg(sizeof req);
    std::memcpy(msg.data(), &req, sizeof req);
    qor_mb_rsp rsp = call(msg, {});
    if (rsp.status != 0 || rsp.nvals != 1) violated("state report");
    return rsp.vals[0];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept past exit, like the world's threads.
  static Session& s = *new Session;
  if (size < 2) return 0;
  const size_t msg_len = 56 + data[0] % 10;
  const bool attach = data[1] & 1, use_rw = data[1] & 2;
  Bytes message(kMessageBytes, 0);
  std::copy(data + 2, data + std::min(size, 2 + kMessageBytes), message.begin());
  message.resize(msg_len);
  halden::testing::SharedBuffer& page = use_rw ? s.rw : s.page;
  std::fill(page.data, page.data + page.size, 0);
  if (size > 2 + kMessageBytes)
    std::copy(data + 2 + kMessageBytes, data + std::min(size, 2 + kMessageBytes + 4096), page.data);
  uint32_t cmd = 0;
  if (msg_len >= 8) std::memcpy(&cmd, message.data() + 4, 4);
  const bool framing_fault = msg_len < QOR_MB_REQ_MIN_SIZE || msg_len > QOR_MB_MSG_SIZE;

  s.world.clear_logs();
  std::vector<handle_t> handles;
  if (attach) handles.push_back(page.handle);
  halden::testing::Received r = s.port->exchange(message, handles);
  if (r.status == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
  } else {
    if (r.status != 0 || r.bytes.size() != QOR_MB_MSG_SIZE) violated("no 64-byte reply");
    if (framing_fault) violated("reply to a framing fault");
    qor_mb_rsp rsp;
    std::memcpy(&rsp, r.bytes.data(), sizeof rsp);
    if (rsp.cmd != (cmd | QOR_MB_RSP_FLAG)) violated("reply does not echo the command");
    if (rsp.nvals > 1) violated("too many values");
    const bool known = cmd == 1 || (cmd >= 50 && cmd <= 53) || (cmd >= 90 && cmd <= 93) || cmd == 170;
    if (!known && (rsp.status != 1 || rsp.nvals != 0)) violated("unknown command not refused");
  }
  halden::testing::Resources held = s.world.resources(s.app);
  if (held.memrefs != 0 || held.memref_mappings != 0) violated("a received page was kept");
  if (held.physical_mappings != 0) violated("physical memory left mapped");
  if (s.crypto.mapped_slots() != 0) violated("a crypto-port slot left registered");
  const uint32_t nmx = s.manager_state(51), hux = s.manager_state(91);
  const size_t live = s.slc.live().size();
  if (nmx == 0 && hux == 0 && live != 0) violated("regions left without firmware");
  if (live > 3) violated("more regions than two managers hold");
  // The stand-in reads physical memory where a fuzzed request points; only boardkeeper's own
  // accesses must be clean.
  for (const hw::Fault& f : hw::take_faults())
    if (f.kind != hw::FaultKind::kPhysUnmapped) violated("a model saw a misuse");
  // What the stand-ins recorded goes with the input: an input that ends with more heap blocks than
  // it began with costs a leak check.
  s.crypto.clear_requests();
  return 0;
}
