// Fault injection: every call kind can be made to fail, and the filters pick the use that fails.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "echo.h"
#include "halden/hipc.h"
#include "halden/testing.h"

using namespace halden::testing;

namespace {

// The tests tell an injected failure from a genuine result by comparing with this value, so it
// must differ from what the calls return by themselves. The accept test searches the log for the
// text -77, so the two have to change together.
constexpr int kInjected = -77;

// Gives the tests a running echo service and a client with an open channel to it. The tests inject
// their faults after this setup, so the first connection is made without them.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    echo = world.start_app("echo", uuid_of(0xe0), echo_main);
    chan = client.connect(ECHO_PORT);
    ASSERT_GT(chan, 0);
  }
  World world;
  // Initialised from world, so it has to stay declared after it: members are initialised in
  // declaration order.
  Client& client = world.client(echo_client_uuid);
  AppId echo = 0;
  handle_t chan = INVALID_IPC_HANDLE;
};

TEST_F(Faults, EveryCallKindFailsOnceWithTheChosenStatus) {
  uint8_t byte = 0;
  iovec iov{&byte, 1};
  ipc_msg msg{1, &iov, 0, nullptr};
  uint32_t one = 1;
  // Static storage lets the lambdas below name the buffer without capturing it.
  static uint8_t dma_buf[64];
  // Maps a fresh page at each call. The rows for munmap and memref_create need a valid mapping to
  // work on, and that helper mapping goes through because their fault names another call kind.
  auto anonymous = [] {
    return halden_mmap(nullptr, 4096, MMAP_FLAG_ANONYMOUS | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, -1);
  };
  // One row per call kind. The action runs twice: the first run must show the expected status,
  // while the second only has to show something else. It need not succeed, as with read_msg() for
  // a message that nobody sent.
  struct Case {
    Call call;
    std::function<long()> action;
    // What the action reports when hit. The hipc_alloc row overrides it, because
    // hipc_hset_create() turns a failed allocation into ERR_NO_MEMORY whatever status was
    // injected.
    long expected = kInjected;
  } cases[] = {
      {Call::port_create, [] { return port_create("com.orvik.test.f", 1, 8, IPC_PORT_ALLOW_TA_CONNECT); }},
      {Call::connect, [&] { return client.connect(ECHO_PORT); }},
      {Call::accept,
       [] {
         uuid_t peer{};
         return halden_accept(port_create("com.orvik.test.accept", 1, 8, IPC_PORT_ALLOW_TA_CONNECT), &peer);
       }},
      {Call::close, [] { return halden_close(handle_set_create()); }},
      {Call::handle_set_create, [] { return handle_set_create(); }},
      {Call::handle_set_ctrl,
       [&] {
         uevent add{chan, 0, nullptr};
         return handle_set_ctrl(handle_set_create(), HSET_ADD, &add);
       }},
      {Call::set_cookie, [&] { return set_cookie(chan, nullptr); }},
      {Call::wait,
       [&] {
         uevent ev{};
         return halden_wait(chan, &ev, 10);
       }},
      {Call::get_msg,
       [&] {
         ipc_msg_info info{};
         return get_msg(chan, &info);
       }},
      {Call::read_msg, [&] { return read_msg(chan, 1, 0, &msg); }},
      {Call::put_msg, [&] { return put_msg(chan, 1); }},
      {Call::send_msg, [&] { return send_msg(chan, &msg); }},
      {Call::mmap, [&] { return PTR_ERR(anonymous()); }},
      {Call::mmap_physical, [] { return PTR_ERR(mmap_physical(0x1000, 4096, MMAP_FLAG_PROT_READ)); }},
      {Call::munmap, [&] { return halden_munmap(anonymous(), 4096); }},
      {Call::memref_create, [&] { return memref_create(anonymous(), 4096, MMAP_FLAG_PROT_READ); }},
      {Call::prepare_dma,
       [] {
         dma_pmem range{};
         return prepare_dma(dma_buf, sizeof dma_buf, DMA_FLAG_TO_DEVICE, &range, 1);
       }},
      {Call::finish_dma, [] { return finish_dma(dma_buf, sizeof dma_buf, DMA_FLAG_TO_DEVICE); }},
      {Call::gettime,
       [] {
         int64_t t = 0;
         return halden_gettime(&t);
       }},
      {Call::nanosleep, [] { return halden_nanosleep(1); }},
      {Call::uirq_open, [] { return uirq_open("test_irq", 0); }},
      {Call::write, [&] { return halden_write(chan, &one, sizeof one); }},
      {Call::hipc_alloc, [] { return PTR_ERR(hipc_hset_create()); }, ERR_NO_MEMORY},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(static_cast<int>(t.call));
    // Drops the fault of the previous row, so that a hit in this one can come only from the fault
    // injected next.
    world.clear_faults();
    // The app filter matters because the echo service makes calls in the same world, and one of
    // its waits could otherwise use up the single failure.
    int id = world.inject(Fault(t.call).status(kInjected).app(client.id()));
    EXPECT_EQ(client.run(t.action), t.expected);
    EXPECT_NE(client.run(t.action), t.expected) << "a fault fails one use unless told otherwise";
    // The second run made the same call again, so a count of 1 shows that only failed uses are
    // counted as hits.
    EXPECT_EQ(world.hits(id), 1u);
  }
}

