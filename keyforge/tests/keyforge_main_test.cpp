// Start-up of keyforge: the order of its steps, each failure row, the allow-lists checked with real
// connections, and the client identities.

#include "keyforge_main.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "client_uuids.h"
#include "ports.h"
#include "sss_fixture.h"
#include "testsupport/log_lines.h"

namespace kftest {
namespace {

using halden::testing::Call;
using halden::testing::Client;
using halden::testing::Fault;

const keyforge_port* const kPorts[] = {&kHwaesPort, &kHwkeyPort, &kHwiecsPort, &kHwkeyboxPort, &kHwrsaPort};

class KeyforgeStartup : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    sss_dev() = sss_device{};
  }
  void TearDown() override {
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }

  void start_smc() {
    world_.start_app("smc", smc_service_uuid(), smc_service_main);
    ASSERT_TRUE(world_.wait_port(kSmcServicePort));
    ASSERT_TRUE(world_.wait_idle());  // the service waits in its loop: later faults are not its
  }
  void start_keyforge() {
    app_ =
        world_.start_app("keyforge", halden::testing::uuid_of(0x4b), keyforge_main, regions_.manifest(hw_));
  }
  bool port_exists(const keyforge_port& p, uint32_t timeout_ms = 100) {
    return world_.wait_port(p.port.name, timeout_ms);
  }
  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  // True when a client with `uuid` gets a channel to `port` that stays open.
  bool admitted(const uuid_t& uuid, const char* port) {
    Client& c = world_.client(uuid);
    handle_t chan = c.connect(port);
    if (chan < 0) return false;
    bool open = !c.wait_hangup(chan, 50);
    c.close(chan);
    return open;
  }

  hw::sss::SssHardware hw_;
  SssRegions regions_;
  halden::testing::World world_;
  halden::testing::AppId app_ = 0;
};

TEST_F(KeyforgeStartup, RegistersTheFivePortsAfterTheDriver) {
  // The driver waits for the SMC service; no port exists before it is up.
  start_keyforge();
  EXPECT_FALSE(port_exists(kHwaesPort, 50));
  start_smc();
  for (const keyforge_port* p : kPorts) EXPECT_TRUE(port_exists(*p)) << p->port.name;
  EXPECT_TRUE(sss_dev().initialised);
  EXPECT_EQ(world_.resources(app_).ports, 5u);
  EXPECT_FALSE(world_.wait_exit(app_, 50).has_value());
}

// A failing step ends start-up with its status (the app then ends and its ports go with it). The
// port faults hit the n-th port creation, so a row also shows that the ports come in their order.
struct StartupRow {
  const char* name;
  Fault fault;
  int status;
  const char* log;
};

class StartupFailure : public KeyforgeStartup, public ::testing::WithParamInterface<StartupRow> {};

TEST_P(StartupFailure, EndsWithTheStepsStatus) {
  const StartupRow& row = GetParam();
  start_smc();
  int fault = world_.inject(row.fault);
  start_keyforge();
  std::optional<int> exit = world_.wait_exit(app_, 200);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, row.status);
  EXPECT_EQ(world_.hits(fault), 1u);
  EXPECT_TRUE(logged("keyforge_srv", row.log)) << world_.logs();
}

