// The security core's outside-service stand-ins on the wire, as their clients in the security core
// see them: their answers, their scripted failures and the transport faults common to all four.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "halden/testing.h"
#include "hw/phys.h"
#include "services/otp.h"
#include "services/slc.h"
#include "services/ssmt.h"
#include "services/sysregs.h"
#include "testsupport/hex.h"

using halden::testing::Client;
using halden::testing::Domain;
using halden::testing::Received;
using halden::testing::uuid_of;
using services::Bytes;
using testsupport::to_hex;

namespace {

Bytes words(std::initializer_list<uint32_t> ws) {
  return services::reply_words(ws);
}

class CoreServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() returns only once the port exists, so the tests can connect straight away.
    for (services::CoreService* s : all) s->start(world);
  }
  services::CoreService* by_port(const std::string& port) {
    for (services::CoreService* s : all)
      if (s->port() == port) return s;
    return nullptr;
  }
  // One exchange on a fresh channel: the reply as hex, or "hang-up".
  std::string exchange(const std::string& port, const Bytes& request) {
    // A fresh channel for each exchange keeps a scripted hang-up from affecting the next one.
    handle_t chan = client.connect(port);
    EXPECT_GT(chan, 0) << port;
    Received r = client.call(chan, request);
    client.close(chan);
    // A hang-up is a result the tests compare against, so it is returned as text and not reported
    // as a failure here.
    if (r.status == ERR_CHANNEL_CLOSED) return "hang-up";
    EXPECT_EQ(r.status, 0);
    return to_hex(r.bytes);
  }

  // The services come before the world so that they are destroyed after it; the apps running in
  // the world call into these objects.
  services::SsmtService ssmt;
  services::SysregsService sysregs;
  services::SlcService slc;
  services::OtpService otp;
  std::vector<services::CoreService*> all{&ssmt, &sysregs, &slc, &otp};
  halden::testing::World world;
  // The client lives in the security core because the ports are visible only there.
  Client& client = world.client(Domain::security_core, uuid_of(0xb0));
};

TEST_F(CoreServices, AnswerAsScriptedAndOnlyInTheSecurityCore) {
  ssmt.set_status(4, ERR_NOT_ALLOWED);
  sysregs.set_lcs(2);
  otp.set_committed_version(7);
  // The slc rows build on each other: the two allocations get ids 1 and 2, the update changes
  // region 1, and region 2 is released once with success and once with ERR_NOT_FOUND.
  struct Case {
    const char* what;
    const char* port;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"a domain with no script may be hashed", "dev/ssmt", words({0, 1}), words({0, 0})},
      {"a refused domain", "dev/ssmt", words({0, 4}), words({0, uint32_t(ERR_NOT_ALLOWED)})},
      {"an ssmt request of another length", "dev/ssmt", words({0, 1, 0}),
       words({0, uint32_t(ERR_INVALID_ARGS)})},
      {"the LCS", "dev/sysregs", words({0}), words({0, 0, 2})},
      {"a sysregs request of another word", "dev/sysregs", words({1}),
       words({0, uint32_t(ERR_INVALID_ARGS), 0})},
      {"the committed version", "dev/otp", words({1}), words({0, 7})},
      {"an otp request of another word", "dev/otp", words({0}), words({0, uint32_t(ERR_INVALID_ARGS)})},
      {"a first allocation", "dev/slc", words({1, 0x1000, 0x1, 0x4000, 0, 5, 0}), words({0, 1})},
      {"a second allocation", "dev/slc", words({1, 0x8000, 0, 0x2000, 0, 6, 0}), words({0, 2})},
      {"an update", "dev/slc", words({2, 1, 42, 0, 0, 0, 0}), words({0, 0})},
      {"a release", "dev/slc", words({3, 2, 0, 0, 0, 0, 0}), words({0, 0})},
      {"a second release", "dev/slc", words({3, 2, 0, 0, 0, 0, 0}), words({0, uint32_t(ERR_NOT_FOUND)})},
      {"an update of no region", "dev/slc", words({2, 9, 42, 0, 0, 0, 0}),
       words({0, uint32_t(ERR_NOT_FOUND)})},
      {"an unknown command", "dev/slc", words({4, 1, 0, 0, 0, 0, 0}), words({0, uint32_t(ERR_INVALID_ARGS)})},
      {"a short slc request", "dev/slc", words({1, 0, 0}), words({0, uint32_t(ERR_INVALID_ARGS)})},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(exchange(t.port, t.request), to_hex(t.reply));
  }
  // The ssmt request of three words is refused before its domain is recorded, yet it is included
  // in the count of 3 below.
  EXPECT_EQ(ssmt.domains(), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(ssmt.requests(), 3u);
  EXPECT_EQ(slc.requests(), 8u);
  EXPECT_EQ(slc.log().size(), 7u) << "the short request is counted, not logged";
  std::map<uint32_t, services::SlcService::Region> live = slc.live();
  // Fatal, because live[1] below would insert an empty region if the id were missing.
  ASSERT_EQ(live.size(), 1u) << "region 1 was never released";
  // The address is split over two words, low half first: 0x1000 and 0x1 make 0x100001000. The last
  // field is the 42 set by the update.
  EXPECT_EQ(live[1], (services::SlcService::Region{0x100001000ull, 0x4000, 5, 42}));

  Client& ap = world.client(uuid_of(0xa0));
  // Connecting without the wait flag makes a missing port fail at once; with it, the call would
  // block for a port that never appears in this domain.
  for (services::CoreService* s : all)
    EXPECT_EQ(ap.run([&] { return halden_connect(s->port().c_str(), 0); }), ERR_NOT_FOUND) << s->port();
}

