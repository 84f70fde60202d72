// Fuzzes the request bytes of "com.orvik.halden.hwkey" on a running keyforge. The first byte picks
// the client among the allowed ones; the rest is one message. Invariants: no sanitizer report or
// assertion, and any reply echoes the command with bit 0 set and the request id.

#include <cstdlib>
#include <memory>

#include "hwkey_fixture.h"

namespace {

hwkey_test::HwkeyRig& rig() {
  static std::unique_ptr<hwkey_test::HwkeyRig> r = [] {
    auto booted = std::make_unique<hwkey_test::HwkeyRig>();
    if (!booted->boot()) abort();
    return booted;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  hwkey_test::HwkeyRig& r = rig();
  const keyforge_client& who = kKeyforgeClients[data[0] % kKeyforgeClientCount];
  halden::testing::Client& client = r.world_.client(*who.uuid);
  handle_t chan = client.connect(hwkey_test::kHwkeyPort);
  if (chan < 0) return 0;  // not on the allow-list
  const hwkey_test::Bytes request(data + 1, data + size);
  if (client.send_unchecked(chan, request) >= 0) {
    halden::testing::Received reply = client.receive(chan);
    if (reply.status == 0) {
      if (reply.bytes.size() < 12 || request.size() < 12) abort();
      if (hwkey_test::get32(reply.bytes, 0) != (hwkey_test::get32(request, 0) | 1)) abort();
      if (hwkey_test::get32(reply.bytes, 4) != hwkey_test::get32(request, 4)) abort();
    }
  }
  client.close(chan);
  r.world_.wait_idle();
  return 0;
}
