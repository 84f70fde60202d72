// Kernel objects and calls of the stand-in, observed from apps and test clients.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "halden/testing.h"

using namespace halden::testing;

namespace {

constexpr char kPort[] = "com.orvik.test.port";

// The terminating zero is not part of the message, so "hi" gives 2 bytes.
std::vector<uint8_t> bytes_of(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

// Waits for one connection on a new port and accepts it; returns the channel.
handle_t accept_one(const char* name, uint32_t queue_len = 1, uint32_t max_size = 64) {
  handle_t port = port_create(name, queue_len, max_size, IPC_PORT_ALLOW_TA_CONNECT);
  if (port < 0) return port;
  uevent ev{};
  int rc = halden_wait(port, &ev, INFINITE_TIME);
  if (rc < 0) return rc;
  uuid_t peer{};
  // On failure the caller gets the negative status in place of a channel. The port handle is not
  // handed out and stays open until the app ends, which is why the test of an ending app below
  // still counts one port.
  return halden_accept(port, &peer);
}

// Returns once the test thread blocks: a time-out that only virtual time can end, so that the test
// can fill queues before the app goes on.
void wait_for_test_to_block() {
  // Nothing is ever added to this set, so the wait can end only through its 1 ms time-out. Virtual
  // time moves only when the test thread is blocked too.
  handle_t gate = handle_set_create();
  uevent ev{};
  halden_wait(gate, &ev, 1);
  halden_close(gate);
}

// Waits for a message on `chan` and describes it.
ipc_msg_info next_message(handle_t chan) {
  uevent ev{};
  ipc_msg_info info{};
  // The message is neither read nor released and stays in the queue. If the wait fails, info comes
  // back zeroed, with num_handles 0.
  if (halden_wait(chan, &ev, INFINITE_TIME) == 0) get_msg(chan, &info);
  return info;
}

// Reads the oldest message of `chan` whole, receiving up to `capacity` handles, then releases it.
struct Read {
  // Ends as the byte count from read_msg, or as the negative status of the first step that failed.
  ssize_t rc = ERR_GENERIC;
  std::vector<uint8_t> bytes;
  std::vector<handle_t> handles;
};
Read read_whole(handle_t chan, uint32_t capacity = 0) {
  Read r;
  uevent ev{};
  if ((r.rc = halden_wait(chan, &ev, INFINITE_TIME)) < 0) return r;
  ipc_msg_info info{};
  // A wait can also end for an event without a message, such as a hang-up; get_msg then fails and
  // its status becomes the result.
  if ((r.rc = get_msg(chan, &info)) < 0) return r;
  r.bytes.resize(info.len);
  // Slots that read_msg does not fill keep the invalid value, so a caller can tell them from
  // received handles.
  r.handles.assign(capacity, INVALID_IPC_HANDLE);
  iovec iov{r.bytes.data(), r.bytes.size()};
  ipc_msg msg{1, &iov, capacity, r.handles.data()};
  r.rc = read_msg(chan, info.id, 0, &msg);
  // Released even if the read failed, or the message would keep its place in a queue that by
  // default holds one.
  put_msg(chan, info.id);
  return r;
}

TEST(Handles, BadHandlesGiveErrorsNotCrashes) {
  World world;
  Client& c = world.client(uuid_of(1));
  handle_t stale = c.run([] { return handle_set_create(); });
  ASSERT_GT(stale, 0);
  ASSERT_EQ(c.close(stale), 0);
  struct Case {
    const char* what;
    handle_t handle;
  } cases[] = {{"zero", 0},
               {"minus one", -1},
               {"an error value", ERR_NO_MEMORY},
               {"never issued", 4711},
               {"closed", stale}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    c.run([&] {
      uevent ev{};
      ipc_msg_info info{};
      uint8_t byte = 0;
      iovec iov{&byte, 1};
      ipc_msg msg{1, &iov, 0, nullptr};
      // Only the sign is checked, not the exact code, as the calls may differ in the error they
      // give.
      EXPECT_LT(halden_close(t.handle), 0);
      EXPECT_LT(halden_wait(t.handle, &ev, 0), 0);
      EXPECT_LT(get_msg(t.handle, &info), 0);
      EXPECT_LT(send_msg(t.handle, &msg), 0);
      EXPECT_LT(set_cookie(t.handle, nullptr), 0);
      EXPECT_TRUE(IS_ERR(halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, t.handle)));
    });
  }
}

TEST(Handles, AreNeverZeroAndNeverReused) {
  World world;
  Client& c = world.client(uuid_of(1));
  std::vector<handle_t> seen;
  c.run([&] {
    for (int i = 0; i < 4; ++i) {
      handle_t h = handle_set_create();
      seen.push_back(h);
      halden_close(h);
    }
  });
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GT(seen[i], 0);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
  }
}

