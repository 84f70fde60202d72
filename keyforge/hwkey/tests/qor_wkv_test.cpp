// The security-core key-service client against the relay stand-in: one channel kept across calls,
// closed and reopened after transport and framing failures, the reply-length limits, and the
// rollback query. Also the relay's device-key answers, which the IECS code relies on.

#include "hwkey/qor_wkv.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halden/testing.h"
#include "hwkey/hwkey_srv.h"
#include "services/wkv_relay.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"

namespace {

using halden::testing::Call;
using halden::testing::Fault;
using testsupport::Bytes;
using testsupport::from_hex;

int idle_app() {
  return halden_connect("hwkey.test.never", IPC_CONNECT_WAIT_FOR_PORT);
}

class WkvClient : public ::testing::Test {
 protected:
  void SetUp() override {
    wkv_relay_script().reset();
    world_.start_app("wkv-relay", wkv_relay_uuid(), wkv_relay_scripted_main);
    ASSERT_TRUE(world_.wait_port(kWkvRelayPort));
    app_ = world_.start_app("keyforge", halden::testing::uuid_of(0x4b), idle_app);
    ASSERT_TRUE(world_.wait_idle());
  }
  void TearDown() override {
    run([] {
      wkv_close_channel();
      return 0;
    });
    world_.shutdown();
  }
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    decltype(f()) r{};
    halden::testing::run_as(world_, app_, [&] { r = f(); });
    return r;
  }
  // WKV_GET_VERSION: a 16-byte payload.
  int32_t get_version(Bytes* payload, size_t cap = 16) {
    uint32_t cmd = WKV_GET_VERSION;
    payload->assign(cap, 0xEE);
    size_t len = 999;
    int32_t rc = run([&] { return wkv_call(&cmd, 4, nullptr, 0, nullptr, 0, payload->data(), cap, &len); });
    if (rc >= 0 || len != 999) payload->resize(len);
    return rc;
  }
  int connect_fault() { return world_.inject(Fault(Call::connect).port(kWkvRelayPort).status(ERR_IO)); }
  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
};

TEST_F(WkvClient, KeepsOneChannelAcrossCalls) {
  Bytes payload;
  ASSERT_EQ(get_version(&payload), 0);
  EXPECT_EQ(payload, from_hex("02000000000000000000000000000000"));
  int fault = connect_fault();
  ASSERT_EQ(get_version(&payload), 0);
  EXPECT_EQ(run([] { return wkv_get_rollback_version(0); }), 3);
  EXPECT_EQ(world_.hits(fault), 0u);
  EXPECT_EQ(world_.resources(app_).channels, 1u);
}

TEST_F(WkvClient, ConnectFailureLeavesNoChannel) {
  int fault = connect_fault();
  Bytes payload;
  EXPECT_EQ(get_version(&payload), ERR_IO);
  EXPECT_EQ(world_.hits(fault), 1u);
  EXPECT_TRUE(logged("qor-wkv-client", "Failed (-20) to connect to com.orvik.halden.qor.wkv\n"));
  EXPECT_EQ(get_version(&payload), 0);
}

// Reply lengths: the header and up to reply_cap bytes; anything else is -32 and a new channel.
TEST_F(WkvClient, ReplyLengthLimits) {
  Bytes payload;
  wkv_relay_script().faults.push(services::ReplyFault::resize(-20));  // a 4-byte reply
  EXPECT_EQ(get_version(&payload), ERR_BAD_LEN);
  EXPECT_TRUE(logged("qor-wkv-client", "failed (-32) read reply\n"));
  EXPECT_EQ(world_.resources(app_).channels, 0u);

  EXPECT_EQ(get_version(&payload, 16), 0) << "exactly header + cap";
  wkv_relay_script().faults.push(services::ReplyFault::resize(1));
  EXPECT_EQ(get_version(&payload, 16), ERR_BAD_LEN);
  EXPECT_EQ(get_version(&payload, 17), 0);
  EXPECT_EQ(payload.size(), 16u);
}

TEST_F(WkvClient, ServiceErrorKeepsTheChannel) {
  wkv_relay_script().fail(WKV_GET_VERSION, ERR_NOT_SUPPORTED);
  Bytes payload;
  EXPECT_EQ(get_version(&payload), ERR_NOT_SUPPORTED);
  EXPECT_EQ(payload.size(), 0u) << "the payload length is stored";
  int fault = connect_fault();
  wkv_relay_script().reset();
  EXPECT_EQ(get_version(&payload), 0);
  EXPECT_EQ(world_.hits(fault), 0u);
}

