// The hipc service library, observed from test clients: allow-lists, channel limits, handler
// results, hang-ups and the end of the event loop.

#include "halden/hipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "halden/testing.h"

using namespace halden::testing;

namespace {

// The log checks below spell this name out in their expected text, so a change here needs the same
// change there.
constexpr char kPort[] = "com.orvik.test.svc";
const uuid_t kAllowedA = uuid_of(0xa1);
const uuid_t kAllowedB = uuid_of(0xb1);
const uuid_t kStranger = uuid_of(0x5a);

// What the handlers saw; the service app writes it, the test reads it once the world is idle.
struct Record {
  int connect_result = 0;
  int message_result = 0;
  int connects = 0, messages = 0, disconnects = 0;
  std::vector<int> cleaned;  // channel numbers (in connect order) whose clean-up ran
  // on_connect hands out pointers to elements of this container. push_back on a deque leaves
  // existing elements where they are, while a vector could move them and leave the older channels
  // with dangling contexts.
  std::deque<int> contexts;  // the channel contexts, each holding its channel number
};
// The handlers are plain functions and get no pointer to the test, so they share this one global;
// it must be reset before the service of the next test writes to it.
Record rec;

int on_connect(const hipc_port*, handle_t, const uuid_t*, void** ctx_p) {
  // A refusal returns before anything is counted or stored, so connects numbers only the accepted
  // channels: the first gets 1, the second 2.
  if (rec.connect_result < 0) return rec.connect_result;
  rec.contexts.push_back(++rec.connects);
  *ctx_p = &rec.contexts.back();
  return 0;
}

// Echoes the message, then returns the result the test chose.
int on_message(const hipc_port*, handle_t chan, void*) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc < 0) return rc;
  std::vector<uint8_t> buf(info.len);
  iovec iov{buf.data(), buf.size()};
  ipc_msg msg{1, &iov, 0, nullptr};
  read_msg(chan, info.id, 0, &msg);
  put_msg(chan, info.id);
  rec.messages++;
  send_msg(chan, &msg);
  // The reply is already sent here, so a client gets its echo even when the chosen result is
  // negative and the library then closes the channel.
  return rec.message_result;
}

void on_disconnect(const hipc_port*, handle_t, void*) {
  rec.disconnects++;
}

// This handler gets no channel handle, only the context, so the channel number has to come from
// the int that on_connect stored. A table with this handler therefore needs on_connect too.
void on_cleanup(void* ctx) {
  rec.cleaned.push_back(*static_cast<int*>(ctx));
}

const hipc_srv_ops kFullOps = {on_connect, on_message, on_disconnect, on_cleanup, nullptr};
const uuid_t* const kAllowed[] = {&kAllowedA, &kAllowedB};
const hipc_port_acl kAcl = {IPC_PORT_ALLOW_TA_CONNECT, 2, kAllowed, nullptr};
const hipc_port kServicePort = {kPort, 64, 1, &kAcl, nullptr};

// The body of a service app. Whatever it returns becomes the app's exit status, so a failed
// creation, a failed registration and the end of the loop can all be read through wait_exit.
int serve(const hipc_port* ports, uint32_t count, uint32_t max_chan, const hipc_srv_ops* ops) {
  hipc_hset* hset = hipc_hset_create();
  if (IS_ERR(hset)) return static_cast<int>(PTR_ERR(hset));
  int rc = hipc_add_service(hset, ports, count, max_chan, ops);
  if (rc < 0) return rc;
  return hipc_run_event_loop(hset);
}

class Hipc : public ::testing::Test {
 protected:
  void SetUp() override { rec = Record{}; }
  AppId start(uint32_t max_chan = 0, const hipc_srv_ops* ops = &kFullOps) {
    AppId app =
        world.start_app("service", uuid_of(0x01), [=] { return serve(&kServicePort, 1, max_chan, ops); });
    EXPECT_TRUE(world.wait_port(kPort));
    return app;
  }
  // True when the channel is served: a message comes back.
  bool served(Client& c, handle_t chan) {
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    Received r = c.call(chan, ping);
    return r.status == 0 && r.bytes == std::vector<uint8_t>(ping, ping + 4);
  }
  World world;
};