TEST(Ports, NamesAreUniqueAndConnectFindsOnlyExistingPorts) {
  World world;
  Client& owner = world.client(uuid_of(1));
  Client& other = world.client(uuid_of(2));
  EXPECT_GT(owner.run([] { return port_create(kPort, 1, 64, IPC_PORT_ALLOW_TA_CONNECT); }), 0);
  // The owner still holds the port, and the clash shows that names are shared by all apps, not
  // kept per app.
  EXPECT_EQ(other.run([] { return port_create(kPort, 1, 64, IPC_PORT_ALLOW_TA_CONNECT); }),
            ERR_ALREADY_EXISTS);
  // With flags 0 the call fails at once, while the client's connect below waits for the port for
  // 50 ms and then times out.
  EXPECT_EQ(other.run([] { return halden_connect("com.orvik.test.missing", 0); }), ERR_NOT_FOUND);
  EXPECT_EQ(other.connect("com.orvik.test.missing", 50), ERR_TIMED_OUT);
  // Nothing else here waits, so the clock shows exactly that 50 ms time-out in nanoseconds.
  EXPECT_EQ(world.now_ns(), 50 * 1000000);
}

TEST(Ports, ConnectWaitsUntilThePortExists) {
  World world;
  std::atomic<int> accepted{0};
  world.start_app("late", uuid_of(1), [&] {
    // Virtual time: the 5 ms pass only once the test thread is blocked in connect, so the port
    // cannot exist before the wait begins.
    halden_nanosleep(5 * 1000000);
    accepted = accept_one(kPort);
    return 0;
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort, 1000);
  EXPECT_GT(chan, 0);
  EXPECT_GE(world.now_ns(), 5 * 1000000);
  // 1 is the id of the first app made in a world, here the one started above.
  EXPECT_EQ(world.wait_exit(1), 0);
  EXPECT_GT(accepted.load(), 0);
}

TEST(Ports, FlagWordDecidesWhichWorldMayConnect) {
  World world;
  Client& owner = world.client(uuid_of(1));
  owner.run([] {
    port_create("com.orvik.test.secure", 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
    port_create("com.orvik.test.nonsecure", 1, 64, IPC_PORT_ALLOW_NS_CONNECT);
  });
  // The second argument says whether the client counts as secure. Each port allows one world only,
  // and each client tries the port of the other.
  Client& normal_world = world.client(uuid_of(2), false);
  Client& secure_world = world.client(uuid_of(3), true);
  EXPECT_EQ(normal_world.connect("com.orvik.test.secure"), ERR_NOT_ALLOWED);
  EXPECT_EQ(secure_world.connect("com.orvik.test.nonsecure"), ERR_NOT_ALLOWED);
}

TEST(Messages, QueueLengthAndMaximumSizeAreEnforcedAtTheSender) {
  World world;
  std::vector<Read> got;
  AppId server = world.start_app("server", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort, 1, 8);
    // Keeps the server from reading until the test blocks in wait_exit, so every send below meets
    // a queue that nobody empties.
    wait_for_test_to_block();
    for (int i = 0; i < 3; ++i) got.push_back(read_whole(chan));
    return 0;
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  ASSERT_GT(chan, 0);
  EXPECT_EQ(c.send(chan, bytes_of("12345678")), 8);
  EXPECT_EQ(c.send(chan, bytes_of("x")), ERR_NOT_ENOUGH_BUFFER);
  // The queue is still full here, yet the answer is ERR_TOO_BIG and not ERR_NOT_ENOUGH_BUFFER:
  // nine bytes exceed the maximum of 8, and size is judged first.
  EXPECT_EQ(c.send(chan, bytes_of("123456789")), ERR_TOO_BIG);
  // A test client may go past both limits, so that a service's own checks can be reached.
  EXPECT_EQ(c.send_unchecked(chan, bytes_of("123456789")), 9);
  EXPECT_EQ(c.send_unchecked(chan, bytes_of("y")), 1);
  ASSERT_EQ(world.wait_exit(server), 0);
  // The two refused sends left nothing behind; only the first message and the two unchecked ones
  // arrive, in order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, bytes_of("12345678"));
  EXPECT_EQ(got[1].bytes, bytes_of("123456789"));
  EXPECT_EQ(got[2].bytes, bytes_of("y"));
}

TEST(Messages, ReleasingAMessageUnblocksTheSender) {
  World world;
  world.start_app("server", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    wait_for_test_to_block();
    read_whole(chan);
    uevent ev{};
    return halden_wait(chan, &ev, INFINITE_TIME);  // stays until the test ends
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  EXPECT_EQ(c.send(chan, bytes_of("a")), 1);
  EXPECT_EQ(c.send(chan, bytes_of("b")), ERR_NOT_ENOUGH_BUFFER);
  uint32_t event = c.run([&] {
    uevent ev{};
    // Blocking here lets the server's 1 ms gate run out; it then releases the message, and that
    // ends this wait long before its 1000 ms.
    halden_wait(chan, &ev, 1000);
    return ev.event;
  });
  EXPECT_EQ(event, IPC_HANDLE_POLL_SEND_UNBLOCKED);
  EXPECT_EQ(c.send(chan, bytes_of("b")), 1);
}

TEST(Messages, ReadsScatterFromAnOffsetAndKeepTheMessageUntilReleased) {
  World world;
  struct Seen {
    ssize_t first = 0, second = 0;
    char head[4] = {}, tail[16] = {};
    int put = 0, put_again = 0, empty = 0;
  } seen;
  world.start_app("server", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    ipc_msg_info info{};
    get_msg(chan, &info);
    iovec two[2] = {{seen.head, 3}, {seen.tail, sizeof seen.tail}};
    ipc_msg msg{2, two, 0, nullptr};
    // "abcdefgh" fills the 3-byte head with "abc" and puts "defgh" in the tail, 8 bytes in all.
    seen.first = read_msg(chan, info.id, 0, &msg);
    iovec one{seen.tail, sizeof seen.tail};
    ipc_msg again{1, &one, 0, nullptr};
    // The same id can be read again. From offset 6 of 8 only "gh" is left, so 2 bytes overwrite
    // the start of the tail.
    seen.second = read_msg(chan, info.id, 6, &again);
    seen.put = put_msg(chan, info.id);
    // The first release ended the id, so a second one must fail, and the queue is then empty.
    seen.put_again = put_msg(chan, info.id);
    seen.empty = get_msg(chan, &info);
    return 0;
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  c.send(chan, bytes_of("abcdefgh"));
  ASSERT_EQ(world.wait_exit(1), 0);
  EXPECT_EQ(seen.first, 8);
  EXPECT_EQ(std::string(seen.head, 3), "abc");
  EXPECT_EQ(seen.second, 2);
  EXPECT_EQ(std::string(seen.tail, 2), "gh");
  EXPECT_EQ(seen.put, 0);
  EXPECT_LT(seen.put_again, 0);
  EXPECT_EQ(seen.empty, ERR_NO_MSG);
}

TEST(Messages, HandlesAreReceivedUpToCapacityAndTheRestClosed) {
  World world;
  Resources after_read, after_put;
  Read got;
  AppId server = world.start_app("server", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    ipc_msg_info info = next_message(chan);
    got.bytes.resize(info.len);
    got.handles.assign(1, INVALID_IPC_HANDLE);
    iovec iov{got.bytes.data(), got.bytes.size()};
    ipc_msg msg{1, &iov, 1, got.handles.data()};
    got.rc = read_msg(chan, info.id, 0, &msg);
    // The id is written as 1 because server may not have its value yet while this lambda runs.
    after_read = world.resources(1);
    put_msg(chan, info.id);
    after_put = world.resources(1);
    // Reports how many handles the message carried, not how many were received: the client sends
    // 2, of which the single slot takes 1.
    return static_cast<int>(info.num_handles);
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  SharedBuffer a = c.make_memref(4096), b = c.make_memref(4096);
  handle_t both[] = {a.handle, b.handle};
  EXPECT_EQ(c.send(chan, bytes_of("hi"), both), 2);
  EXPECT_EQ(world.wait_exit(server), 2);
  // 2 is the byte count of "hi" here; the exit status of 2 above is the handle count.
  EXPECT_EQ(got.rc, 2);
  EXPECT_GT(got.handles[0], 0);
  EXPECT_EQ(after_read.memrefs, 1u);
  EXPECT_EQ(after_put.memrefs, 1u);  // only as many as the capacity arrived, before and after
  // The sender keeps its own copies.
  EXPECT_EQ(world.resources(c.id()).memrefs, 2u);

  EXPECT_FALSE(IS_ERR(c.run([&] { return halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, b.handle); })));
}

TEST(Messages, MoreHandlesThanAMessageMayCarryReachAServiceOnlyFromATestClientThatInsists) {
  World world;
  AppId server = world.start_app(
      "server", uuid_of(1), [&] { return static_cast<int>(next_message(accept_one(kPort)).num_handles); });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  SharedBuffer buf = c.make_memref(4096);
  // One reference repeated nine times is enough, since the limit of 8 counts entries and not
  // distinct handles.
  std::vector<handle_t> nine(IPC_MAX_MSG_HANDLES + 1, buf.handle);
  EXPECT_EQ(c.send(chan, bytes_of("9"), nine), ERR_INVALID_ARGS);
  EXPECT_EQ(c.send_unchecked(chan, bytes_of("9"), nine), 1);
  EXPECT_EQ(world.wait_exit(server), 9);
}

TEST(Channels, ClosingHangsUpOnThePeerAfterItsQueuedMessages) {
  World world;
  struct Seen {
    Read first;
    uint32_t event = 0;
    ssize_t send = 0;
  } seen;
  world.start_app("server", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    // The client may already have closed its end, yet the queued message must still be delivered
    // before the hang-up is reported.
    seen.first = read_whole(chan);
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);
    seen.event = ev.event;
    uint8_t byte = 0;
    iovec iov{&byte, 1};
    ipc_msg msg{1, &iov, 0, nullptr};
    // After the hang-up the server can still name the channel, but a send gives
    // ERR_CHANNEL_CLOSED; closing its own end must still succeed, as its exit status shows.
    seen.send = send_msg(chan, &msg);
    return halden_close(chan);
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  c.send(chan, bytes_of("last words"));
  EXPECT_EQ(c.close(chan), 0);
  ASSERT_EQ(world.wait_exit(1), 0);
  EXPECT_EQ(seen.first.bytes, bytes_of("last words"));
  EXPECT_EQ(seen.event, IPC_HANDLE_POLL_HUP);
  EXPECT_EQ(seen.send, ERR_CHANNEL_CLOSED);
}

TEST(Channels, ClosingAPortHangsUpOnPendingConnections) {
  World world;
  Client& c = world.client(uuid_of(2));
  world.start_app("server", uuid_of(1), [&] {
    handle_t port = port_create(kPort, 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
    uevent ev{};
    // The wait ends because a connection is pending. It is never accepted, so closing the port
    // makes the client's connect fail.
    halden_wait(port, &ev, INFINITE_TIME);
    return halden_close(port);
  });
  EXPECT_EQ(c.connect(kPort), ERR_CHANNEL_CLOSED);
}

TEST(HandleSets, ReportTheCookieOfTheSignalledMemberAndFollowModifyAndRemove) {
  World world;
  Client& c = world.client(uuid_of(1));
  int cookie_a = 0, cookie_b = 0;
  c.run([&] {
    handle_t hset = handle_set_create();
    handle_t pa = port_create("com.orvik.test.a", 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
    handle_t pb = port_create("com.orvik.test.b", 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
    uevent add_a{pa, 0, &cookie_a}, add_b{pb, 0, &cookie_b};
    EXPECT_EQ(handle_set_ctrl(hset, HSET_ADD, &add_a), 0);
    EXPECT_EQ(handle_set_ctrl(hset, HSET_ADD, &add_b), 0);
    EXPECT_EQ(handle_set_ctrl(hset, HSET_ADD, &add_a), ERR_ALREADY_EXISTS);
    uevent self{hset, 0, nullptr};
    EXPECT_EQ(handle_set_ctrl(hset, HSET_ADD, &self), ERR_INVALID_ARGS);
    uevent ev{};
    // Neither port has a connection, so nothing in the set is signalled and the wait runs its full
    // 10 ms, which the clock check at the end relies on.
    EXPECT_EQ(halden_wait(hset, &ev, 10), ERR_TIMED_OUT);
    EXPECT_EQ(set_cookie(pb, &cookie_a), 0);

    uevent mod_b{pb, IPC_HANDLE_POLL_READY, &cookie_a};
    EXPECT_EQ(handle_set_ctrl(hset, HSET_MOD, &mod_b), 0);
    // Removal needs only the handle; the second attempt then fails with ERR_NOT_FOUND because the
    // first took effect.
    uevent del_a{pa, 0, nullptr};
    EXPECT_EQ(handle_set_ctrl(hset, HSET_DEL, &del_a), 0);
    EXPECT_EQ(handle_set_ctrl(hset, HSET_DEL, &del_a), ERR_NOT_FOUND);
  });
  EXPECT_EQ(world.now_ns(), 10 * 1000000);
}

TEST(HandleSets, AWaitReportsAPortWithAConnectionWaiting) {
  World world;
  int cookie = 0;
  uevent got{};
  world.start_app("server", uuid_of(1), [&] {
    handle_t hset = handle_set_create();
    handle_t port = port_create(kPort, 1, 64, IPC_PORT_ALLOW_TA_CONNECT);
    // The event word is 0 here, yet the wait reports IPC_HANDLE_POLL_READY, so 0 does not mask
    // events out.
    uevent add{port, 0, &cookie};
    handle_set_ctrl(hset, HSET_ADD, &add);
    int rc = halden_wait(hset, &got, INFINITE_TIME);
    uuid_t peer{};
    // Without the accept the client's connect would not succeed.
    halden_accept(port, &peer);
    return rc;
  });
  Client& c = world.client(uuid_of(2));
  EXPECT_GT(c.connect(kPort), 0);
  EXPECT_EQ(world.wait_exit(1), 0);
  EXPECT_EQ(got.cookie, &cookie);
  EXPECT_EQ(got.event, IPC_HANDLE_POLL_READY);
}

TEST(MemoryReferences, TheReceiverMapsTheSendersBytesWithinTheReferencesRights) {
  World world;
  struct Seen {
    char text[6] = {};
    void* too_big = nullptr;
    void* write_on_read_only = nullptr;
    int unmap = 0;
  } seen;
  AppId server = world.start_app("server", uuid_of(1), [&] {
    // A queue of 2 holds both references, so the client can send the second without waiting for
    // the server to release the first.
    handle_t chan = accept_one(kPort, 2);
    Read rw = read_whole(chan, 1);
    Read ro = read_whole(chan, 1);
    auto* p = static_cast<char*>(
        halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, rw.handles[0]));
    if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));
    halden_close(rw.handles[0]);  // the mapping outlives the handle
    // Copies 5 of 6 bytes; the last stays zero and ends the string for the comparison.
    std::memcpy(seen.text, p, 5);
    // Lands in the client's own buffer, since both sides map the same memory; the client looks for
    // it at offset 100.
    std::memcpy(p + 100, "reply", 5);
    seen.too_big = halden_mmap(nullptr, 8192, MMAP_FLAG_PROT_READ, ro.handles[0]);
    seen.write_on_read_only =
        halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, ro.handles[0]);
    halden_close(ro.handles[0]);
    seen.unmap = halden_munmap(p, 4096);
    return 0;
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  SharedBuffer buf = c.make_memref(4096);
  std::memcpy(buf.data, "hello", 5);
  // A second reference to the same buffer with fewer rights; the limit belongs to the reference,
  // not to the memory.
  handle_t ro = c.run([&] { return memref_create(buf.data, 4096, MMAP_FLAG_PROT_READ); });
  c.send(chan, bytes_of("rw"), std::span(&buf.handle, 1));
  c.send(chan, bytes_of("ro"), std::span(&ro, 1));
  ASSERT_EQ(world.wait_exit(server), 0);
  EXPECT_STREQ(seen.text, "hello");
  EXPECT_EQ(std::memcmp(buf.data + 100, "reply", 5), 0);
  EXPECT_EQ(PTR_ERR(seen.too_big), ERR_INVALID_ARGS);
  EXPECT_EQ(PTR_ERR(seen.write_on_read_only), ERR_NOT_ALLOWED);
  EXPECT_EQ(seen.unmap, 0);
  // Counts what the server left when it returned: the one mapping was undone, and the two refused
  // ones left none.
  EXPECT_EQ(world.resources(server).memref_mappings, 0u);
}

TEST(MemoryReferencesDeathTest, AWriteThroughAReadOnlyMappingFaults) {
  // This style runs the test program afresh for the child, instead of only forking a process that
  // may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        World world;
        Client& c = world.client(uuid_of(1));
        SharedBuffer buf = c.make_memref(4096);
        c.run([&] {
          handle_t ro = memref_create(buf.data, 4096, MMAP_FLAG_PROT_READ);
          auto* p = static_cast<volatile uint8_t*>(halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, ro));
          // volatile keeps the store from being optimised away. If the mapping fails, the block
          // reaches _Exit(0), which EXPECT_DEATH counts as not dying.
          if (!IS_ERR((void*)p)) p[0] = 1;
        });
        std::fprintf(stderr, "write went through\n");
        std::_Exit(0);
      },
      "");
}

// Takes one message with one handle on kPort and sends both on to the port `next`; reports the send
// and the closing of its own copy of the handle.
int forward_one(const char* next_port, int* out_sent, int* out_closed) {
  // Waits for the third app's port, so the order in which the apps start does not matter.
  handle_t next = halden_connect(next_port, IPC_CONNECT_WAIT_FOR_PORT);
  handle_t chan = accept_one(kPort);
  Read r = read_whole(chan, 1);
  iovec iov{r.bytes.data(), r.bytes.size()};
  ipc_msg msg{1, &iov, 1, r.handles.data()};
  *out_sent = static_cast<int>(send_msg(next, &msg));
  *out_closed = halden_close(r.handles[0]);
  return 0;
}

// A reference received from a client and sent on to a third app, as boardkeeper hands the header
// page to qor_keyforge: the third app maps the client's bytes within the reference's rights, and
// the forwarding app may close its copy at once.
TEST(MemoryReferences, AForwardedReferenceReachesTheThirdAppWithTheSameRights) {
  World world;
  struct Seen {
    // Starts at 1 so that values never written fail the checks for 3 and 0.
    int forwarded = 1, closed = 1;
    char text[6] = {};
    void* writable = nullptr;
  } seen;
  world.start_app(Domain::security_core, "third", uuid_of(3), [&] {
    handle_t chan = accept_one("com.orvik.test.third");
    Read r = read_whole(chan, 1);
    auto* p = static_cast<char*>(halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, r.handles[0]));
    if (IS_ERR(p)) return static_cast<int>(PTR_ERR(p));
    std::memcpy(seen.text, p, 5);
    // The reference was read-only when the client made it, and passing through another app must
    // not widen it.
    seen.writable = halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, r.handles[0]);
    halden_munmap(p, 4096);
    return halden_close(r.handles[0]);
  });
  AppId forwarder = world.start_app(Domain::security_core, "forwarder", uuid_of(2), [&] {
    return forward_one("com.orvik.test.third", &seen.forwarded, &seen.closed);
  });
  Client& c = world.client(Domain::security_core, uuid_of(1));
  handle_t chan = c.connect(kPort);
  SharedBuffer buf = c.make_memref(4096);
  std::memcpy(buf.data, "hello", 5);
  handle_t ro = c.run([&] { return memref_create(buf.data, 4096, MMAP_FLAG_PROT_READ); });
  c.send(chan, bytes_of("hdr"), std::span(&ro, 1));
  EXPECT_EQ(world.wait_exit(forwarder), 0);
  EXPECT_EQ(world.wait_exit(1), 0);
  EXPECT_EQ(seen.forwarded, 3);
  EXPECT_EQ(seen.closed, 0);
  EXPECT_STREQ(seen.text, "hello");
  EXPECT_EQ(PTR_ERR(seen.writable), ERR_NOT_ALLOWED);
}