const StartupRow kStartupRows[] = {
    {"HandleSetRecord", Fault(Call::hipc_alloc).status(ERR_NO_MEMORY), ERR_NO_MEMORY,
     "hipc_hset_create failed (-5)\n"},
    {"HandleSet", Fault(Call::handle_set_create).status(ERR_GENERIC), ERR_GENERIC,
     "hipc_hset_create failed (-1)\n"},
    {"EngineWindow", Fault(Call::mmap).status(ERR_NO_MEMORY).region(24), ERR_MAP_FAILED,
     "main: failed (-42) to init Crypto block\n"},
    {"ContextWindow", Fault(Call::mmap).status(ERR_NO_MEMORY).region(25), ERR_MAP_FAILED,
     "main: failed (-42) to init Crypto block\n"},
    {"FuseSpareWindow", Fault(Call::mmap).status(ERR_NO_MEMORY).region(23), ERR_MAP_FAILED,
     "main: failed (-42) to init Crypto block\n"},
    {"AesPort", Fault(Call::port_create).status(ERR_ALREADY_EXISTS).nth(1), ERR_ALREADY_EXISTS,
     "Failed (-14) to initialize HWAES service\n"},
    {"IecsPort", Fault(Call::port_create).status(ERR_NO_MEMORY).nth(3), ERR_NO_MEMORY,
     "Failed (-5) to initialize IECS service\n"},
    {"KeyboxPort", Fault(Call::port_create).status(ERR_NO_MEMORY).nth(4), ERR_NO_MEMORY,
     "Failed (-5) to initialize Keybox service\n"},
    {"RsaPort", Fault(Call::port_create).status(ERR_NO_MEMORY).nth(5), ERR_NO_MEMORY,
     "Failed (-5) to initialize HWRSA service\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, StartupFailure, ::testing::ValuesIn(kStartupRows),
                         [](const auto& p) { return std::string(p.param.name); });

// Only the key-service port may fail: start-up goes on and the other four ports are served.
TEST_F(KeyforgeStartup, KeyPortFailureIsOnlyLogged) {
  start_smc();
  world_.inject(Fault(Call::port_create).status(ERR_NO_MEMORY).nth(2));
  start_keyforge();
  ASSERT_TRUE(port_exists(kHwrsaPort));
  EXPECT_FALSE(world_.wait_exit(app_, 50).has_value());
  EXPECT_EQ(world_.resources(app_).ports, 4u);
  EXPECT_TRUE(logged("hwkey_srv", "failed (-5) to start HWKEY service\n")) << world_.logs();
  EXPECT_FALSE(port_exists(kHwkeyPort, 20));
  EXPECT_TRUE(admitted(kClientRUuid, "com.orvik.halden.hwrsa"));
  EXPECT_TRUE(admitted(kAppLoaderUuid, "com.orvik.halden.hwaes"));
  EXPECT_TRUE(admitted(kClientIUuid, "com.orvik.halden.hwiecs"));
  EXPECT_TRUE(admitted(kClientBUuid, "com.orvik.halden.hwkeybox"));
}

TEST_F(KeyforgeStartup, FailedWaitEndsTheLoopWithItsStatus) {
  start_smc();
  start_keyforge();
  ASSERT_TRUE(port_exists(kHwrsaPort));
  world_.inject(Fault(Call::wait).status(ERR_IO).app(app_));
  Client& c = world_.client(kClientRUuid);
  c.connect("com.orvik.halden.hwrsa");  // wakes the loop
  std::optional<int> exit = world_.wait_exit(app_);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, ERR_IO);
}

// Every client against every port: admitted exactly where its allow-list names it.
TEST_F(KeyforgeStartup, AllowListMatrix) {
  start_smc();
  start_keyforge();
  ASSERT_TRUE(port_exists(kHwrsaPort));
  const std::map<std::string, std::set<std::string>> membership = {
      {"com.orvik.halden.hwaes", {"the app loader", "the face-authentication app", "client C", "client D"}},
      {"com.orvik.halden.hwkey",
       {"the app loader", "the face-authentication app", "client C", "the keystore app", "the rescue app",
        "the timestamp app", "client K1", "client K2", "client K3", "client K4", "client K5", "client K6",
        "client K7", "client K8", "client K9"}},
      {"com.orvik.halden.hwiecs", {"client K2", "client I"}},
      {"com.orvik.halden.hwkeybox", {"the keystore app", "client K1", "client B"}},
      {"com.orvik.halden.hwrsa", {"client D", "client R"}},
  };
  for (const keyforge_port* p : kPorts) {
    const std::set<std::string>& allowed = membership.at(p->port.name);
    EXPECT_EQ(p->port.acl->uuid_num, allowed.size());
    EXPECT_EQ(p->port.acl->flags, 1u);
    EXPECT_EQ(p->port.msg_queue_len, 1u);
    for (size_t i = 0; i < kKeyforgeClientCount; ++i) {
      const keyforge_client& c = kKeyforgeClients[i];
      EXPECT_EQ(admitted(*c.uuid, p->port.name), allowed.count(c.name) == 1)
          << c.name << " on " << p->port.name;
    }
    EXPECT_FALSE(admitted(kHwaesRedeemerUuid, p->port.name));
  }
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.halden.hwaes\n"));
}

