// Fuzzes the request bytes of "com.orvik.halden.hwaes" on a running keyforge, sent with one memory
// reference of four pages. Bit 0 of the first byte picks a read-only or a writable reference; the
// rest is the message, whose descriptors may name the region or point anywhere.
// Invariants: no sanitizer report or assertion; a reply echoes the command with bit 0 set, is
// 8 bytes unless the status is 0, and carries a status of the service's table; after the request
// keyforge holds no mapping, received handle or DMA preparation.

#include <cstdlib>
#include <memory>

#include "hwaes_client.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// One GCM and one CBC request before fuzzing, so that keyforge's thread has made its one-time
// crypto-library allocations and the fuzzer's leak check sees only what an input leaves behind.
void warm_up(halden::testing::World& world) {
  using A = hwaes_aes_req;
  halden::testing::Client& client = world.client(kClientCUuid);
  handle_t chan = client.connect(hwaes_test::kHwaesPort);
  check(chan > 0);
  for (uint32_t mode : {HWAES_GCM_MODE, HWAES_CBC_MODE}) {
    hwaes_test::AesRequest r(mode, true);
    r.in(&A::key, hwkey_test::Bytes(16, 1))
        .in(&A::iv, hwkey_test::Bytes(mode == HWAES_GCM_MODE ? 12 : 16, 2));
    r.in(&A::text_in, hwkey_test::Bytes(32, 3)).out(&A::text_out, 8, 32);
    if (mode == HWAES_GCM_MODE) r.out(&A::tag_out, 40, 16);
    check(hwaes_test::reply_status(client.call(chan, r.bytes())) == HWAES_NO_ERROR);
  }
  client.close(chan);
}

hwkey_test::HwkeyRig& rig() {
  static std::unique_ptr<hwkey_test::HwkeyRig> r = [] {
    auto booted = std::make_unique<hwkey_test::HwkeyRig>();
    if (!booted->boot() || !booted->world_.wait_port(hwaes_test::kHwaesPort)) abort();
    warm_up(booted->world_);
    return booted;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  hwkey_test::HwkeyRig& r = rig();
  static halden::testing::Client& client = r.world_.client(kClientCUuid);
  static const halden::testing::SharedBuffer shms[] = {
      client.make_memref(4 * 4096, MMAP_FLAG_PROT_READ),
      client.make_memref(4 * 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE)};
  const halden::testing::SharedBuffer& shm = shms[data[0] & 1];
  check(shm.handle > 0);
  for (size_t i = 0; i < shm.size; ++i) shm.data[i] = uint8_t(i * 7);
  handle_t chan = client.connect(hwaes_test::kHwaesPort);
  check(chan > 0);

  const hwkey_test::Bytes request(data + 1, data + size);
  const handle_t handles[] = {shm.handle};
  if (client.send_unchecked(chan, request, handles) >= 0) {
    halden::testing::Received reply = client.receive(chan);
    if (reply.status == 0) {
      check(request.size() >= 8 && reply.bytes.size() >= 8);
      check(hwkey_test::get32(reply.bytes, 0) == (hwkey_test::get32(request, 0) | 1));
      const uint32_t status = hwkey_test::get32(reply.bytes, 4);
      check(status <= HWAES_ERR_NOT_IMPLEMENTED);
      check(status == HWAES_NO_ERROR || reply.bytes.size() == 8);
    }
  }
  client.close(chan);
  check(r.world_.wait_idle());
  halden::testing::Resources held = r.world_.resources(r.app_);
  check(held.memrefs == 0 && held.memref_mappings == 0 && held.dma_preparations == 0);
  return 0;
}