TEST(MemoryReferencesDeathTest, AWriteThroughAForwardedReadOnlyMappingFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        World world;
        world.start_app(Domain::security_core, "third", uuid_of(3), [] {
          handle_t chan = accept_one("com.orvik.test.third");
          Read r = read_whole(chan, 1);
          auto* p =
              static_cast<volatile uint8_t*>(halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, r.handles[0]));
          // The client's reference is writable, so what must stop this store is the read-only
          // mapping, not the reference.
          if (!IS_ERR((void*)p)) p[0] = 1;
          std::fprintf(stderr, "write went through\n");
          std::_Exit(0);
          // Never reached, as _Exit does not return; it gives the lambda its int result type.
          return 0;
        });
        int sent = 0;
        int closed = 0;
        world.start_app(Domain::security_core, "forwarder", uuid_of(2),
                        [&] { return forward_one("com.orvik.test.third", &sent, &closed); });
        Client& c = world.client(Domain::security_core, uuid_of(1));
        handle_t chan = c.connect(kPort);
        SharedBuffer buf = c.make_memref(4096);  // writable for its owner
        c.send(chan, bytes_of("hdr"), std::span(&buf.handle, 1));
        world.wait_exit(1);
        std::_Exit(0);
      },
      "");
}

// Mapping the same reference again and again, as a service does at every request, gives the bytes
// with the rights of each mapping; what was unmapped stays out of reach.
TEST(MemoryReferencesDeathTest, AnUnmappedReferenceIsOutOfReachAndAMappingAgainHasItsOwnRights) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool touch_after_unmap;  // else: write through a read-only mapping made after a writable one
  } cases[] = {{"touching an unmapped reference", true},
               {"writing through the later read-only mapping", false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_DEATH(
        {
          World world;
          Client& c = world.client(uuid_of(1));
          SharedBuffer buf = c.make_memref(8192);
          c.run([&] {
            auto* rw = static_cast<volatile uint8_t*>(
                halden_mmap(nullptr, 8192, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, buf.handle));
            // Byte 4096 is the first of the second page, so the check after mapping again covers
            // more than the first page.
            rw[4096] = 7;
            halden_munmap((void*)rw, 8192);
            auto* ro =
                static_cast<volatile uint8_t*>(halden_mmap(nullptr, 8192, MMAP_FLAG_PROT_READ, buf.handle));
            if (ro[4096] != 7) std::_Exit(2);
            // The first case reads through an address no longer mapped; the second writes through
            // a mapping that must not inherit the rights of the earlier writable one.
            if (t.touch_after_unmap) {
              halden_munmap((void*)ro, 8192);
              (void)ro[0];
            } else {
              ro[0] = 1;
            }
          });
          std::fprintf(stderr, "the access went through\n");
          std::_Exit(0);
        },
        "");
  }
}

