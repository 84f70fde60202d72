// Restarts on the security core while keyforge serves. After a qor_keyforge restart boardkeeper's
// first crypto call fails on the dead channel, which it then opens again, so the request after it
// is served; after a boardkeeper restart its rollback lock and registered boot-image rows are gone,
// so rollback queries and versioned derivations fail until command 170 registers the rows again.
// No failed request carries key or cryptogram bytes.

#include "chain_fixture.h"

namespace secure_side {
namespace {

constexpr uint32_t kSetRollback = 81;
constexpr uint32_t kStatusLocked = 131;

// One request whose road crosses the restarted app; `served` tells a successful reply from a
// failed one, `data` what a reply carries beyond its header.
struct Road {
  const char* name;
  const uuid_t* client;
  const char* port;
  Bytes request;
  bool (*served)(const Received&);
  Bytes (*data)(const Received&);
};

bool versioned_served(const Received& r) {
  return r.status == 0 && get32(r.bytes, 8) == 0;
}
Bytes versioned_data(const Received& r) {
  return tail(r.bytes, kVersionedHeader);
}
bool iecs_served(const Received& r) {
  return r.status == 0 && get32(r.bytes, 4) == 0;
}
Bytes iecs_data(const Received& r) {
  return tail(r.bytes, 8);
}

const Road kRoads[] = {
    {"SharedKey", &kClientK3Uuid, kHwkeyPort,
     versioned_request({.source = 1, .version = 6, .shared = true, .key_size = 32, .context = {5}}),
     versioned_served, versioned_data},
    {"UniqueKey", &kClientK3Uuid, kHwkeyPort,
     versioned_request({.source = 0, .version = 4, .shared = false, .key_size = 32, .context = {6}}),
     versioned_served, versioned_data},
    {"DeviceSealsForItself", &kClientIUuid, kHwiecsPort,
     iecs_seal_request(std::nullopt, std::nullopt, {1, 2, 3}), iecs_served, iecs_data},
};

class QorKeyforgeRestart : public Chain, public ::testing::WithParamInterface<Road> {};

TEST_P(QorKeyforgeRestart, FailsBoardkeepersFirstCryptoCallThenServes) {
  const Road& road = GetParam();
  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  Received before = side_.call(*road.client, road.port, road.request);
  ASSERT_TRUE(road.served(before)) << side_.world.logs();
  const size_t failed_sends = side_.log_count("keyforge-qor-client", "Failed (");

  const AppId keyforge = side_.keyforge;
  ASSERT_TRUE(side_.restart(side_.qor_keyforge));
  Received first = side_.call(*road.client, road.port, road.request);
  EXPECT_FALSE(road.served(first));
  EXPECT_TRUE(road.data(first).empty()) << "a failed reply carries nothing";
  EXPECT_GT(side_.log_count("keyforge-qor-client", "Failed ("), failed_sends) << side_.world.logs();

  Received second = side_.call(*road.client, road.port, road.request);
  ASSERT_TRUE(road.served(second)) << side_.world.logs();
  EXPECT_EQ(road.data(second).size(), road.data(before).size());
  if (std::string(road.port) == kHwkeyPort) {
    EXPECT_EQ(road.data(second), road.data(before)) << "the engine's keys are kept";
  }
  EXPECT_EQ(side_.keyforge, keyforge);
  EXPECT_FALSE(side_.world.wait_exit(keyforge, 0).has_value()) << "keyforge served throughout";
}

INSTANTIATE_TEST_SUITE_P(Chain, QorKeyforgeRestart, ::testing::ValuesIn(kRoads),
                         [](const auto& p) { return std::string(p.param.name); });

uint32_t set_rollback(SecureSide& side, uint32_t counter1, uint32_t counter2) {
  mailbox_relay::Reply r =
      side.mailbox(mailbox_relay::kOtpPort, {.command = kSetRollback, .args = {counter1, counter2}});
  return r.answers(kSetRollback) ? r.rsp.status : 0xFFFFFFFFu;
}

TEST_F(Chain, BoardkeeperRestartDropsTheLockAndTheRows) {
  const Versioned running_key = {.source = 1, .version = 6, .shared = true, .key_size = 32, .context = {8}};
  const Versioned current = {.source = 1, .version = -1, .shared = false, .key_size = 32, .context = {9}};
  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  ASSERT_EQ(set_rollback(side_, 1, 1), 0u);
  EXPECT_EQ(set_rollback(side_, 1, 1), kStatusLocked);
  Received key = derive(kClientK5Uuid, running_key);
  ASSERT_TRUE(versioned_served(key)) << side_.world.logs();
  ASSERT_TRUE(versioned_served(derive(kClientK5Uuid, current)));

  ASSERT_TRUE(side_.restart(side_.boardkeeper));
  for (const Versioned& v : {running_key, current}) {
    Received r = derive(kClientK5Uuid, v);
    EXPECT_EQ(get32(r.bytes, 8), 1u);
    EXPECT_TRUE(versioned_data(r).empty());
  }
  EXPECT_TRUE(side_.logged("boardkeeper-otp-srv", "Unsupported version 6 vs. ")) << side_.world.logs();
  EXPECT_TRUE(side_.logged("qor-wkv-client", "Failed (-32) read reply\n")) << "the rollback query's 8 bytes";
  EXPECT_EQ(set_rollback(side_, 1, 1), 0u) << "the lock is gone; equal versions change nothing";

  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  Received again = derive(kClientK5Uuid, running_key);
  ASSERT_TRUE(versioned_served(again)) << side_.world.logs();
  EXPECT_EQ(versioned_data(again), versioned_data(key));
  Received now = derive(kClientK5Uuid, current);
  ASSERT_TRUE(versioned_served(now));
  EXPECT_EQ(get32(now.bytes, 20), 6u);
}

// boardkeeper ends while it serves keyforge's derivation, waiting for "dev/otp" to give the
// committed version: the ending instance answers the request in flight with a failure, keyforge
// passes it on without a key, the request is not delivered again to the new instance, and the next
// request on the same key-service channel gets its own answer, the key.
TEST_F(Chain, BoardkeeperEndingMidRequestLeavesNoStaleAnswer) {
  const Versioned committed_key = {.source = 0, .version = 4, .shared = true, .key_size = 32, .context = {7}};
  const Bytes request = versioned_request(committed_key);
  const std::pair<std::string, uint32_t> wkv_command = {mailbox_relay::kOtpPort, 84};
  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  Received key = derive(kClientK5Uuid, committed_key);
  ASSERT_TRUE(versioned_served(key)) << side_.world.logs();

  halden::testing::Client& client = side_.world.client(kClientK5Uuid);
  handle_t chan = client.connect(kHwkeyPort);
  ASSERT_GT(chan, 0);
  const uint32_t asked = side_.dev_otp.requests();
  const uint32_t answered = side_.relay->counts()[wkv_command];  // the relay is busy once the request is out
  side_.dev_otp.faults.push(services::ReplyFault::unanswered());
  ASSERT_GE(client.send(chan, request), 0);
  ASSERT_TRUE(side_.world.wait_idle());
  ASSERT_EQ(side_.dev_otp.requests(), asked + 1) << "boardkeeper waits in the middle of the request";

  ASSERT_TRUE(side_.restart(side_.boardkeeper));
  Received in_flight = client.receive(chan);
  ASSERT_EQ(in_flight.status, 0) << side_.world.logs();
  EXPECT_EQ(get32(in_flight.bytes, 8), 1u);
  EXPECT_TRUE(versioned_data(in_flight).empty()) << "a failed reply carries no key";
  EXPECT_EQ(side_.relay->counts()[wkv_command], answered + 1) << "one answer, from the instance that took it";

  ASSERT_EQ(side_.register_boot_diary(rows_at(6)), 0u);
  Received again = client.call(chan, request);
  ASSERT_TRUE(versioned_served(again)) << side_.world.logs();
  EXPECT_EQ(versioned_data(again), versioned_data(key));
  EXPECT_EQ(side_.relay->counts()[wkv_command], answered + 2);
  EXPECT_EQ(client.receive(chan, 5000).status, ERR_TIMED_OUT) << "one answer for each request";
  client.close(chan);
}

}  // namespace
}  // namespace secure_side
