// brenn_is_production and brenn_set_kak end to end against the chip stand-in.

#include <string>
#include <vector>

#include "brenn/brenn.h"
#include "brenn/client.h"
#include "chip_fixture.h"
#include "testsupport/hex.h"

using brenn_chip::Production;
using brenn_chip::Reply;
using halden::testing::Call;
using halden::testing::Fault;
using testsupport::Bytes;
using testsupport::from_hex;

namespace {

// Runs the two exported calls from the test client through the real clients and proxy to the
// scripted chip. Tests either set the chip's own state (production flag, keystore error) or script
// single replies, then check the return value, the output flag, the log text and the requests the
// chip saw. The channel is shared between both calls, so a failure in one can affect the next; the
// fixture's TearDown drops the shared clients so that each test starts without them.
class EntryCalls : public ChipTest {
 protected:
  int is_production(bool* out) {
    return app.run([&] { return brenn_is_production(out); });
  }
  int set_kak(const Bytes& key) {
    return app.run([&] { return brenn_set_kak(key.data(), key.size()); });
  }
  static Bytes kak() {
    Bytes key(32);
    // Gives 80, 87, 8e and so on: 32 different bytes, each with its top bit set, so a lost,
    // swapped or repeated byte shows in a comparison.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 | (i * 7));
    return key;
  }
};

TEST_F(EntryCalls, TheProductionFlagComesFromTheStateRecord) {
  struct Case {
    const char* what;
    Production production;
    bool extras;
    bool expected;
  } cases[] = {{"set", Production::yes, false, true},
               {"unset", Production::no, false, false},
               {"absent", Production::absent, false, false},
               {"set among other and unknown fields", Production::yes, true, true},
               {"unset among other and unknown fields", Production::no, true, false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    chip.set_production(t.production);
    chip.set_state_extras(t.extras);
    // Starts as the opposite of the expected value, so a call that returns 0 without writing the
    // flag fails the test.
    bool production = !t.expected;
    EXPECT_EQ(is_production(&production), 0);
    EXPECT_EQ(production, t.expected);
  }
  // One channel for every call; each request is the 16-byte header alone.
  EXPECT_EQ(chip.connections(), 1u);
  for (const brenn_chip::Request& r : chip.requests()) {
    EXPECT_EQ(r.size, 16u);
    EXPECT_EQ(r.app_id, 1u);
    EXPECT_EQ(r.method_id, 0u);
    EXPECT_EQ(r.reply_capacity, 640u);
  }
}

TEST_F(EntryCalls, TheKakReachesTheKeystoreApp) {
  Bytes key = kak();
  EXPECT_EQ(set_kak(key), 0);
  EXPECT_EQ(chip.kak(), key);
  std::vector<brenn_chip::Request> seen = chip.requests();
  ASSERT_EQ(seen.size(), 1u);
  // 16 header bytes and 34 of body: tag 0a, length 0x20 and the 32 key bytes.
  EXPECT_EQ(seen[0].size, 50u);
  EXPECT_EQ(seen[0].app_id, 2u);
  EXPECT_EQ(seen[0].method_id, 25u);
  EXPECT_EQ(seen[0].reply_capacity, 2048u);
  Bytes body = from_hex("0a20");
  body.insert(body.end(), key.begin(), key.end());
  EXPECT_EQ(seen[0].body, body);
  // The key must not show up in the logs as hex.
  EXPECT_EQ(world.logs().find(testsupport::to_hex(key)), std::string::npos);
}

TEST_F(EntryCalls, AKeystoreErrorFailsTheHandOver) {
  // Here the call itself succeeds and the error sits inside the response, so brenn_set_kak fails
  // at its second check and logs the LH line.
  chip.set_keystore_error(-1);
  EXPECT_EQ(set_kak(kak()), -1);
  EXPECT_TRUE(logged("libbrenn", "Failed to set KAK (LH error): -1\n")) << world.logs();
  chip.set_keystore_error(0);
  EXPECT_EQ(set_kak(kak()), 0) << "the next call tries again over the same channel";
  EXPECT_EQ(chip.connections(), 1u);
}

TEST_F(EntryCalls, FailedCallsReturnMinusOneAndLeaveTheFlagAlone) {
  struct Case {
    const char* what;
    Reply reply;
    const char* log;
  } cases[] = {
      {"app status", Reply::answer({}, 0x31), "Failed to access state: 49\n"},
      {"garbage reply", Reply::answer(from_hex("0880")), "Failed to access state: 5\n"},
      {"proxy failure", Reply::proxy_failure(-5), "Failed to access state: 4\n"},
  };
  // The log shows where each call failed: 0x31 is the app's own status, printed as 49, 5 means the
  // reply did not parse, and 4 means the transport failed.
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    // Otherwise a line from an earlier case could satisfy the log check.
    world.clear_logs();
    chip.expect({.app_id = 1}, t.reply);
    bool production = true;
    EXPECT_EQ(is_production(&production), -1);
    EXPECT_TRUE(production);
    EXPECT_TRUE(logged("libbrenn", t.log)) << world.logs();
  }
  chip.expect({.app_id = 2}, Reply::answer({}, 0x31));
  EXPECT_EQ(set_kak(kak()), -1);
  EXPECT_TRUE(logged("libbrenn", "Failed to set KAK (app status): 49\n")) << world.logs();
}

TEST_F(EntryCalls, AnEmptyReplyIsAnAllDefaultAnswer) {
  // Fields at their default are not sent, so an empty body reads as production false and keystore
  // error 0, which is success for both calls.
  chip.expect({.app_id = 1}, Reply::answer({}));
  chip.expect({.app_id = 2}, Reply::answer({}));
  bool production = true;
  EXPECT_EQ(is_production(&production), 0);
  EXPECT_FALSE(production);
  EXPECT_EQ(set_kak(kak()), 0);
}

TEST_F(EntryCalls, AFailedFirstOpenIsNeverRetried) {
  int fault = world.inject(Fault(Call::connect).port(brenn_chip::kPort).status(ERR_NOT_FOUND).times(0));
  bool production = false;
  EXPECT_EQ(is_production(&production), -1);
  EXPECT_EQ(set_kak(kak()), -1);
  EXPECT_EQ(is_production(&production), -1);
  EXPECT_TRUE(logged("KorrinProxy", "Failed to open BRENN Proxy: -2\n")) << world.logs();
  EXPECT_TRUE(logged("libbrenn", "Failed to access state: 4\n")) << world.logs();
  EXPECT_TRUE(logged("libbrenn", "Failed to set KAK (app status): 4\n")) << world.logs();
  // Three calls, one connect attempt: reconnect_ is set by a channel that lost its sync, not by a
  // failed open.
  EXPECT_EQ(world.hits(fault), 1u);
  EXPECT_TRUE(chip.requests().empty());
}

// The unsound order-only pairing: a state reply that comes too late would be read as the keystore's
// answer, and its empty body as success. The late reply now dies with its channel.
TEST_F(EntryCalls, ALateStateReplyDoesNotPassForTheKeystoresAnswer) {
  chip.expect({.app_id = 1}, Reply::answer({}).after_ms(BRENN_REPLY_TIMEOUT_MS + 1));
  bool production = false;
  EXPECT_EQ(is_production(&production), -1);
  // Makes the true answer an error. Had the late empty reply been taken for it, error 0 would have
  // made set_kak return 0.
  chip.set_keystore_error(-1);
  EXPECT_EQ(set_kak(kak()), -1);
  EXPECT_EQ(chip.kak(), kak()) << "the key went out on the new channel";
  EXPECT_EQ(chip.connections(), 2u);
}

TEST_F(EntryCalls, TheChipsRefusalOfTheConnectionFailsTheCall) {
  chip.refuse_connections(true);
  bool production = true;
  EXPECT_EQ(is_production(&production), -1);
  // The flag keeps its preset, as on other failures.
  EXPECT_TRUE(production);
  EXPECT_TRUE(chip.requests().empty());
}

}  // namespace