TEST(Regions, MemoryRegionsShowTheSameBytesToEveryMapping) {
  World world;
  auto fuses = SharedMemory::create(0x1000);
  fuses->data()[16] = 0xa5;
  // Region 23 is 0x1000 bytes long and backed by fuses, which the test keeps to check from outside
  // what the app wrote.
  Manifest manifest{{{23, 0x1000, nullptr, fuses}}};
  struct Seen {
    uint8_t first = 0, second = 0;
    void* missing = nullptr;
    void* too_big = nullptr;
    int bad_unmap = 0;
  } seen;
  AppId app = world.start_app(
      "app", uuid_of(1),
      [&] {
        // With MMAP_FLAG_IO_HANDLE the last argument is the region's number from the manifest, not
        // a handle.
        auto* a = static_cast<uint8_t*>(halden_mmap(
            nullptr, 0x1000, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, 23));
        auto* b = static_cast<uint8_t*>(
            halden_mmap(nullptr, 0x1000, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ, 23));
        if (IS_ERR(a) || IS_ERR(b)) return -1;
        seen.first = b[16];
        a[32] = 0x5a;
        seen.second = b[32];
        seen.missing = halden_mmap(nullptr, 0x1000, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ, 24);
        seen.too_big = halden_mmap(nullptr, 0x2000, MMAP_FLAG_IO_HANDLE | MMAP_FLAG_PROT_READ, 23);
        // One byte past the start of the mapping is not an address that halden_mmap gave.
        seen.bad_unmap = halden_munmap(a + 1, 1);
        return 0;
      },
      manifest);
  ASSERT_EQ(world.wait_exit(app), 0);
  EXPECT_EQ(seen.first, 0xa5);
  EXPECT_EQ(seen.second, 0x5a);
  EXPECT_EQ(fuses->data()[32], 0x5a);
  EXPECT_EQ(PTR_ERR(seen.missing), ERR_NOT_FOUND);
  EXPECT_EQ(PTR_ERR(seen.too_big), ERR_INVALID_ARGS);
  EXPECT_EQ(seen.bad_unmap, ERR_INVALID_ARGS);
  // Both mappings are still counted: the refused unmap removed neither, and the refused requests
  // added none.
  EXPECT_EQ(world.resources(app).region_mappings, 2u);
}

