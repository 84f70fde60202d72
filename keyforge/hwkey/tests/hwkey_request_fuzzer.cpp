// Fuzzes the request bytes of "com.orvik.halden.hwkey" on a running keyforge, whose handlers run on
// the fuzzer's thread (testsupport/port_driver.h). The first byte picks the client among the
// allowed ones; the rest is one message, on a channel of its own: the hang-up after it revokes the
// tokens the request obtained, so each input starts with no token of that client. Invariants: no
// sanitizer report or assertion, and any reply echoes the command with bit 0 set and the request id.

#include <cstdlib>
#include <map>
#include <memory>

#include "hwkey_fixture.h"
#include "ports.h"
#include "testsupport/port_driver.h"

namespace {

// Booted once and kept to the end of the process: the device models it maps are static objects
// of their own, which must not go before it.
hwkey_test::HwkeyRig* booted = nullptr;

hwkey_test::HwkeyRig& rig() {
  return *booted;
}

// The driver of each client, made at its first input.
testsupport::PortDriver& driver(const uuid_t& uuid) {
  static std::map<const uuid_t*, std::unique_ptr<testsupport::PortDriver>> drivers;
  std::unique_ptr<testsupport::PortDriver>& d = drivers[&uuid];
  if (!d)
    d = std::make_unique<testsupport::PortDriver>(rig().world_, rig().app_, kHwkeyPort.port, *kHwkeyPort.ops,
                                                  rig().world_.client(uuid));
  return *d;
}

// One request of each kind before fuzzing, so that the lazily made crypto-library state exists
// before the per-input leak check starts counting.
void warm_up() {
  using hwkey_test::Bytes;
  hwkey_test::Versioned shared;
  shared.versions[0] = 1;
  shared.options = 1;
  const Bytes requests[] = {hwkey_test::keyslot_request("com.orvik.halden.apploader.encrypt.key.1"),
                            hwkey_test::derive_request({1, 2, 3}), hwkey_test::versioned_request(shared)};
  for (const Bytes& req : requests) {
    driver(kAppLoaderUuid).exchange(req);
    driver(kAppLoaderUuid).hang_up();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  booted = new hwkey_test::HwkeyRig;
  if (!booted->boot()) abort();
  warm_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  testsupport::PortDriver& port = driver(*kKeyforgeClients[data[0] % kKeyforgeClientCount].uuid);
  if (!port.connected()) return 0;  // not on the allow-list
  const hwkey_test::Bytes request(data + 1, data + size);
  halden::testing::Received reply = port.exchange(request);
  if (reply.status == 0) {
    if (reply.bytes.size() < 12 || request.size() < 12) abort();
    if (hwkey_test::get32(reply.bytes, 0) != (hwkey_test::get32(request, 0) | 1)) abort();
    if (hwkey_test::get32(reply.bytes, 4) != hwkey_test::get32(request, 4)) abort();
  }
  port.hang_up();
  // What the stand-ins recorded goes with the input: it ends with what it allocated freed, and a run
  // keeps its memory flat.
  wkv_relay_script().reset();
  rig().chip_.clear_records();
  rig().world_.clear_logs();
  return 0;
}
