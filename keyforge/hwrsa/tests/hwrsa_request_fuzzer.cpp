// Feeds the RSA port arbitrary request bytes from a client on its allow-list, on the running keyforge
// with the engine model, whose handlers run on the fuzzer's thread (testsupport/port_driver.h).
// The service keeps nothing between requests, so each input starts from the same state; the
// channel is opened again after a request closed it. Invariants: a framing fault (under 8 bytes,
// reserved word not 0) and only that closes the channel; every other request gets one reply
// {cmd | 1, status} of 8 bytes, or 8 + the ciphertext size for a successful encryption; an unknown
// command is -27; the driver never misuses the engine (no model fault); and nothing reads out of
// bounds (the sanitizers check).

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "client_uuids.h"
#include "hw/fault.h"
#include "hwrsa_rig.h"
#include "ports.h"
#include "testsupport/port_driver.h"

namespace {

using namespace hwrsa_test;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

struct Session {
  KeyforgeRig rig;
  std::optional<testsupport::PortDriver> port;

  Session() {
    if (!rig.start()) violated("keyforge did not start");
    port.emplace(rig.world, rig.app, kHwrsaPort.port, *kHwrsaPort.ops, rig.world.client(kClientRUuid));
    if (!port->connected()) violated("no channel to the RSA port");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept past exit, like the world's threads.
  static Session& s = *new Session;
  if (size > kHwrsaMaxMsgSize) size = kHwrsaMaxMsgSize;
  const Bytes request(data, data + size);
  Bytes header(request);
  header.resize(std::max<size_t>(header.size(), kHwrsaRequestHeaderSize));
  const uint32_t cmd = uint32_t(get_le(header, 0, 4));
  const bool framing_fault = size < kHwrsaMinMsgSize || get_le(header, 4, 4) != 0;

  s.rig.world.clear_logs();
  halden::testing::Received r = s.port->exchange(request);
  if (r.status == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
  } else {
    if (r.status != 0) violated("no reply");
    if (framing_fault) violated("reply to a framing fault");
    if (r.bytes.size() < kHwrsaReplyHeaderSize) violated("short reply");
    const int32_t status = int32_t(get_le(r.bytes, 4, 4));
    if (get_le(r.bytes, 0, 4) != (cmd | 1)) violated("reply does not echo the command");
    if (cmd != HWRSA_CMD_ENCRYPT && cmd != HWRSA_CMD_VERIFY && status != ERR_NOT_IMPLEMENTED)
      violated("unknown command not refused");
    const bool ciphertext = cmd == HWRSA_CMD_ENCRYPT && status == 0;
    const uint64_t expected = kHwrsaReplyHeaderSize + (ciphertext ? get_le(header, 56, 8) : 0);
    if (r.bytes.size() != expected) violated("reply length");
    if (ciphertext && get_le(header, 56, 8) != get_le(header, 40, 8))
      violated("ciphertext not of the modulus size");
  }
  if (hw::fault_count() != 0) violated("the engine model saw a misuse");
  return 0;
}