// A live region refuses every write of the requester that touches it and leaves the memory as it
// was; around it, and once the region is released, the requester writes as before.
TEST_F(CoreServices, ALiveRegionRefusesTheRequestersWrites) {
  std::vector<uint8_t> memory(0x4000, 0x11);  // 0x7FFFF000 to 0x80003000, around the region
  ASSERT_TRUE(hw::phys_register(0x7FFFF000, memory.data(), memory.size()));
  EXPECT_EQ(exchange("dev/slc", words({1, 0x80000000, 0, 0x2000, 0, 1, 0})), to_hex(words({0, 1})));
  const std::vector<uint8_t> bytes(32, 0xEE);
  struct Case {
    uint64_t pa;
    bool written;
  } cases[] = {{0x80000000, false}, {0x80001FE1, false}, {0x7FFFFFF0, false}, {0x80002000, true}};
  for (const Case& c : cases)
    EXPECT_EQ(slc.requester_write(c.pa, bytes.data(), bytes.size()), c.written) << std::hex << c.pa;
  EXPECT_EQ(slc.refused_writes(),
            (std::vector<services::SlcService::Write>{{0x80000000, 32}, {0x80001FE1, 32}, {0x7FFFFFF0, 32}}));
  EXPECT_EQ(memory[0x1000], 0x11) << "the region is unchanged";
  EXPECT_EQ(memory[0x2FFF], 0x11);
  EXPECT_EQ(memory[0x3000], 0xEE) << "past the region the write went through";
  EXPECT_EQ(exchange("dev/slc", words({3, 1, 0, 0, 0, 0, 0})), to_hex(words({0, 0})));
  EXPECT_TRUE(slc.requester_write(0x80000000, bytes.data(), bytes.size())) << "released";
  EXPECT_EQ(memory[0x1000], 0xEE);
  hw::phys_unregister(0x7FFFF000);
}