TEST_F(WkvClient, TransportFailuresCloseTheChannel) {
  Bytes payload;
  world_.inject(Fault(Call::send_msg).port(kWkvRelayPort).status(ERR_NOT_ENOUGH_BUFFER));
  EXPECT_EQ(get_version(&payload), ERR_NOT_ENOUGH_BUFFER);
  EXPECT_TRUE(logged("qor-wkv-client", "Failed (-9) send request\n"));
  EXPECT_EQ(world_.resources(app_).channels, 0u);

  wkv_relay_script().faults.push(services::ReplyFault::hang_up());
  EXPECT_LT(get_version(&payload), 0);
  EXPECT_EQ(world_.resources(app_).channels, 0u);
  EXPECT_EQ(get_version(&payload), 0);
}

TEST_F(WkvClient, RollbackQuery) {
  wkv_relay_script().set_versions(7, 5);
  EXPECT_EQ(run([] { return wkv_get_rollback_version(0); }), 7);
  EXPECT_EQ(run([] { return wkv_get_rollback_version(1); }), 5);
  EXPECT_EQ(run([] { return wkv_get_rollback_version(2); }), 7) << "only bit 0 selects";
  EXPECT_EQ(run([] { return wkv_get_rollback_version(3); }), 5);

  // An error reply is 8 bytes, not the 24 the query needs.
  wkv_relay_script().set_versions_unregistered();
  EXPECT_EQ(run([] { return wkv_get_rollback_version(0); }), ERR_BAD_LEN);
  EXPECT_TRUE(logged("qor-wkv-client", "Failed (-32) read reply\n"));
  EXPECT_EQ(world_.resources(app_).channels, 0u);

  world_.inject(Fault(Call::send_msg).port(kWkvRelayPort).status(ERR_IO));
  EXPECT_EQ(run([] { return wkv_get_rollback_version(0); }), ERR_IO);
  EXPECT_TRUE(logged("qor-wkv-client", "Failed (-20) to send request\n"));
}

// The relay's device key is RFC 6979's P-256 test key; ECDH with it agrees with the peer's side.
TEST_F(WkvClient, DeviceKeyAnswers) {
  wkv_get_public_key_req pub_req = {WKV_GET_PUBLIC_KEY, WKV_PRIV_KEY_SIZE, WKV_KEY_SOURCE_DEVICE};
  Bytes pub(64);
  size_t len = 0;
  ASSERT_EQ(
      run([&] { return wkv_call(&pub_req, sizeof pub_req, nullptr, 0, nullptr, 0, pub.data(), 64, &len); }),
      0);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(pub, from_hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                          "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));

  // Peer key d = 1: its public key is the generator, so the shared secret is the device's X.
  const Bytes one = from_hex("0000000000000000000000000000000000000000000000000000000000000001");
  pub_req.key_source = WKV_KEY_SOURCE_REQUEST;
  Bytes g(64);
  ASSERT_EQ(
      run([&] { return wkv_call(&pub_req, sizeof pub_req, one.data(), 32, nullptr, 0, g.data(), 64, &len); }),
      0);
  wkv_ecdh_req ecdh = {WKV_ECDH, WKV_PRIV_KEY_SIZE, WKV_PUB_KEY_SIZE, WKV_KEY_SOURCE_DEVICE, {}};
  std::memcpy(ecdh.peer_key, g.data(), 64);
  Bytes secret(32);
  ASSERT_EQ(
      run([&] { return wkv_call(&ecdh, sizeof ecdh, nullptr, 0, nullptr, 0, secret.data(), 32, &len); }), 0);
  EXPECT_EQ(secret, Bytes(pub.begin(), pub.begin() + 32));

  // Three pieces travel as one request: d = 1 against the device's public key.
  ecdh.key_source = WKV_KEY_SOURCE_REQUEST;
  std::memcpy(ecdh.peer_key, pub.data(), 64);
  ASSERT_EQ(run([&] {
              return wkv_call(&ecdh, 40, reinterpret_cast<const uint8_t*>(&ecdh) + 40, 40, one.data(), 32,
                              secret.data(), 32, &len);
            }),
            0);
  EXPECT_EQ(secret, Bytes(pub.begin(), pub.begin() + 32));
  EXPECT_EQ(wkv_relay_script().requests().back().size(), 112u);
}

}  // namespace
