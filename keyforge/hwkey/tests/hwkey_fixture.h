#pragma once

// keyforge running on the stand-ins with every outside service the key service uses: the SMC,
// CDT, system-state and random-number services, the wkv relay and the Brenn chip. Tests are
// clients of "com.orvik.halden.hwkey", or call into the running app as the app itself.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client_uuids.h"
#include "halden/testing.h"
#include "hw/mmio.h"
#include "hwkey/hwkey_srv.h"
#include "keyforge_main.h"
#include "services/brenn_chip.h"
#include "services/cdt.h"
#include "services/hwrng.h"
#include "services/system_state.h"
#include "services/wkv_relay.h"
#include "sss_fixture.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace hwkey_test {

using halden::testing::Client;
using halden::testing::Received;
using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;

inline constexpr const char* kHwkeyPort = "com.orvik.halden.hwkey";
// The product's root-key PRF value, as the key manager's registers receive it.
inline constexpr const char* kPrfValueHex =
    "665e653bee9d5a8ad9c5383ff67fa90eb2e19f34f127d773fbf80778b849a356";

// Little-endian message building.
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t get32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}
inline Bytes tail(const Bytes& b, size_t from) {
  return from < b.size() ? Bytes(b.begin() + long(from), b.end()) : Bytes{};
}

