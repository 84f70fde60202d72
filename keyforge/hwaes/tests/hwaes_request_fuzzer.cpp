// Fuzzes the request bytes of "com.orvik.halden.hwaes" on a running keyforge, whose handlers run on
// the fuzzer's thread (testsupport/port_driver.h), sent with one memory reference of four pages.
// Bit 0 of the first byte picks a read-only or a writable reference; the rest is the message, whose
// descriptors may name the region or point anywhere. Each input starts from the same state: the
// region is filled again and the request goes on a channel of its own.
// Invariants: no sanitizer report or assertion; a reply echoes the command with bit 0 set, is
// 8 bytes unless the status is 0, and carries a status of the service's table; after the request
// keyforge holds no mapping, received handle or DMA preparation.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hwaes_client.h"
#include "ports.h"
#include "testsupport/port_driver.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// One GCM and one CBC request before fuzzing, so that the one-time crypto-library allocations are
// made and the fuzzer's leak check sees only what an input leaves behind.
void warm_up(testsupport::PortDriver& port) {
  using A = hwaes_aes_req;
  for (uint32_t mode : {HWAES_GCM_MODE, HWAES_CBC_MODE}) {
    hwaes_test::AesRequest r(mode, true);
    r.in(&A::key, hwkey_test::Bytes(16, 1))
        .in(&A::iv, hwkey_test::Bytes(mode == HWAES_GCM_MODE ? 12 : 16, 2));
    r.in(&A::text_in, hwkey_test::Bytes(32, 3)).out(&A::text_out, 8, 32);
    if (mode == HWAES_GCM_MODE) r.out(&A::tag_out, 40, 16);
    check(hwaes_test::reply_status(port.exchange(r.bytes())) == HWAES_NO_ERROR);
  }
  port.hang_up();
}

struct Session {
  hwkey_test::HwkeyRig rig;
  halden::testing::Client* client = nullptr;
  std::unique_ptr<testsupport::PortDriver> port;
  Session() {
    if (!rig.boot() || !rig.world_.wait_port(hwaes_test::kHwaesPort)) abort();
    client = &rig.world_.client(kClientCUuid);
    port = std::make_unique<testsupport::PortDriver>(rig.world_, rig.app_, kHwaesPort.port, *kHwaesPort.ops,
                                                     *client);
    warm_up(*port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Built once and kept past exit, like the world's threads.
  static Session& s = *new Session;
  static const halden::testing::SharedBuffer shms[] = {
      s.client->make_memref(4 * 4096, MMAP_FLAG_PROT_READ),
      s.client->make_memref(4 * 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE)};
  // The region's contents at the start of each input, made once: a loop over its bytes in the
  // fuzzer's own instrumented code would cost more than the request.
  static const std::vector<uint8_t> contents = [] {
    std::vector<uint8_t> bytes(4 * 4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    return bytes;
  }();
  const halden::testing::SharedBuffer& shm = shms[data[0] & 1];
  check(shm.handle > 0 && shm.size == contents.size());
  std::memcpy(shm.data, contents.data(), shm.size);

  const hwkey_test::Bytes request(data + 1, data + size);
  const handle_t handles[] = {shm.handle};
  halden::testing::Received reply = s.port->exchange(request, handles);
  if (reply.status == 0) {
    check(request.size() >= 8 && reply.bytes.size() >= 8);
    check(hwkey_test::get32(reply.bytes, 0) == (hwkey_test::get32(request, 0) | 1));
    const uint32_t status = hwkey_test::get32(reply.bytes, 4);
    check(status <= HWAES_ERR_NOT_IMPLEMENTED);
    check(status == HWAES_NO_ERROR || reply.bytes.size() == 8);
  }
  s.port->hang_up();
  // What the stand-ins recorded goes with the input: it ends with what it allocated freed, and a run
  // keeps its memory flat.
  wkv_relay_script().reset();
  s.rig.chip_.clear_records();
  s.rig.world_.clear_logs();
  halden::testing::Resources held = s.rig.world_.resources(s.rig.app_);
  check(held.memrefs == 0 && held.memref_mappings == 0 && held.dma_preparations == 0);
  return 0;
}
