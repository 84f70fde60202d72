// Feeds the KDN port arbitrary request bytes from its client, on the service with the engine and
// KDN models. Invariants: a message under 4 or over 128 bytes, and only that, closes the channel;
// every other request gets one reply {cmd | 0x80000000, status}, with a payload only on success and
// then of the command's size (80-byte blob for 70 and 72, 32 bytes for 73, none for 74 and 75); the
// key page's transient areas are zero after every request; the service never misuses the models.
// What the models and the world recorded goes with each input, which so ends with what it allocated
// freed: the per-input leak check stays on.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "halden/err.h"
#include "hw/fault.h"
#include "kdn_rig.h"

namespace {

using namespace halden::testing;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

struct Rig : kdn_test::KdnModels {
  World world;
  Client* client = nullptr;
  handle_t chan = INVALID_IPC_HANDLE;

  Rig() {
    world.start_app(Domain::security_core, "qor_keyforge", uuid_of(0x51), kdn_test::kdn_app, manifest());
    if (!world.wait_port(Domain::security_core, kKdnPortName)) violated("the KDN port did not come up");
    client = &world.client(Domain::security_core, kKdnClientUuid);
  }

  // Once what the request set off has ended, forgets what the models and the world recorded.
  void end_input() {
    world.wait_idle();
    engine.clear_records();
    kdn.clear_records();
    world.clear_logs();
  }
};

size_t payload_size(uint32_t cmd) {
  switch (cmd) {
    case KDN_CMD_GENERATE_KEY:
    case KDN_CMD_REWRAP_FOR_BOOT:
      return kKdnBlobSize;
    case KDN_CMD_RAW_SECRET:
      return kKdnKeySize;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig& rig = *new Rig;  // kept past exit, like the world's threads
  if (size > 2 * kKdnMaxMsgSize) size = 2 * kKdnMaxMsgSize;
  if (rig.chan < 0) {
    rig.chan = rig.client->connect(kKdnPortName);
    if (rig.chan < 0) violated("no channel to the KDN port");
  }
  const bool framing_fault = size < 4 || size > kKdnMaxMsgSize;
  if (rig.client->send_unchecked(rig.chan, std::span<const uint8_t>(data, size)) != ssize_t(size))
    violated("request not sent");
  Received r = rig.client->receive(rig.chan, 5000);
  if (r.status == ERR_CHANNEL_CLOSED) {
    if (!framing_fault) violated("channel closed after a well-framed request");
    rig.client->close(rig.chan);
    rig.chan = INVALID_IPC_HANDLE;
    rig.end_input();
    return 0;
  }
  if (r.status != 0) violated("no reply");
  if (framing_fault) violated("reply to a framing fault");
  uint32_t cmd, echoed;
  int32_t status;
  std::memcpy(&cmd, data, 4);
  if (r.bytes.size() < 8) violated("reply shorter than its header");
  std::memcpy(&echoed, r.bytes.data(), 4);
  std::memcpy(&status, r.bytes.data() + 4, 4);
  if (echoed != (cmd | 0x80000000u)) violated("command not echoed");
  if (r.bytes.size() != 8 + (status == 0 ? payload_size(cmd) : 0)) violated("reply size");
  if (!rig.transient_areas_zero()) violated("key material left in the key page");
  if (hw::fault_count() != 0) violated("the service misused a model");
  rig.end_input();
  return 0;
}