inline Bytes keyslot_request(const std::string& id, uint32_t request_id = 0x1234) {
  Bytes b;
  put32(b, 0);
  put32(b, request_id);
  put32(b, 0xFFFFFFFF);  // not read in requests
  put32(b, 0);
  put32(b, 0);
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

inline Bytes derive_request(const Bytes& context, uint32_t kdf_version = 1) {
  Bytes b;
  put32(b, 2);
  put32(b, 0x55);
  put32(b, 0);
  put32(b, kdf_version);
  put32(b, 0xabcdef01);
  b.insert(b.end(), context.begin(), context.end());
  return b;
}

struct Versioned {
  uint32_t kdf_version = 1;
  uint32_t source = 0;
  int32_t versions[8] = {};
  uint32_t options = 0;
  uint32_t key_size = 32;
  Bytes context = Bytes{'c', 't', 'x'};
};

inline Bytes versioned_request(const Versioned& v) {
  Bytes b;
  put32(b, 4);
  put32(b, 0x77);
  put32(b, 0);
  put32(b, v.kdf_version);
  put32(b, v.source);
  for (int32_t x : v.versions) put32(b, uint32_t(x));
  put32(b, v.options);
  put32(b, v.key_size);
  b.insert(b.end(), v.context.begin(), v.context.end());
  return b;
}

// keyforge booted on the stand-ins with fuse and ROM-heap contents the tests know.
struct HwkeyRig {
  // Resets the stand-ins' scripts and boots; false when a service or keyforge did not come up.
  bool boot() {
    sss_dev() = sss_device{};
    cdt_script().reset();
    system_state_script().reset();
    hwrng_script().reset();
    wkv_relay_script().reset();
    for (uint32_t i = 0; i < 8; ++i) fuse_config_.store32(4 * i, 0x11111111u * (i + 1));
    for (uint32_t i = 0; i < 4; ++i) {
      regions_.fuse_spare.store32(16 + 4 * i, 0x0f0f0000u + i);
      regions_.fuse_spare.store32(80 + 4 * i, 0x00f000f0u << i);
    }
    for (uint32_t i = 0; i < 32; ++i) swk_[i] = uint8_t(0xa0 + i * 7);
    rom_heap_.load(0x708, swk_, sizeof swk_);

    world_.start_app("smc", smc_service_uuid(), smc_service_main);
    world_.start_app("cdt", cdt_service_uuid(), cdt_service_main);
    world_.start_app("system-state", system_state_service_uuid(), system_state_service_main);
    world_.start_app("hwrng", hwrng_service_uuid(), hwrng_service_main);
    world_.start_app("wkv-relay", wkv_relay_uuid(), wkv_relay_scripted_main);
    chip_.start(world_);
    for (const char* port : {kSmcServicePort, kCdtServicePort, kSystemStatePort, kHwrngPort, kWkvRelayPort}) {
      if (!world_.wait_port(port)) return false;
    }
    halden::testing::Manifest m = regions_.manifest(hw_);
    m.regions.push_back(halden::testing::IoRegion{20, 0x1000, &fuse_config_, nullptr});
    m.regions.push_back(halden::testing::IoRegion{21, 0x1000, &rom_heap_, nullptr});
    app_ = world_.start_app("keyforge", halden::testing::uuid_of(0x4b), keyforge_main, m);
    return world_.wait_port(kHwkeyPort) && world_.wait_idle();
  }

  // Ends the boot, keyforge first so that it leaves while its peers are up.
  std::vector<halden::testing::Leak> shut_down() {
    world_.wait_idle();  // hang-ups of closed test channels are served first
    world_.inject(halden::testing::Fault(halden::testing::Call::wait).app(app_).status(ERR_CANCELLED));
    world_.wait_exit(app_);
    return world_.shutdown();
  }

  // The models outlive the world that maps them.
  brenn_chip::BrennChip chip_;
  hw::sss::SssHardware hw_;
  kftest::SssRegions regions_;
  hw::MemoryDevice fuse_config_{"fuse sw custom config 1", 0x1000};
  hw::MemoryDevice rom_heap_{"rom heap", 0x1000};
  uint8_t swk_[32];
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
};

class HwkeyTest : public hw::testing::HwTest, public HwkeyRig {
 public:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    ASSERT_TRUE(boot()) << world_.logs();
  }

  void TearDown() override {
    for (const std::string& m : chip_.mismatches()) ADD_FAILURE() << m;
    for (const auto& l : shut_down()) ADD_FAILURE() << l.app << ": " << l.what;
    hw::testing::HwTest::TearDown();
  }

  // The one test client of each identity.
  Client& client(const uuid_t& uuid) {
    std::string key(reinterpret_cast<const char*>(uuid.bytes), sizeof uuid.bytes);
    auto it = clients_.find(key);
    if (it == clients_.end()) it = clients_.emplace(key, &world_.client(uuid)).first;
    return *it->second;
  }
  // A channel of `uuid` to the key service.
  handle_t connect(const uuid_t& uuid) {
    handle_t chan = client(uuid).connect(kHwkeyPort);
    EXPECT_GT(chan, 0);
    return chan;
  }
  Received call(const uuid_t& uuid, handle_t chan, const Bytes& request) {
    return client(uuid).call(chan, request);
  }
  // One request on a fresh channel, closed afterwards.
  Received ask(const uuid_t& uuid, const Bytes& request) {
    handle_t chan = connect(uuid);
    Received r = call(uuid, chan, request);
    client(uuid).close(chan);
    return r;
  }

  template <class F>
  auto as_app(F&& f) -> decltype(f()) {
    using R = decltype(f());
    R result{};
    halden::testing::run_as(world_, app_, [&] { result = f(); });
    return result;
  }

  // Runs the Python model of the derivations on its lines; one key per line.
  std::vector<Bytes> oracle(const std::vector<std::string>& lines) {
    std::ostringstream in;
    for (const auto& l : lines) in << l << '\n';
    testsupport::OracleResult r = testsupport::run_oracle(HWKEY_ORACLE_DIR "/hwkey_keys.py", {}, in.str());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Bytes> out;
    std::istringstream lines_out(r.out);
    for (std::string line; std::getline(lines_out, line);) out.push_back(from_hex(line));
    EXPECT_EQ(out.size(), lines.size());
    out.resize(lines.size());
    return out;
  }
  std::string huk_prf() const { return to_hex(hw_.km.huk().data(), 32) + " " + kPrfValueHex; }
  std::string swk_hex() const { return to_hex(swk_, sizeof swk_); }

  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }
  std::map<std::string, Client*> clients_;

  size_t log_count(const char* tag, const std::string& text) const {
    return testsupport::count_log_lines(world_.logs(), tag, text);
  }
};

}  // namespace hwkey_test