TEST_F(Hipc, OnlyClientsOnTheAllowListAreServed) {
  start();
  struct Case {
    const char* who;
    uuid_t uuid;
    bool allowed;
  } cases[] = {
      {"first listed", kAllowedA, true}, {"second listed", kAllowedB, true}, {"stranger", kStranger, false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.who);
    world.clear_logs();
    Client& c = world.client(t.uuid);
    handle_t chan = c.connect(kPort);
    // The kernel connects a stranger as well; the allow-list is applied by the service afterwards,
    // so a refusal reaches the client as a hang-up on a handle that was good at first.
    ASSERT_GT(chan, 0);
    if (t.allowed) {
      EXPECT_TRUE(served(c, chan));
    } else {
      EXPECT_TRUE(c.wait_hangup(chan));
      EXPECT_NE(world.logs().find("access denied on port com.orvik.test.svc\n"), std::string::npos)
          << world.logs();
    }
  }
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(rec.connects, 2);  // the refused client never reached on_connect
  EXPECT_EQ(rec.messages, 2);
}

// A limit of 3 serves three channels and hangs up on the fourth, until closing the first makes
// room. A limit of 0 opens six and must serve the seventh too.
TEST(HipcLimits, TheChannelLimitRefusesOneChannelTooManyAndZeroMeansNone) {
  for (uint32_t limit : {0u, 1u, 3u}) {
    SCOPED_TRACE(limit);
    World local;
    rec = Record{};
    local.start_app("service", uuid_of(0x01), [=] { return serve(&kServicePort, 1, limit, &kFullOps); });
    Client& c = local.client(kAllowedA);
    uint32_t open_count = limit ? limit : 6;
    std::vector<handle_t> open;
    for (uint32_t i = 0; i < open_count; ++i) {
      open.push_back(c.connect(kPort));
      // A reply proves that the service has accepted and counted this channel before the next one
      // is opened.
      EXPECT_TRUE([&] {
        const uint8_t ping[] = {1};
        Received r = c.call(open.back(), ping);
        return r.status == 0;
      }()) << "channel "
           << i;
    }
    handle_t extra = c.connect(kPort);
    ASSERT_GT(extra, 0);
    if (limit) {
      EXPECT_TRUE(c.wait_hangup(extra));
      EXPECT_NE(local.logs().find("too many channels for port com.orvik.test.svc\n"), std::string::npos);
      // Closing a channel frees its place.
      c.close(open.front());
      handle_t again = c.connect(kPort);
      const uint8_t ping[] = {2};
      EXPECT_EQ(c.call(again, ping).status, 0);
    } else {
      const uint8_t ping[] = {3};
      EXPECT_EQ(c.call(extra, ping).status, 0);
      EXPECT_EQ(local.logs().find("too many channels"), std::string::npos);
    }
    local.shutdown();
  }
}

TEST_F(Hipc, ANegativeMessageResultClosesTheChannelRunsTheCleanUpAndIsLogged) {
  start();
  rec.message_result = ERR_INVALID_ARGS;
  Client& c = world.client(kAllowedA);
  handle_t chan = c.connect(kPort);
  EXPECT_TRUE(served(c, chan));  // the handler answered before failing
  EXPECT_TRUE(c.wait_hangup(chan));
  ASSERT_TRUE(world.wait_idle());
  // This is a vector holding the number 1, the first channel's, so the clean-up ran exactly once.
  EXPECT_EQ(rec.cleaned, std::vector<int>{1});
  // The disconnect handler belongs to a hang-up by the client; here the service closed the channel
  // itself.
  EXPECT_EQ(rec.disconnects, 0);
  EXPECT_NE(world.logs().find("failed (-8) to handle event on channel "), std::string::npos) << world.logs();
}

TEST_F(Hipc, APositiveMessageResultKeepsTheChannel) {
  start();
  rec.message_result = 5;
  Client& c = world.client(kAllowedA);
  handle_t chan = c.connect(kPort);
  EXPECT_TRUE(served(c, chan));
  EXPECT_TRUE(served(c, chan));
  EXPECT_TRUE(rec.cleaned.empty());
}

TEST_F(Hipc, AHangUpRunsTheDisconnectAndCleanUpHandlersOfThatChannelOnly) {
  start();
  Client& a = world.client(kAllowedA);
  Client& b = world.client(kAllowedB);
  handle_t first = a.connect(kPort);
  handle_t second = b.connect(kPort);
  EXPECT_TRUE(served(a, first));
  EXPECT_TRUE(served(b, second));
  b.close(second);
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(rec.disconnects, 1);
  // b connected second, so its context holds 2; a 1 here would mean that the wrong channel was
  // cleaned up.
  EXPECT_EQ(rec.cleaned, std::vector<int>{2});
  EXPECT_TRUE(served(a, first));
  EXPECT_EQ(world.logs().find("failed"), std::string::npos);
}