TEST(Time, SleepingAndReadingTheClockMoveVirtualTime) {
  World world;
  Client& c = world.client(uuid_of(1));
  int64_t t0 = -1, t1 = -1, t2 = -1, t3 = -1;
  c.run([&] {
    halden_gettime(&t0);
    halden_nanosleep(1500);
    halden_gettime(&t1);
  });
  // The step is added after a read, so the second pair reads 1500 and 1510 and leaves the clock at
  // 1520; advancing by 1000 gives 2520.
  world.set_gettime_step_ns(10);
  c.run([&] {
    halden_gettime(&t2);
    halden_gettime(&t3);
  });
  EXPECT_EQ(t0, 0);
  EXPECT_EQ(t1, 1500);
  EXPECT_EQ(t3 - t2, 10);
  world.advance_ns(1000);
  EXPECT_EQ(world.now_ns(), t3 + 10 + 1000);
}

TEST(Time, AWaitWithATimeOutEndsWhenTheClockPassesItsDeadlineOrEarlierOnAMessage) {
  World world;
  struct Seen {
    int timed_out = 0, served = 0;
    int64_t at_time_out = 0, at_message = 0;
  } seen;
  world.start_app("server", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    uevent ev{};
    seen.timed_out = halden_wait(chan, &ev, 30000);
    halden_gettime(&seen.at_time_out);
    // A new wait gets a new deadline, 30 s from its own start, so 60 s on the clock. The message
    // at 40 s ends it first.
    seen.served = halden_wait(chan, &ev, 30000);
    halden_gettime(&seen.at_message);
    return 0;
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  // While the test waits 40 s for a reply, the server's 30 s time-out fires, then the test's.
  EXPECT_EQ(c.receive(chan, 40000).status, ERR_TIMED_OUT);
  EXPECT_EQ(world.now_ns(), 40000LL * 1000000);
  EXPECT_EQ(c.send(chan, bytes_of("now")), 3);
  EXPECT_EQ(world.wait_exit(1), 0);
  EXPECT_EQ(seen.timed_out, ERR_TIMED_OUT);
  EXPECT_EQ(seen.at_time_out, 30000LL * 1000000);
  EXPECT_EQ(seen.served, 0);
  EXPECT_EQ(seen.at_message, 40000LL * 1000000);  // the message, not the second deadline, ended it
}

TEST(Dma, FinishingWhatWasNeverPreparedIsAnError) {
  World world;
  Client& c = world.client(uuid_of(1));
  uint8_t buf[64];
  dma_pmem range{};
  c.run([&] {
    // Nothing has been prepared at this point. The three calls after it are refused for a size of
    // 0, flags without a direction, and room for no ranges.
    EXPECT_EQ(finish_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE), ERR_NOT_FOUND);
    EXPECT_EQ(prepare_dma(buf, 0, DMA_FLAG_TO_DEVICE, &range, 1), ERR_INVALID_ARGS);
    EXPECT_EQ(prepare_dma(buf, sizeof buf, 0, &range, 1), ERR_INVALID_ARGS);
    EXPECT_EQ(prepare_dma(buf, sizeof buf, DMA_FLAG_TO_DEVICE | DMA_FLAG_MULTI_PMEM, &range, 0),
              ERR_INVALID_ARGS);
  });
}

