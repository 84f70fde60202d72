#pragma once

// qor_keyforge running in the security core on the engine model and the "dev/ssmt" stand-in, and a
// client of the crypto port with boardkeeper's identity that builds requests, maps memory
// references into slots and reads replies.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "halden/testing.h"
#include "hw/phys.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "hw/testing.h"
#include "kdn_rig.h"
#include "keyforge_main.h"
#include "keyforge_srv.h"
#include "qor_keyforge/client_uuids.h"
#include "services/ssmt.h"
#include "sss/sss_mb.h"
#include "test_oracle.h"
#include "testsupport/log_lines.h"

namespace qkf_test {

using halden::testing::AppId;
using halden::testing::Client;
using halden::testing::Domain;
using halden::testing::IoRegion;
using halden::testing::Manifest;
using halden::testing::Received;
using halden::testing::SharedBuffer;
using halden::testing::World;
using testsupport::Bytes;

inline const uuid_t kQorKeyforgeUuid = halden::testing::uuid_of(0x51);
inline const uuid_t kStrangerUuid = halden::testing::uuid_of(0x5e);

// A request of little-endian words and bytes.
class Req {
 public:
  explicit Req(uint32_t cmd) { u32(cmd); }
  Req& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Req& words(std::initializer_list<uint32_t> vs) {
    for (uint32_t v : vs) u32(v);
    return *this;
  }
  Req& bytes(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // The bytes, zero-padded to a multiple of 4.
  Req& padded(const Bytes& b) {
    bytes(b);
    while (bytes_.size() % 4) bytes_.push_back(0);
    return *this;
  }
  Req& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const Bytes& get() const { return bytes_; }
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline uint32_t le32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && off + i < b.size(); ++i) v |= uint32_t(b[off + i]) << (8 * i);
  return v;
}

// A reply split into its header and payload.
struct Reply {
  int transport = ERR_GENERIC;  // 0 when a reply came
  uint32_t cmd = 0;
  int32_t status = 0;
  Bytes payload;
};

using qsss_test::arg;
using qsss_test::oracle;
using qsss_test::pattern_bytes;

class KeyforgeTest : public hw::testing::HwTest {
 public:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    ssmt_.start(world_);
    app_ = start_keyforge();
    ASSERT_TRUE(world_.wait_port(Domain::security_core, KEYFORGE_QOR_PORT)) << world_.logs();
    client_ = &world_.client(Domain::security_core, kQorKeyforgeBoardkeeperUuid);
    chan_ = client_->connect(KEYFORGE_QOR_PORT);
    ASSERT_GT(chan_, 0);
  }

  // The client hangs up first: the app's channel clean-up unmaps the slots still mapped.
  void TearDown() override {
    if (!leaks_taken_) {
      if (chan_ > 0) client_->close(chan_);
      for (const halden::testing::Leak& l : shutdown_taking_leaks())
        ADD_FAILURE() << "leak in " << l.app << ": " << l.what;
    }
    hw::testing::HwTest::TearDown();
  }
  // Ends the world once every thread is idle; the leaks are then the test's to check.
  std::vector<halden::testing::Leak> shutdown_taking_leaks() {
    leaks_taken_ = true;
    world_.wait_idle();
    return world_.shutdown();
  }

  Manifest manifest() {
    Manifest m;
    m.regions.push_back(IoRegion{kSssSfrRegion, kSssSfrSize, &hw_.sfr, nullptr});
    m.regions.push_back(IoRegion{kSssMbRegion, kSssMbSize, &hw_.mailbox, nullptr});
    kdn_.add_kdn_regions(m);
    return m;
  }
  AppId start_keyforge() {
    return world_.start_app(Domain::security_core, "qor_keyforge", kQorKeyforgeUuid, qor_keyforge_main,
                            manifest());
  }

  // One request and its reply on the fixture's channel (or `chan`).
  Reply call(const Bytes& request, std::span<const handle_t> handles = {}, handle_t chan = 0) {
    Received r = client_->call(chan ? chan : chan_, request, handles);
    Reply out;
    out.transport = r.status;
    if (r.status != 0) return out;
    out.cmd = le32(r.bytes, 0);
    out.status = int32_t(le32(r.bytes, 4));
    if (r.bytes.size() > 8) out.payload.assign(r.bytes.begin() + 8, r.bytes.end());
    EXPECT_GE(r.bytes.size(), 8u);
    return out;
  }
  // The status of a request whose reply echoes its command.
  int32_t status_of(const Bytes& request) {
    Reply r = call(request);
    EXPECT_EQ(r.transport, 0) << world_.logs();
    EXPECT_EQ(r.cmd, le32(request, 0) | KEYFORGE_RSP_BIT);
    return r.status;
  }
  // The payload of a request that must succeed.
  Bytes payload_of(const Bytes& request) {
    Reply r = call(request);
    EXPECT_EQ(r.transport, 0) << world_.logs();
    EXPECT_EQ(r.status, 0) << world_.logs();
    return r.payload;
  }

  // Shares `bytes` (padded to `size`) and maps it into the next free slot; the slot number.
  struct Slot {
    uint32_t number = 0;
    SharedBuffer buf;
  };
  Slot map_slot(const Bytes& bytes, size_t size = 0,
                uint32_t prot = MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE) {
    Slot s;
    size = std::max(size, bytes.size());
    s.buf = client_->make_memref(std::max<size_t>(size, 1), prot);
    if (!bytes.empty()) std::memcpy(s.buf.data, bytes.data(), bytes.size());
    Reply r = call(Req(KEYFORGE_CMD_SHM_MAP).words({uint32_t(size), prot}), std::span(&s.buf.handle, 1));
    EXPECT_EQ(r.transport, 0) << world_.logs();
    EXPECT_GT(r.status, 0) << world_.logs();
    s.number = uint32_t(r.status);
    return s;
  }

  // A line "<tag>: <source line>: <text>" was logged (text: its beginning, or with "\n" all of it).
  bool logged(const char* tag, const char* text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }
  size_t log_count(const char* tag, const char* text) const {
    return testsupport::count_log_lines(world_.logs(), tag, text);
  }
  Bytes secret() const { return Bytes(hw_.device_secret.begin(), hw_.device_secret.end()); }

  // Declared before the world: the models and the stand-in outlive the apps using them.
  hw::qor_sss::QorSssHardware hw_;
  kdn_test::KdnRegions kdn_;
  services::SsmtService ssmt_;
  World world_;
  AppId app_ = 0;
  Client* client_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
  bool leaks_taken_ = false;
};

}  // namespace qkf_test