TEST_F(Hipc, ANegativeConnectResultRefusesTheConnection) {
  start();
  rec.connect_result = ERR_NO_MEMORY;
  Client& c = world.client(kAllowedA);
  handle_t chan = c.connect(kPort);
  EXPECT_TRUE(c.wait_hangup(chan));
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(rec.messages, 0);
  EXPECT_TRUE(rec.cleaned.empty());
}

TEST_F(Hipc, OnlyTheMessageHandlerIsMandatory) {
  const hipc_srv_ops message_only = {nullptr, on_message, nullptr, nullptr, nullptr};
  start(0, &message_only);
  Client& c = world.client(kAllowedA);
  handle_t chan = c.connect(kPort);
  EXPECT_TRUE(served(c, chan));
  // The hang-up must pass through the library with both its handlers null; wait_idle then shows
  // that the service has dealt with it.
  c.close(chan);
  ASSERT_TRUE(world.wait_idle());

  const hipc_srv_ops no_message = {on_connect, nullptr, nullptr, nullptr, nullptr};
  const hipc_port other = {"com.orvik.test.other", 64, 1, &kAcl, nullptr};
  AppId app = world.start_app("bad", uuid_of(2), [&] { return serve(&other, 1, 0, &no_message); });
  EXPECT_EQ(world.wait_exit(app), ERR_INVALID_ARGS);
}

TEST_F(Hipc, AFailedRegistrationLeavesNoPortBehind) {
  const hipc_port pair[] = {{"com.orvik.test.first", 64, 1, &kAcl, nullptr},
                            {"com.orvik.test.second", 64, 1, &kAcl, nullptr}};
  // The fault matches the second name only, so the first port has been created by the time
  // registration fails.
  world.inject(Fault(Call::port_create).status(ERR_NO_MEMORY).port("com.orvik.test.second"));
  AppId app = world.start_app("service", uuid_of(1), [&] { return serve(pair, 2, 0, &kFullOps); });
  EXPECT_EQ(world.wait_exit(app), ERR_NO_MEMORY);
  EXPECT_FALSE(world.wait_port("com.orvik.test.first", 0));
  // The counts of an ended app are those it had when it returned. Zero therefore shows that the
  // registration itself closed the first port, not the end of the app.
  EXPECT_EQ(world.resources(app).ports, 0u);
}

TEST_F(Hipc, HandleSetCreationReportsOutOfMemoryAndTheKernelsStatus) {
  struct Case {
    Fault fault;
    long expected;
  } cases[] = {{Fault(Call::hipc_alloc), ERR_NO_MEMORY},
               {Fault(Call::handle_set_create).status(ERR_BUSY), ERR_BUSY}};
  for (const Case& t : cases) {
    world.clear_faults();
    world.inject(t.fault);
    Client& c = world.client(uuid_of(3));
    long got = c.run([] {
      hipc_hset* hset = hipc_hset_create();
      return IS_ERR(hset) ? PTR_ERR(hset) : 0L;
    });
    EXPECT_EQ(got, t.expected);
  }
}

TEST_F(Hipc, TheLoopEndsWithTheStatusOfAFailedWait) {
  AppId app = start();
  // Limited to this app, so that waits made by other apps are untouched. -99 has to pass through
  // the event loop and serve() unchanged to the exit status.
  world.inject(Fault(Call::wait).status(-99).app(app));
  EXPECT_EQ(world.wait_exit(app), -99);
}

TEST(HipcErrors, AnErrorEventOnAPortOrChannelStopsTheApp) {
  rec = Record{};
  for (bool on_channel : {false, true}) {
    SCOPED_TRACE(on_channel ? "channel" : "port");
    World local;
    AppId app =
        local.start_app("service", uuid_of(0x01), [] { return serve(&kServicePort, 1, 0, &kFullOps); });
    Client& c = local.client(kAllowedA);
    handle_t chan = c.connect(kPort);
    const uint8_t ping[] = {1};
    // The reply proves that the channel has been accepted, so handle 3 exists when the error event
    // is aimed at it.
    ASSERT_EQ(c.call(chan, ping).status, 0);
    if (on_channel)
      local.inject_error_event(app, 3);  // handle set 1, port 2, the accepted channel 3
    else
      local.inject_error_event(app, kPort);  // the port and its channel alike
    EXPECT_EQ(local.wait_exit(app), ERR_BAD_STATE);
    EXPECT_NE(local.logs().find("error event"), std::string::npos);
  }
}

}  // namespace