// The hook runs before the reply is built: what it changes is what the client is answered.
TEST_F(CoreServices, TheRequestHookRunsWhileTheClientWaits) {
  int runs = 0;
  otp.on_request([&] {
    ++runs;
    otp.set_committed_version(9);
  });
  EXPECT_EQ(exchange("dev/otp", words({1})), to_hex(words({0, 9})));
  otp.on_request(nullptr);
  otp.set_committed_version(2);
  EXPECT_EQ(exchange("dev/otp", words({1})), to_hex(words({0, 2})));
  EXPECT_EQ(runs, 1);
}

TEST_F(CoreServices, AScriptedFailureOfTheNthCallChangesNothing) {
  // Calls count from 1, so this hits the second allocation.
  slc.fail_call(2, ERR_NO_MEMORY);
  Bytes alloc = words({1, 0x1000, 0, 0x1000, 0, 5, 0});
  EXPECT_EQ(exchange("dev/slc", alloc), to_hex(words({0, 1})));
  EXPECT_EQ(exchange("dev/slc", alloc), to_hex(words({0, uint32_t(ERR_NO_MEMORY)})));
  // The failed call used up no id, so the third allocation gets 2. The same address range can be
  // allocated twice and gives two regions.
  EXPECT_EQ(exchange("dev/slc", alloc), to_hex(words({0, 2}))) << "ids keep counting up";
  EXPECT_EQ(slc.live().size(), 2u);
}

// The transport faults a client must survive: each applies to one exchange, the next is normal.
TEST_F(CoreServices, RepliesOfTheWrongLengthAndHangUpsComeOnceAsScripted) {
  // The length expected is the normal one plus the resize: sysregs answers 12 bytes, so -4 gives 8
  // and 4 gives 16. The slc rows release a region that does not exist, which is enough because the
  // error reply has the same 8 bytes. Hang-up rows do not use reply_len.
  struct Case {
    const char* port;
    Bytes request;
    std::optional<long> resize;  // none: a hang-up
    size_t reply_len;
  } cases[] = {
      {"dev/ssmt", words({0, 1}), -4, 4},
      {"dev/ssmt", words({0, 1}), std::nullopt, 0},
      {"dev/sysregs", words({0}), -4, 8},
      {"dev/sysregs", words({0}), 4, 16},
      {"dev/sysregs", words({0}), std::nullopt, 0},
      {"dev/slc", words({3, 1, 0, 0, 0, 0, 0}), -4, 4},
      {"dev/slc", words({3, 1, 0, 0, 0, 0, 0}), 4, 12},
      {"dev/otp", words({1}), 4, 12},
      {"dev/otp", words({1}), std::nullopt, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.port) + (t.resize ? " resized " + std::to_string(*t.resize) : " hang-up"));
    services::CoreService* s = by_port(t.port);
    ASSERT_NE(s, nullptr);
    s->faults.push(t.resize ? services::ReplyFault::resize(*t.resize) : services::ReplyFault::hang_up());
    std::string faulty = exchange(t.port, t.request);
    if (t.resize) {
      // Hex takes two characters a byte, so a 4-byte reply is 8 long. The text "hang-up" has 7
      // characters and can never match an even length.
      EXPECT_EQ(faulty.size(), 2 * t.reply_len) << faulty;
    } else {
      EXPECT_EQ(faulty, "hang-up");
    }
    // The fault was used up by the exchange before, so this one must get a reply.
    EXPECT_NE(exchange(t.port, t.request), "hang-up");
  }
}

// An unanswered request keeps its client waiting on a live channel; the exchange after it on the
// same channel is answered, so no late reply of the first comes with it.
TEST_F(CoreServices, AnUnansweredRequestLeavesTheChannelOpenAndSilent) {
  otp.set_committed_version(3);
  otp.faults.push(services::ReplyFault::unanswered());
  // The channel is held open here instead of going through exchange(), since both requests have to
  // travel on the same one.
  handle_t chan = client.connect("dev/otp");
  ASSERT_GT(chan, 0);
  EXPECT_EQ(client.call(chan, words({1}), {}, 5000).status, ERR_TIMED_OUT);
  EXPECT_EQ(otp.requests(), 1u) << "the request was taken";
  // The version changes between the two requests so that the replies can be told apart: a late
  // answer to the first would carry 3, the answer to the second carries 5.
  otp.set_committed_version(5);
  Received next = client.call(chan, words({1}));
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(to_hex(next.bytes), to_hex(words({0, 5})));
  EXPECT_EQ(client.receive(chan, 5000).status, ERR_TIMED_OUT) << "nothing more comes";
  client.close(chan);
}