TEST(Shutdown, EndsEveryAppAndReportsWhatItLeftBehind) {
  World world;
  AppId leaky = world.start_app("leaky", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    Read r = read_whole(chan, 1);
    halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, r.handles[0]);
    uevent ev{};
    halden_wait(chan, &ev, INFINITE_TIME);  // the hang-up, never acted on
    // An empty set is never signalled, so the app stays alive here until the shutdown cancels it,
    // which gives ERR_CANCELLED.
    return halden_wait(handle_set_create(), &ev, INFINITE_TIME);
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  SharedBuffer buf = c.make_memref(4096);
  c.send(chan, bytes_of("x"), std::span(&buf.handle, 1));
  c.close(chan);
  // Lets the server take the message and the hang-up first; a shutdown before that could find
  // other things left behind.
  ASSERT_TRUE(world.wait_idle());
  std::vector<Leak> leaks = world.shutdown();
  EXPECT_EQ(world.wait_exit(leaky, 0), ERR_CANCELLED);
  std::string all;
  for (const Leak& l : leaks) all += l.app + ": " + l.what + "\n";
  // The three are the mapping, the reference handle and the hung-up channel. The open port and the
  // empty handle set are not reported.
  EXPECT_EQ(leaks.size(), 3u) << all;
  EXPECT_NE(all.find("mapping of a 4096-byte memory reference never unmapped"), std::string::npos) << all;
  EXPECT_NE(all.find("memory-reference handle"), std::string::npos) << all;
  EXPECT_NE(all.find("the peer hung up"), std::string::npos) << all;
}