TEST_F(Faults, NthAndTimesPickTheFailingUses) {
  struct Case {
    // Uses are counted from 1, and times 0 means no end. With nth 2 and times 2, call 1 succeeds,
    // calls 2 and 3 fail and calls 4 to 6 succeed; with nth 4 and times 0, calls 4 to 6 fail.
    uint32_t nth, times;
    const char* pattern;  // one letter per call: F fails, . succeeds
  } cases[] = {{1, 1, "F....."}, {3, 1, "..F..."}, {2, 2, ".FF..."}, {4, 0, "...FFF"}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.pattern);
    world.clear_faults();
    world.inject(Fault(Call::gettime).status(kInjected).nth(t.nth).times(t.times));
    std::string got;
    client.run([&] {
      for (size_t i = 0; i < std::strlen(t.pattern); ++i) {
        int64_t now = 0;
        got += halden_gettime(&now) == kInjected ? 'F' : '.';
      }
    });
    EXPECT_EQ(got, t.pattern);
  }
}

TEST_F(Faults, EachWaitIsOneUseAlsoWhenAFaultArrivesWhileItIsBlocked) {
  // The fault skips one wait of the client and hits the next, which gives .F. for three waits. A
  // wait that blocks for its 10 ms still counts as a single use.
  world.inject(Fault(Call::wait).status(kInjected).nth(2).app(client.id()));
  std::string got;
  client.run([&] {
    for (int i = 0; i < 3; ++i) {
      uevent ev{};
      got += halden_wait(chan, &ev, 10) == kInjected ? 'F' : '.';
    }
  });
  EXPECT_EQ(got, ".F.");
  // A fault injected while the echo service waits ends that very wait.
  world.inject(Fault(Call::wait).status(kInjected).app(echo));
  // The echo app ends with the status of its failed wait, which is how the test can see that the
  // blocked wait was hit.
  EXPECT_EQ(world.wait_exit(echo), kInjected);
}

TEST_F(Faults, APortNameFilterHitsOnlyThatPortAndItsChannels) {
  // With times(0) the fault stays armed after its first hit, so the success on the other port
  // comes from the filter and not from a fault already used up. The filter also covers chan, a
  // client's channel to the port.
  world.inject(Fault(Call::set_cookie).status(kInjected).port(ECHO_PORT).times(0));
  client.run([&] {
    handle_t other = port_create("com.orvik.test.other", 1, 8, IPC_PORT_ALLOW_TA_CONNECT);
    EXPECT_EQ(set_cookie(chan, nullptr), kInjected);
    EXPECT_EQ(set_cookie(other, nullptr), 0);
  });
}

TEST_F(Faults, AnAppFilterSparesEveryoneElse) {
  Client& other = world.client(uuid_of(0x22));
  // Unlimited as well, so the first client's success cannot be explained by a spent fault.
  world.inject(Fault(Call::gettime).status(kInjected).app(other.id()).times(0));
  int64_t now = 0;
  EXPECT_EQ(client.run([&] { return halden_gettime(&now); }), 0);
  EXPECT_EQ(other.run([&] { return halden_gettime(&now); }), kInjected);
}

TEST_F(Faults, ARegionFilterFailsTheMappingOfThatRegionOnly) {
  Manifest manifest{{{23, 0x1000, nullptr, SharedMemory::create(0x1000)},
                     {24, 0x1000, nullptr, SharedMemory::create(0x1000)}}};
  world.inject(Fault(Call::mmap).status(ERR_MAP_FAILED).region(24).times(0));
  long r23 = 0, r24 = 0;
  AppId app = world.start_app(
      "mapper", uuid_of(0x33),
      [&] {
        // For a mapping that worked, PTR_ERR() gives the address as a positive number; for a
        // failed one it gives the negative status. That is why region 23 is checked with a plain
        // "greater than 0".
        r23 = PTR_ERR(halden_mmap(nullptr, 0x1000, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ, 23));
        r24 = PTR_ERR(halden_mmap(nullptr, 0x1000, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ, 24));
        return 0;
      },
      manifest);
  ASSERT_EQ(world.wait_exit(app), 0);
  EXPECT_GT(r23, 0);
  EXPECT_EQ(r24, ERR_MAP_FAILED);
}

TEST_F(Faults, AShortSendDeliversFewerBytesAndSaysSo) {
  world.inject(Fault(Call::send_msg).short_by(3).app(client.id()));
  const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Ten bytes less the three held back leaves 7, both in the return value and in what the service
  // receives and echoes.
  EXPECT_EQ(client.send(chan, ten), 7);
  Received echoed = client.receive(chan);
  ASSERT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.bytes, std::vector<uint8_t>(ten, ten + 7));
}

TEST_F(Faults, AFailedAcceptLeavesTheConnectionWaitingForTheNextTry) {
  // The fixture's own connection was accepted before this point, so the fault hits the accept for
  // the second client. Its connect still yields a channel, which shows that the echo app's next
  // try found the connection pending.
  world.inject(Fault(Call::accept).status(kInjected).app(echo));
  Client& second = world.client(echo_client_uuid);
  handle_t late = second.connect(ECHO_PORT);
  EXPECT_GT(late, 0);
  EXPECT_NE(world.logs().find("failed (-77) to accept on port " ECHO_PORT), std::string::npos)
      << world.logs();
}

}  // namespace