TEST_F(KeyforgeStartup, MessageSizesOfThePorts) {
  const std::map<std::string, uint32_t> sizes = {{"com.orvik.halden.hwaes", 4096},
                                                 {"com.orvik.halden.hwkey", 2048},
                                                 {"com.orvik.halden.hwiecs", 2208},
                                                 {"com.orvik.halden.hwkeybox", 2208},
                                                 {"com.orvik.halden.hwrsa", 4096}};
  start_smc();
  start_keyforge();
  ASSERT_TRUE(port_exists(kHwrsaPort));
  Client& d = world_.client(kClientDUuid);
  for (const keyforge_port* p : kPorts) {
    uint32_t max = sizes.at(p->port.name);
    EXPECT_EQ(p->port.msg_max_size, max);
    if (!(p == &kHwaesPort || p == &kHwrsaPort)) continue;  // client D may use these two
    handle_t chan = d.connect(p->port.name);
    std::vector<uint8_t> too_big(max + 1);
    EXPECT_EQ(d.send(chan, too_big), ERR_TOO_BIG);
    d.close(chan);
  }
}

// Many channels from allowed clients to one port are all accepted.
TEST_F(KeyforgeStartup, NoChannelLimit) {
  start_smc();
  start_keyforge();
  ASSERT_TRUE(port_exists(kHwkeyPort));
  std::vector<std::pair<Client*, handle_t>> chans;
  for (int round = 0; round < 4; ++round) {
    for (const uuid_t* u : {&kClientK3Uuid, &kClientK4Uuid, &kTimestampUuid, &kKeystoreUuid, &kClientCUuid}) {
      Client& c = world_.client(*u);
      chans.push_back({&c, c.connect("com.orvik.halden.hwkey")});
    }
  }
  for (auto& [c, chan] : chans) {
    ASSERT_GT(chan, 0);
    EXPECT_FALSE(c->wait_hangup(chan, 20));
  }
}

// Every port is served by its service: a message gets a reply and the channel stays open, here an
// unknown command on the IECS port, which needs no outside service.
TEST_F(KeyforgeStartup, PortsAreServedByTheirServices) {
  start_smc();
  start_keyforge();
  ASSERT_TRUE(port_exists(kHwiecsPort));
  Client& i = world_.client(kClientIUuid);
  handle_t chan = i.connect("com.orvik.halden.hwiecs");
  const uint8_t request[8] = {5};
  halden::testing::Received reply = i.call(chan, request);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.bytes, (std::vector<uint8_t>{5, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_FALSE(i.wait_hangup(chan, 20));
  for (const keyforge_port* p : kPorts) EXPECT_NE(p->ops, nullptr);
}

TEST(KeyforgeClients, RedeemerOnNoListAndClientsDistinctInEightBytes) {
  ASSERT_EQ(kKeyforgeClientCount, 19u);
  std::set<std::string> prefixes;
  for (size_t i = 0; i < kKeyforgeClientCount; ++i)
    prefixes.insert(std::string(reinterpret_cast<const char*>(kKeyforgeClients[i].uuid->bytes), 8));
  prefixes.insert(std::string(reinterpret_cast<const char*>(kHwaesRedeemerUuid.bytes), 8));
  EXPECT_EQ(prefixes.size(), 20u);
  size_t listed = 0;
  for (const keyforge_port* p : kPorts) {
    for (uint32_t i = 0; i < p->port.acl->uuid_num; ++i) {
      EXPECT_NE(std::memcmp(p->port.acl->uuids[i], &kHwaesRedeemerUuid, 16), 0) << p->port.name;
      ++listed;
    }
  }
  EXPECT_EQ(listed, 4u + 15 + 2 + 3 + 2);
}

}  // namespace
}  // namespace kftest