TEST_F(CoreServices, ARefusedConnectionIsHungUpOnAndCounted) {
  otp.refuse_connections(true);
  EXPECT_EQ(exchange("dev/otp", words({1})), "hang-up");
  // A refused channel is closed before it is counted, and no request is read from it, so both
  // counters stay at 0.
  EXPECT_EQ(otp.connections(), 0u);
  EXPECT_EQ(otp.requests(), 0u);
  otp.refuse_connections(false);
  // No version was set in this test, so the committed version reads 0.
  EXPECT_EQ(exchange("dev/otp", words({1})), to_hex(words({0, 0})));
  EXPECT_EQ(otp.connections(), 1u);
}

// A client that connects before its service exists, or after it went away, waits for it.
TEST(CoreServiceStart, AClientWaitsForALateOrRestartedService) {
  // Declared before the world so that it outlives the app that serves it.
  services::SsmtService ssmt;
  halden::testing::World world;
  std::vector<int32_t> statuses;
  // Runs as the main function of an app and makes the kernel calls directly. Its exit status is
  // the second word of the reply, the status for domain 3, or the negative connect error.
  auto ask = [] {
    handle_t chan = halden_connect("dev/ssmt", IPC_CONNECT_WAIT_FOR_PORT);
    if (chan < 0) return int32_t(chan);
    Bytes request = words({0, 3});
    iovec iov{request.data(), request.size()};
    ipc_msg msg{1, &iov, 0, nullptr};
    send_msg(chan, &msg);
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    get_msg(chan, &info);
    Bytes reply(8);
    iovec rv{reply.data(), reply.size()};
    ipc_msg in{1, &rv, 0, nullptr};
    read_msg(chan, info.id, 0, &in);
    put_msg(chan, info.id);
    halden_close(chan);
    return int32_t(services::load_le32(reply, 4));
  };
  halden::testing::AppId early = world.start_app(Domain::security_core, "early", uuid_of(1), ask);
  // Once the world is idle the app has got as far as it can, so the check below sees it blocked
  // and not merely slow to start.
  ASSERT_TRUE(world.wait_idle());
  EXPECT_FALSE(world.wait_exit(early, 0)) << "the connect waits for the port";
  // Scripted before the service starts, because the waiting client is served as soon as the port
  // appears.
  ssmt.set_status(3, -1);
  halden::testing::AppId service = ssmt.start(world);
  EXPECT_EQ(world.wait_exit(early), -1);

  // Stopping the app makes the service loop's wait fail, and ERR_CANCELLED is what the loop then
  // returns.
  EXPECT_EQ(world.stop_app(service), ERR_CANCELLED);
  halden::testing::AppId again = world.start_app(Domain::security_core, "again", uuid_of(2), ask);
  ASSERT_TRUE(world.wait_idle());
  EXPECT_FALSE(world.wait_exit(again, 0));
  // The restarted app serves the same object, so the status -1 for domain 3 still holds without
  // being set again.
  ASSERT_NE(world.restart_app(service), 0u);
  EXPECT_EQ(world.wait_exit(again), -1);
  // Both requests reached the service, so the two -1 exits came from its replies and not from
  // failed connects.
  EXPECT_EQ(ssmt.domains(), (std::vector<uint32_t>{3, 3}));
  world.wait_idle();
  EXPECT_TRUE(world.shutdown().empty());
}

}  // namespace
