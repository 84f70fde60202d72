// Fuzzes the request bytes of "com.orvik.halden.hwkey" on a running keyforge. The first byte picks
// the client among the allowed ones; the rest is one message. Invariants: no sanitizer report or
// assertion, and any reply echoes the command with bit 0 set and the request id.

#include <cstdlib>

#include "hwkey_fixture.h"

namespace {

// Booted once and kept to the end of the process: the device models it maps are static objects
// of their own, which must not go before it.
hwkey_test::HwkeyRig* booted = nullptr;

hwkey_test::HwkeyRig& rig() {
  return *booted;
}

// One request of each kind before fuzzing, so that each app thread's lazily made crypto-library
// state exists before the per-input leak check starts counting.
void warm_up(hwkey_test::HwkeyRig& r) {
  using hwkey_test::Bytes;
  halden::testing::Client& loader = r.world_.client(kAppLoaderUuid);
  hwkey_test::Versioned shared;
  shared.versions[0] = 1;
  shared.options = 1;
  const Bytes requests[] = {hwkey_test::keyslot_request("com.orvik.halden.apploader.encrypt.key.1"),
                            hwkey_test::derive_request({1, 2, 3}), hwkey_test::versioned_request(shared)};
  for (const Bytes& req : requests) {
    handle_t chan = loader.connect(hwkey_test::kHwkeyPort);
    loader.call(chan, req);
    loader.close(chan);
  }
  r.world_.wait_idle();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  booted = new hwkey_test::HwkeyRig;
  if (!booted->boot()) abort();
  warm_up(*booted);
  return 0;
}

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
