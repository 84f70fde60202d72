// The two domains of the World: separate port namespaces, the one port both reach, relays between
// them, and an app stopped and started again over the same regions.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "halden/testing.h"
#include "tally_client.h"

using namespace halden::testing;

namespace {

constexpr char kPort[] = "com.orvik.test.tagged";
constexpr uint32_t kRwMap = MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE;

// Serves `port` to every client: each message comes back behind one byte, `tag`. A memory reference
// that comes with a message is mapped read-write and gets `tag` written into its first byte, so a
// test sees which app answered and that the reference reached it.
int tagged_echo(const char* port_name, uint8_t tag, uint32_t queue_len = 1) {
  handle_t port = port_create(port_name, queue_len, 256, IPC_PORT_ALLOW_TA_CONNECT);
  handle_t hset = handle_set_create();
  if (port < 0 || hset < 0) return port < 0 ? port : hset;
  uevent add{port, 0, nullptr};
  handle_set_ctrl(hset, HSET_ADD, &add);
  for (;;) {
    uevent ev{};
    int rc = halden_wait(hset, &ev, INFINITE_TIME);
    if (rc != NO_ERROR) return rc;
    if (ev.handle == port) {
      uuid_t peer{};
      handle_t chan = halden_accept(port, &peer);
      uevent chan_ev{chan, 0, nullptr};
      if (chan > 0) handle_set_ctrl(hset, HSET_ADD, &chan_ev);
      continue;
    }
    if (ev.event & IPC_HANDLE_POLL_MSG) {
      ipc_msg_info info{};
      get_msg(ev.handle, &info);
      std::vector<uint8_t> reply(info.len + 1, tag);
      handle_t ref = INVALID_IPC_HANDLE;
      iovec iov{reply.data() + 1, info.len};
      ipc_msg in{1, &iov, 1, &ref};
      read_msg(ev.handle, info.id, 0, &in);
      put_msg(ev.handle, info.id);
      if (ref > 0) {
        void* p = halden_mmap(nullptr, 4096, kRwMap, ref);
        if (!IS_ERR(p)) {
          static_cast<uint8_t*>(p)[0] = tag;
          halden_munmap(p, 4096);
        }
        halden_close(ref);
      }
      iovec out_iov{reply.data(), reply.size()};
      ipc_msg out{1, &out_iov, 0, nullptr};
      send_msg(ev.handle, &out);
    }
    if (ev.event & IPC_HANDLE_POLL_HUP) {
      uevent del{ev.handle, 0, nullptr};
      handle_set_ctrl(hset, HSET_DEL, &del);
      halden_close(ev.handle);
    }
  }
}

std::vector<uint8_t> tagged(uint8_t tag, std::vector<uint8_t> bytes) {
  bytes.insert(bytes.begin(), tag);
  return bytes;
}

constexpr uint8_t kApTag = 0xa0, kCoreTag = 0xc0;

TEST(Domains, EachDomainHasItsOwnPortNamesAndReachesOnlyThose) {
  World world;
  world.start_app("ap echo", uuid_of(1), [] { return tagged_echo(kPort, kApTag); });
  world.start_app(Domain::security_core, "core echo", uuid_of(2),
                  [] { return tagged_echo(kPort, kCoreTag); });
  world.start_app(Domain::security_core, "core only", uuid_of(3),
                  [] { return tagged_echo("com.orvik.test.core-only", kCoreTag); });
  ASSERT_TRUE(world.wait_port(kPort));
  ASSERT_TRUE(world.wait_port(Domain::security_core, kPort));
  ASSERT_TRUE(world.wait_port(Domain::security_core, "com.orvik.test.core-only"));
  EXPECT_FALSE(world.wait_port("com.orvik.test.core-only", 0));

  Client& ap = world.client(uuid_of(0x11));
  Client& core = world.client(Domain::security_core, uuid_of(0x12));
  handle_t ap_chan = ap.connect(kPort);
  handle_t core_chan = core.connect(kPort);
  EXPECT_EQ(ap.call(ap_chan, std::vector<uint8_t>{1, 2}).bytes, tagged(kApTag, {1, 2}));
  EXPECT_EQ(core.call(core_chan, std::vector<uint8_t>{3}).bytes, tagged(kCoreTag, {3}));

  // Without waiting the port is simply missing; with waiting, nothing ever comes.
  EXPECT_EQ(ap.run([] { return halden_connect("com.orvik.test.core-only", 0); }), ERR_NOT_FOUND);
  EXPECT_EQ(ap.connect("com.orvik.test.core-only", 50), ERR_TIMED_OUT);
  // The same name may be taken once per domain, not twice in one.
  EXPECT_EQ(core.run([] { return port_create(kPort, 1, 16, IPC_PORT_ALLOW_TA_CONNECT); }),
            ERR_ALREADY_EXISTS);
  ap.close(ap_chan);
  core.close(core_chan);
  world.wait_idle();
  EXPECT_TRUE(world.shutdown().empty());
}

TEST(Domains, TheBrennProxyPortIsOneForBothDomainsWithAChannelPerApp) {
  for (Domain home : {Domain::secure_world, Domain::security_core}) {
    SCOPED_TRACE(domain_name(home));
    World world;
    world.start_app(home, "brenn", uuid_of(1), [] { return tagged_echo(kCrossDomainPort, 0xb0, 2); });
    ASSERT_TRUE(world.wait_port(Domain::secure_world, kCrossDomainPort));
    ASSERT_TRUE(world.wait_port(Domain::security_core, kCrossDomainPort));
    Client& keyforge = world.client(uuid_of(0x21));
    Client& boardkeeper = world.client(Domain::security_core, uuid_of(0x22));
    handle_t a = keyforge.connect(kCrossDomainPort);
    handle_t b = boardkeeper.connect(kCrossDomainPort);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(keyforge.call(a, std::vector<uint8_t>{1}).bytes, tagged(0xb0, {1}));
    EXPECT_EQ(boardkeeper.call(b, std::vector<uint8_t>{2}).bytes, tagged(0xb0, {2}));
    // Closing one app's channel leaves the other's working.
    keyforge.close(a);
    EXPECT_EQ(boardkeeper.call(b, std::vector<uint8_t>{3}).bytes, tagged(0xb0, {3}));
    // There is one such port, whichever domain asks for it.
    Client& other_side = world.client(
        home == Domain::secure_world ? Domain::security_core : Domain::secure_world, uuid_of(0x23));
    EXPECT_EQ(other_side.run([] { return port_create(kCrossDomainPort, 1, 16, IPC_PORT_ALLOW_TA_CONNECT); }),
              ERR_ALREADY_EXISTS);
    boardkeeper.close(b);
    world.wait_idle();
    EXPECT_TRUE(world.shutdown().empty());
  }
}

constexpr char kRelayPort[] = "com.orvik.test.relay";
const uuid_t kRelayUuid = uuid_of(0x7e);

TEST(Relays, ARelayCarriesMessagesAndMemoryReferencesAcrossAndPassesHangUpsOn) {
  World world;
  world.start_app(Domain::security_core, "core echo", uuid_of(2),
                  [] { return tagged_echo(kPort, kCoreTag); });
  ASSERT_TRUE(world.wait_port(Domain::security_core, kPort));
  AppId relay =
      world.start_relay({Domain::secure_world, kRelayPort, Domain::security_core, kPort, kRelayUuid});
  ASSERT_NE(relay, 0u);

  Client& ap = world.client(uuid_of(0x11));
  handle_t chan = ap.connect(kRelayPort);
  ASSERT_GT(chan, 0);
  SharedBuffer buf = ap.make_memref(4096);
  buf.data[0] = 0;
  Received reply = ap.call(chan, std::vector<uint8_t>{9, 8, 7}, std::span(&buf.handle, 1));
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.bytes, tagged(kCoreTag, {9, 8, 7}));
  EXPECT_EQ(buf.data[0], kCoreTag);  // the service wrote through the forwarded reference
  EXPECT_EQ(ap.close(buf.handle), 0);
  EXPECT_EQ(ap.close(chan), 0);