// A channel between two apps: the server never closes its end; the connecting app ends either
// before the shutdown (a hang-up the server could have acted on) or with it.
TEST(Shutdown, AHungUpChannelIsALeakOnlyIfItsAppOutlivedThePeer) {
  struct Case {
    const char* what;
    bool peer_ends_first;
    size_t leaks;
  } cases[] = {{"both ended by the shutdown", false, 0}, {"the peer ended before it", true, 1}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    World world;
    AppId server = world.start_app("server", uuid_of(1), [] {
      // The channel handle is dropped but the channel stays open, which is the possible leak.
      accept_one(kPort);
      uevent ev{};
      return halden_wait(handle_set_create(), &ev, INFINITE_TIME);
    });
    AppId peer = world.start_app("peer", uuid_of(2), [&t] {
      handle_t chan = halden_connect(kPort, IPC_CONNECT_WAIT_FOR_PORT);
      // The peer ends with its channel handle as exit status, a positive number, so the check
      // below also proves that it had connected.
      if (chan < 0 || t.peer_ends_first) return static_cast<int>(chan);
      uevent ev{};
      return halden_wait(handle_set_create(), &ev, INFINITE_TIME);
    });
    if (t.peer_ends_first) {
      EXPECT_GT(world.wait_exit(peer).value_or(-1), 0);
    }
    ASSERT_TRUE(world.wait_idle());
    std::vector<Leak> leaks = world.shutdown();
    EXPECT_EQ(world.wait_exit(server, 0), ERR_CANCELLED);
    std::string all;
    for (const Leak& l : leaks) all += l.app + ": " + l.what + "\n";
    EXPECT_EQ(leaks.size(), t.leaks) << all;
    if (t.leaks) {
      EXPECT_NE(all.find("server: channel"), std::string::npos) << all;
    }
  }
}

