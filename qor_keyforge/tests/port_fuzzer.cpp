// libFuzzer target on the crypto port's request bytes. One qor_keyforge runs for the whole run, on
// the engine model and the "dev/ssmt" stand-in, its port's handlers on the fuzzer's thread
// (testsupport/port_driver.h); before each request the client has as many slots mapped as the
// input's first byte asks (0 to 4: read-write, read-write, read-only, a small one).
// Invariants: the app never ends; a message of 4 to 544 bytes is answered with its own command
// word (a failed map excepted, which closes the channel) and any other length closes the channel;
// no client input makes the driver misuse the engine (a model fault). What the models and the world
// recorded goes with each input, which so ends with what it allocated freed: the per-input leak
// check stays on.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "halden/testing.h"
#include "hw/fault.h"
#include "hw/phys.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "kdn_rig.h"
#include "keyforge_main.h"
#include "keyforge_srv.h"
#include "qor_keyforge/client_uuids.h"
#include "services/ssmt.h"
#include "sss/sss_mb.h"
#include "testsupport/port_driver.h"

namespace {

using halden::testing::Domain;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

struct SlotSpec {
  uint32_t size;
  uint32_t prot;
};
constexpr SlotSpec kSlots[4] = {{8192, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE},
                                {4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE},
                                {4096, MMAP_FLAG_PROT_READ},
                                {64, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE}};
constexpr uint64_t kPhysBase = 0x10000000;

// The port as qor_keyforge adds it, with the handlers it registers.
const hipc_port kPort = {KEYFORGE_QOR_PORT, KEYFORGE_MAX_MSG_SIZE, 1, nullptr, nullptr};
const hipc_srv_ops kOps = {keyforge_srv_on_connect, keyforge_srv_on_message, nullptr,
                           keyforge_srv_channel_cleanup, nullptr};

// Built once and kept past exit, like the world's threads.
class Rig {
 public:
  Rig() {
    ssmt_.start(world_);
    halden::testing::Manifest m;
    m.regions.push_back({kSssSfrRegion, kSssSfrSize, &hw_.sfr, nullptr});
    m.regions.push_back({kSssMbRegion, kSssMbSize, &hw_.mailbox, nullptr});
    kdn_.add_kdn_regions(m);
    app_ = world_.start_app(Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51),
                            qor_keyforge_main, m);
    if (!world_.wait_port(Domain::security_core, KEYFORGE_QOR_PORT)) violated("no crypto port");
    phys_.assign(1 << 16, 0x5A);
    hw::phys_register(kPhysBase, phys_.data(), phys_.size());
    client_ = &world_.client(Domain::security_core, kQorKeyforgeBoardkeeperUuid);
    for (const SlotSpec& s : kSlots) refs_.push_back(client_->make_memref(s.size, s.prot));
    port_ = std::make_unique<testsupport::PortDriver>(world_, app_, kPort, kOps, *client_);
  }

  void run(const uint8_t* data, size_t size) {
    if (size == 0) return;
    map_slots(data[0] % 5);
    std::vector<uint8_t> msg(data + 1, data + size);
    // Command 1 takes the first memory reference along.
    std::vector<handle_t> handles;
    if (le32(msg, 0) == KEYFORGE_CMD_SHM_MAP) handles.push_back(refs_[0].handle);
    halden::testing::Received r = port_->exchange(msg, handles);
    const bool readable = msg.size() >= KEYFORGE_MIN_MSG_SIZE && msg.size() <= KEYFORGE_MAX_MSG_SIZE;
    if (r.status == 0) {
      if (!readable) violated("reply to an unreadable message");
      if (r.bytes.size() < 8 || le32(r.bytes, 0) != (le32(msg, 0) | KEYFORGE_RSP_BIT))
        violated("malformed reply");
    } else if (r.status == ERR_CHANNEL_CLOSED) {
      if (readable && le32(msg, 0) != KEYFORGE_CMD_SHM_MAP) violated("channel closed on a readable request");
    } else {
      violated("no reply and no hang-up");
    }
    if (world_.wait_exit(app_, 0).has_value()) violated("qor_keyforge ended");
    for (const hw::Fault& f : hw::take_faults())
      if (f.kind == hw::FaultKind::kModel) {
        std::fprintf(stderr, "%s\n", f.message.c_str());
        violated("the driver misused the engine");
      }
    hw_.clear_records();
    kdn_.kdn.clear_records();
    world_.clear_logs();
  }

 private:
  // Unmaps every slot and maps the first `n` of kSlots.
  void map_slots(uint32_t n) {
    exchange({KEYFORGE_CMD_SHM_UNMAP, 0});
    for (uint32_t i = 0; i < n; ++i)
      exchange({KEYFORGE_CMD_SHM_MAP, kSlots[i].size, kSlots[i].prot}, refs_[i].handle);
  }
  void exchange(std::initializer_list<uint32_t> words, handle_t handle = INVALID_IPC_HANDLE) {
    std::vector<uint8_t> msg;
    for (uint32_t w : words)
      for (int i = 0; i < 4; ++i) msg.push_back(uint8_t(w >> (8 * i)));
    std::vector<handle_t> handles;
    if (handle != INVALID_IPC_HANDLE) handles.push_back(handle);
    if (port_->exchange(msg, handles).status != 0) violated("slot set-up failed");
  }

  hw::qor_sss::QorSssHardware hw_;
  kdn_test::KdnRegions kdn_;
  services::SsmtService ssmt_;
  halden::testing::World world_;
  std::vector<uint8_t> phys_;
  halden::testing::AppId app_ = 0;
  halden::testing::Client* client_ = nullptr;
  std::vector<halden::testing::SharedBuffer> refs_;
  std::unique_ptr<testsupport::PortDriver> port_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  rig->run(data, size);
  return 0;
}