  // Both directions of a hang-up: a client closing (above) frees the relayed channel, and a service
  // going away hangs up on the client.
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(world.resources(relay).channels, 0u);
  handle_t second = ap.connect(kRelayPort);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(world.resources(relay).channels, 2u);
  EXPECT_EQ(world.stop_app(1), ERR_CANCELLED);
  EXPECT_TRUE(ap.wait_hangup(second));
  ap.close(second);
  ASSERT_TRUE(world.wait_idle());
  EXPECT_EQ(world.resources(relay).channels, 0u);

  // With no service to reach, a connection through the relay is hung up on and the reason logged.
  handle_t third = ap.connect(kRelayPort);
  EXPECT_TRUE(ap.wait_hangup(third));
  EXPECT_TRUE(world.wait_log("failed (-2) to reach " + std::string(kPort) + " in the security core"));
  ap.close(third);
  world.wait_idle();
  EXPECT_TRUE(world.shutdown().empty());
}

TEST(Relays, AMessageForAFullQueueWaitsInTheRelayAndArrivesInOrder) {
  World world;
  // A service that reads nothing until the test has filled every queue on the way, then takes three
  // messages and ends.
  std::vector<uint8_t> order;
  AppId slow = world.start_app(Domain::security_core, "slow", uuid_of(2), [&] {
    handle_t port = port_create(kPort, 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
    uevent ev{};
    halden_wait(port, &ev, INFINITE_TIME);
    uuid_t peer{};
    handle_t chan = halden_accept(port, &peer);
    handle_t gate = handle_set_create();
    halden_wait(gate, &ev, 100);  // ends once the test waits too
    while (order.size() < 3) {
      if (halden_wait(chan, &ev, INFINITE_TIME) != 0 || !(ev.event & IPC_HANDLE_POLL_MSG)) return -1;
      ipc_msg_info info{};
      get_msg(chan, &info);
      uint8_t first = 0;
      iovec iov{&first, 1};
      ipc_msg in{1, &iov, 0, nullptr};
      read_msg(chan, info.id, 0, &in);
      put_msg(chan, info.id);
      order.push_back(first);
    }
    return 0;
  });
  ASSERT_TRUE(world.wait_port(Domain::security_core, kPort));
  world.start_relay({Domain::secure_world, kRelayPort, Domain::security_core, kPort, kRelayUuid});
  Client& ap = world.client(uuid_of(0x11));
  handle_t chan = ap.connect(kRelayPort);
  // One message queues at the service, the next waits in the relay, unreleased, so that the relay's
  // own port queue stays full and a third is refused at the client until the service reads.
  for (uint8_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(ap.send(chan, std::vector<uint8_t>{i}), 1);
    ASSERT_TRUE(world.wait_idle());
  }
  EXPECT_EQ(ap.send(chan, std::vector<uint8_t>{3}), ERR_NOT_ENOUGH_BUFFER);
  uevent ev{};
  EXPECT_EQ(ap.run([&] { return halden_wait(chan, &ev, 1000); }), 0);
  EXPECT_EQ(ev.event, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  ASSERT_EQ(ap.send(chan, std::vector<uint8_t>{3}), 1);
  EXPECT_EQ(world.wait_exit(slow), 0);
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(ap.wait_hangup(chan));
  ap.close(chan);
  world.wait_idle();
  EXPECT_TRUE(world.shutdown().empty());
}

TEST(Relays, AnOutsideStandInConnectsIntoEitherDomain) {
  World world;
  world.start_app(Domain::security_core, "core echo", uuid_of(2),
                  [] { return tagged_echo(kPort, kCoreTag); });
  ASSERT_TRUE(world.wait_port(Domain::security_core, kPort));
  Client& outside = world.client(uuid_of(0x31));
  EXPECT_EQ(outside.run([] { return connect_in(Domain::secure_world, kPort, 0); }), ERR_NOT_FOUND);
  handle_t chan = outside.run([] { return connect_in(Domain::security_core, kPort, 0); });
  ASSERT_GT(chan, 0);
  EXPECT_EQ(outside.call(chan, std::vector<uint8_t>{5}).bytes, tagged(kCoreTag, {5}));
  outside.close(chan);
  world.wait_idle();
  EXPECT_TRUE(world.shutdown().empty());
}

TEST(Restart, AStoppedAppStartsAgainOverTheSameRegionsWithAFreshHandleTable) {
  World world;
  auto fuses = SharedMemory::create(4096);
  // Each run counts itself in the region, serves until stopped and reports the count it saw.
  std::vector<uint8_t> counts;
  auto entry = [&] {
    auto* p = static_cast<uint8_t*>(halden_mmap(nullptr, 4096, MMAP_FLAG_IO_HANDLE | kRwMap, 200));
    if (IS_ERR(p)) return -1;
    counts.push_back(++p[0]);
    return tagged_echo(kPort, p[0]);
  };
  AppId first = world.start_app(Domain::security_core, "boardkeeper", uuid_of(4), entry,
                                Manifest{{{200, 4096, nullptr, fuses}}});
  ASSERT_TRUE(world.wait_port(Domain::security_core, kPort));
  Client& client = world.client(Domain::security_core, uuid_of(0x41));
  handle_t chan = client.connect(kPort);
  EXPECT_EQ(client.call(chan, std::vector<uint8_t>{1}).bytes, tagged(1, {1}));

  EXPECT_EQ(world.restart_app(first), 0u) << "a running app cannot be started twice";
  EXPECT_EQ(world.stop_app(first), ERR_CANCELLED);
  EXPECT_TRUE(client.wait_hangup(chan));
  EXPECT_FALSE(world.wait_port(Domain::security_core, kPort, 0));
  client.close(chan);

  AppId second = world.restart_app(first);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  ASSERT_TRUE(world.wait_port(Domain::security_core, kPort));
  chan = client.connect(kPort);
  EXPECT_EQ(client.call(chan, std::vector<uint8_t>{2}).bytes, tagged(2, {2}));
  EXPECT_EQ(counts, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(fuses->data()[0], 2);
  client.close(chan);
  world.wait_idle();
  EXPECT_TRUE(world.shutdown().empty());
}

TEST(Restart, ARestartedModuleStartsItsStaticsOver) {
  World world;
  AppId tally =
      world.load_module(Domain::security_core, module_path("halden_tally_a.so"), "tally-a", uuid_of(0xa1));
  ASSERT_NE(tally, 0u) << world.logs();
  Client& client = world.client(Domain::security_core, uuid_of(0xc1));
  handle_t chan = client.connect("com.orvik.demo.tally.a");
  EXPECT_EQ(tally_call(client, chan, 5), 5);
  EXPECT_EQ(tally_call(client, chan, 2), 7);
  EXPECT_EQ(world.stop_app(tally), ERR_CANCELLED);
  client.close(chan);
  ASSERT_NE(world.restart_app(tally), 0u) << world.logs();
  chan = client.connect("com.orvik.demo.tally.a");
  EXPECT_EQ(tally_call(client, chan, 5), 5);
  client.close(chan);
}

}  // namespace
