#pragma once

// keyforge running on the stand-ins with the SMC service and the wkv relay (whose device key the
// tests know), for the IECS engine (called as the app on the test thread) and the IECS and keybox
// ports (called as their clients). Also the Python implementation of cryptograms and keyboxes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client_uuids.h"
#include "halden/testing.h"
#include "hwiecs/hwiecs.h"
#include "hwiecs/iecs.h"
#include "hwkey/qor_wkv.h"
#include "hwkeybox/hwkeybox.h"
#include "keyforge_main.h"
#include "services/wkv_relay.h"
#include "sss_fixture.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"
#include "testsupport/oracle.h"

namespace iecs_test {

using halden::testing::Client;
using halden::testing::Received;
using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;

inline constexpr const char* kHwiecsPort = kIecsPortName;
inline constexpr const char* kHwkeyboxPort = kKeyboxPortName;

// The private half of the development deployment's keybox sender (kKeyboxSenderPublicKey).
inline const Bytes kKeyboxSenderPrivateKey =
    from_hex("2ef37f77eb5eeaad5ee52c59617246f2901d8138b1d4d649877c45b5ec4f6f1e");

inline Bytes device_private_key() {
  return Bytes(kWkvTestDevicePrivateKey.begin(), kWkvTestDevicePrivateKey.end());
}

inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline uint32_t get32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | (off + size_t(i) < b.size() ? b[off + size_t(i)] : 0);
  return v;
}
inline uint64_t get64(const Bytes& b, size_t off) {
  return get32(b, off) | uint64_t(get32(b, off + 4)) << 32;
}
inline Bytes slice(const Bytes& b, size_t from, size_t len) {
  return Bytes(b.begin() + long(from), b.begin() + long(from + len));
}

// One key field of the 160-byte request header.
struct KeyField {
  uint32_t present = 0;
  Bytes key;  // up to 64 bytes
};
inline KeyField key(const Bytes& k) {
  return {1, k};
}

// The 160-byte header shared by IECS requests and keybox requests with keys, then the payload.
// `length_field` is the u32 (IECS) or u64 (keybox) at 152.
inline Bytes keyed_request(uint32_t cmd, const KeyField& key1, const KeyField& key2, const Bytes& payload,
                           uint64_t length_field, bool length_is_u64 = false) {
  Bytes b;
  put32(b, cmd);
  put32(b, 0xdeadbeef);  // reserved, not read
  for (const KeyField* k : {&key1, &key2}) {
    put32(b, k->present);
    put32(b, 0xdeadbeef);
    Bytes field = k->key;
    field.resize(64);
    b.insert(b.end(), field.begin(), field.end());
  }
  if (length_is_u64) {
    put64(b, length_field);
  } else {
    put32(b, uint32_t(length_field));
    put32(b, 0xdeadbeef);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
inline Bytes iecs_request(uint32_t cmd, const KeyField& key1, const KeyField& key2, const Bytes& payload) {
  return keyed_request(cmd, key1, key2, payload, payload.size());
}

// Runs the Python implementation on its lines; one answer per line (hex, "-" for empty, or "FAIL ...").
inline std::vector<std::string> oracle(const std::vector<std::string>& lines) {
  testsupport::OracleResult r;
  std::vector<std::string> out = testsupport::run_oracle_lines(IECS_ORACLE_DIR "/iecs.py", lines, &r);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(out.size(), lines.size()) << r.err;
  out.resize(lines.size());
  return out;
}
inline std::string hex_or_dash(const Bytes& b) {
  return b.empty() ? "-" : to_hex(b.data(), b.size());
}
inline Bytes oracle_bytes(const std::string& answer) {
  EXPECT_EQ(answer.rfind("FAIL", 0), std::string::npos) << answer;
  return answer == "-" || answer.rfind("FAIL", 0) == 0 ? Bytes{} : from_hex(answer);
}
inline Bytes oracle_public_key(const Bytes& priv) {
  return oracle_bytes(oracle({"pub " + hex_or_dash(priv)})[0]);
}
inline std::string seal_line(const Bytes& receiver_pub, const Bytes& sender_priv, uint64_t counter,
                             const Bytes& text) {
  return "seal " + hex_or_dash(receiver_pub) + " " + hex_or_dash(sender_priv) + " " +
         std::to_string(counter) + " " + hex_or_dash(text);
}
inline std::string open_line(const Bytes& receiver_priv, const Bytes& sender_pub, const Bytes& cryptogram) {
  return "open " + hex_or_dash(receiver_priv) + " " + hex_or_dash(sender_pub) + " " + hex_or_dash(cryptogram);
}

class IecsWorld : public hw::testing::HwTest {
 public:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    sss_dev() = sss_device{};
    wkv_relay_script().reset();
    world_.start_app("smc", smc_service_uuid(), smc_service_main);
    world_.start_app("wkv-relay", wkv_relay_uuid(), wkv_relay_scripted_main);
    ASSERT_TRUE(world_.wait_port(kSmcServicePort));
    ASSERT_TRUE(world_.wait_port(kWkvRelayPort));
    app_ =
        world_.start_app("keyforge", halden::testing::uuid_of(0x4b), keyforge_main, regions_.manifest(hw_));
    ASSERT_TRUE(world_.wait_port(kHwiecsPort));
    ASSERT_TRUE(world_.wait_port(kHwkeyboxPort));
    ASSERT_TRUE(world_.wait_idle());
  }

  void TearDown() override {
    for (const auto& l : world_.shutdown()) ADD_FAILURE() << l.app << ": " << l.what;
    hw::testing::HwTest::TearDown();
  }

  // Runs engine calls as keyforge on the test thread (its own thread waits in the event loop).
  template <class F>
  auto as_app(F&& f) -> decltype(f()) {
    decltype(f()) result{};
    halden::testing::run_as(world_, app_, [&] { result = f(); });
    return result;
  }

  // One request on a fresh channel of `uuid`, closed afterwards.
  Received ask(const uuid_t& uuid, const char* port, const Bytes& request) {
    Client& c = world_.client(uuid);
    handle_t chan = c.connect(port);
    EXPECT_GT(chan, 0);
    Received r = c.call(chan, request);
    c.close(chan);
    return r;
  }
  Received ask_iecs(const Bytes& request) { return ask(kClientIUuid, kHwiecsPort, request); }
  Received ask_keybox(const Bytes& request) { return ask(kKeystoreUuid, kHwkeyboxPort, request); }

  // The ECDH requests the relay saw since the last reset.
  size_t ecdh_requests() const {
    size_t n = 0;
    for (const auto& r : wkv_relay_script().requests()) n += get32(r, 0) == WKV_ECDH;
    return n;
  }
  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  // The models outlive the world that maps them.
  hw::sss::SssHardware hw_;
  kftest::SssRegions regions_;
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
};

}  // namespace iecs_test