TEST(Shutdown, AnAppThatReleasesEverythingLeavesNoLeaks) {
  World world;
  world.start_app("tidy", uuid_of(1), [&] {
    handle_t chan = accept_one(kPort);
    Read r = read_whole(chan, 1);
    void* p = halden_mmap(nullptr, 4096, MMAP_FLAG_PROT_READ, r.handles[0]);
    halden_munmap(p, 4096);
    halden_close(r.handles[0]);
    uevent ev{};
    // Ends with the client's hang-up. Closing the channel after it is what keeps the hang-up from
    // counting as a leak.
    halden_wait(chan, &ev, INFINITE_TIME);
    return halden_close(chan);
  });
  Client& c = world.client(uuid_of(2));
  handle_t chan = c.connect(kPort);
  SharedBuffer buf = c.make_memref(4096);
  c.send(chan, bytes_of("x"), std::span(&buf.handle, 1));
  c.close(chan);
  EXPECT_EQ(world.wait_exit(1), 0);
  EXPECT_TRUE(world.shutdown().empty());
}

}  // namespace

namespace {

TEST(AppEnd, AnAppThatReturnsHangsUpOnItsPeersAndItsPortsClose) {
  World world;
  Client& c = world.client(uuid_of(2));
  AppId app = world.start_app("brief", uuid_of(1), [&] {
    accept_one(kPort);
    // Keeps the app from returning until the test waits for its exit, so the connect has its
    // handle before the hang-up.
    wait_for_test_to_block();
    return 7;
  });
  handle_t chan = c.connect(kPort);
  ASSERT_GT(chan, 0);
  EXPECT_EQ(world.wait_exit(app), 7);
  // A time-out of 0 asks for no waiting: once the exit status is known, the hang-up and the
  // closing of the port must have happened.
  EXPECT_TRUE(c.wait_hangup(chan, 0));
  EXPECT_FALSE(world.wait_port(kPort, 0));
  EXPECT_EQ(world.resources(app).ports, 1u);  // as it held them when it returned
  EXPECT_EQ(world.resources(app).channels, 1u);
}

}  // namespace
