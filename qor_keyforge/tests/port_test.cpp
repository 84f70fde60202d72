// The crypto port as its clients see it: message framing and the transport's failures, the slot
// commands and their channels, the region checks, the allow-list and channel limit, a channel
// without memory for its context, clean-up at hang-up, each start-up failure, and the "dev/ssmt"
// client's failures, resets and reconnections.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>

#include "keyforge_fixture.h"

// The test's calloc (the link wraps the app's calls): the next `calloc_failures` calls fail. The
// channel context of keyforge_srv_on_connect is the app's only calloc.
std::atomic<int> calloc_failures{0};

extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void* __wrap_calloc(size_t count, size_t size) {
  int left = calloc_failures.load();
  while (left > 0 && !calloc_failures.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0 ? nullptr : __real_calloc(count, size);
}

namespace qkf_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

constexpr uint64_t kPhysBase = 0x10000000;  // a carve-out for command 10

using PortFrame = KeyforgeTest;

TEST_F(PortFrame, MessagesOutsideFourTo544BytesCloseTheChannel) {
  // The nearest lengths outside the range, one below 4 and one above 544.
  for (size_t size : {3u, 545u}) {
    SCOPED_TRACE(size);
    // The send itself succeeds with the full size; the refusal shows only afterwards, as a
    // hang-up.
    EXPECT_EQ(client_->send_unchecked(chan_, Bytes(size, 0)), ssize_t(size));
    EXPECT_TRUE(client_->wait_hangup(chan_));
    client_->close(chan_);
    // A closed channel cannot be used again, so each size, and the hash after the loop, gets a new
    // one.
    chan_ = client_->connect(KEYFORGE_QOR_PORT);
    ASSERT_GT(chan_, 0);
  }
  // 544 bytes are served: a hash of the 532 data bytes that fill the message.
  Bytes data = pattern_bytes(532);
  // The command word and the two words after it take 12 bytes, and 12 + 532 = 544.
  Bytes digest = payload_of(Req(KEYFORGE_CMD_HASH).words({1, 532}).bytes(data));
  EXPECT_EQ(digest, oracle({"sha 1 " + arg(data)})[0]);
}

TEST_F(PortFrame, UnknownCommandsAreAnsweredMinus8) {
  for (uint32_t cmd : {0u, 3u, 7u, 14u, 0x80000001u}) {
    Reply r = call(Req(cmd));
    // The reply repeats the command even when it is unknown, so a client can match the two; the
    // channel stays open for the next command in the loop.
    EXPECT_EQ(r.cmd, cmd | KEYFORGE_RSP_BIT);
    EXPECT_EQ(r.status, ERR_INVALID_ARGS);
    EXPECT_TRUE(r.payload.empty());
  }
}

TEST_F(PortFrame, SlotsAreHandedOutFirstFreeFirst) {
  std::array<Slot, 4> slots;
  for (uint32_t i = 0; i < 4; ++i) {
    slots[i] = map_slot(pattern_bytes(64, uint8_t(i)), 4096);
    // A successful map answers with the slot number as its status. Numbers run from 1 to 4, which
    // leaves 0 free to mean every slot in an unmap.
    EXPECT_EQ(slots[i].number, i + 1);
  }
  SharedBuffer extra = client_->make_memref(4096);
  // With four slots taken a further map is answered with ERR_BUSY and the channel stays open,
  // unlike a map that fails in the making, which closes it.
  EXPECT_EQ(call(Req(KEYFORGE_CMD_SHM_MAP).words({4096, 3}), std::span(&extra.handle, 1)).status, ERR_BUSY);
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(2)), 0);
  // Slot 2 is the only free one now, so the status 2 is its number and not an error; errors are
  // negative.
  EXPECT_EQ(call(Req(KEYFORGE_CMD_SHM_MAP).words({4096, 3}), std::span(&extra.handle, 1)).status, 2);
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(0)), 0);
  // The count comes from the app's resources and not from its replies, so it shows that the
  // mappings themselves are gone and not just the slot entries.
  EXPECT_EQ(world_.resources(app_).memref_mappings, 0u);
  EXPECT_EQ(map_slot(Bytes(16)).number, 1u);
}

// Slot 1 is free and slot 2 mapped for every row.
TEST_F(PortFrame, SlotCommandRefusals) {
  map_slot(Bytes(16));
  map_slot(Bytes(16));
  ASSERT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(1)), 0);
  SharedBuffer ref = client_->make_memref(4096);
  struct Row {
    const char* name;
    Bytes request;
    int32_t status;
  };
  const Row rows[] = {
      {"map of 8 bytes", Req(KEYFORGE_CMD_SHM_MAP).u32(4096), ERR_INVALID_ARGS},
      {"unmap of slot 5", Req(KEYFORGE_CMD_SHM_UNMAP).u32(5), ERR_NOT_VALID},
      {"unmap of the free slot 1", Req(KEYFORGE_CMD_SHM_UNMAP).u32(1), ERR_INVALID_ARGS},
      {"unmap of the free slot 3", Req(KEYFORGE_CMD_SHM_UNMAP).u32(3), ERR_INVALID_ARGS},
      {"unmap of 12 bytes", Req(KEYFORGE_CMD_SHM_UNMAP).words({2, 0}), ERR_INVALID_ARGS},
  };
  for (const Row& row : rows)
    EXPECT_EQ(call(row.request, std::span(&ref.handle, 1)).status, row.status) << row.name;
  EXPECT_EQ(world_.resources(app_).memref_mappings, 1u) << "slot 2 stays mapped";
  EXPECT_EQ(map_slot(Bytes(16)).number, 1u) << "slot 1 is the free one";
  // Slot 0 frees every slot, and answers 0 with none mapped as well.
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(0)), 0);
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(0)), 0);
}

// A map that cannot be made gets no reply: the channel closes.
TEST_F(PortFrame, FailedMapsCloseTheChannel) {
  // The reference is read-only and 4096 bytes long; the rows below exceed one of these limits or
  // break one other condition at a time.
  SharedBuffer ref = client_->make_memref(4096, MMAP_FLAG_PROT_READ);
  struct Row {
    const char* name;
    uint32_t size, prot;
    bool with_handle;
  };
  const Row rows[] = {
      {"no handle", 4096, MMAP_FLAG_PROT_READ, false},
      {"more than the reference", 8192, MMAP_FLAG_PROT_READ, true},
      {"more rights than the reference", 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE, true},
      {"a flag that is no protection", 4096, MMAP_FLAG_PROT_READ | MMAP_FLAG_IO_HANDLE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    std::span<const handle_t> handles =
        row.with_handle ? std::span(&ref.handle, 1) : std::span<const handle_t>();
    // 12 is the length of the message: command, size and protection. The send succeeds in every
    // row, and the failure appears as the hang-up that follows.
    EXPECT_EQ(client_->send(chan_, Req(KEYFORGE_CMD_SHM_MAP).words({row.size, row.prot}).get(), handles), 12);
    EXPECT_TRUE(client_->wait_hangup(chan_));
    EXPECT_TRUE(logged("keyforge-srv", "Failed to mmap request\n")) << world_.logs();
    client_->close(chan_);
    chan_ = client_->connect(KEYFORGE_QOR_PORT);
  }
  // Three of the rows passed a handle to the app. None may stay behind when the map fails, or each
  // failed request would cost the app a reference.
  EXPECT_EQ(world_.resources(app_).memrefs, 0u);
}

// keyforge_srv_get_shm through command 40, whose source check logs its own line: a region passes
// when its offset is a multiple of 4 and it lies inside the slot's mapping.
TEST_F(PortFrame, RegionChecks) {
  Slot src = map_slot(Bytes(16), 4096);
  Slot dst = map_slot(Bytes(16), 8192);
  // The rows name slot 1 as a literal, so the source must have landed there.
  ASSERT_EQ(src.number, 1u);
  struct Row {
    uint32_t slot, offset, count;
    bool passes;
  };
  // Around the 4096-byte mapping: 4 + 4092 = 4096 ends exactly at its end and passes, 4 + 4093 =
  // 4097 is one byte too far. An empty region may start at the end (4096) but not beyond it
  // (4100). Offset 2 is not a multiple of 4. Slots 0 and 5 are out of range, and slot 3 is in
  // range but not mapped.
  const Row rows[] = {{1, 0, 4096, true}, {1, 4, 4092, true}, {1, 4, 4093, false},
                      {1, 2, 16, false},  {1, 4096, 0, true}, {1, 4100, 0, false},
                      {0, 0, 16, false},  {5, 0, 16, false},  {3, 0, 16, false}};
  for (const Row& r : rows) {
    world_.clear_logs();
    Bytes request =
        Req(KEYFORGE_CMD_RSAES_OAEP_ENCRYPT).words({4096, r.slot, r.offset, r.count, dst.number, 0});
    request.resize(544);
    // A request whose source passes gets further and ends in ERR_NOT_IMPLEMENTED, so the status
    // tells the two outcomes apart without any encryption taking place.
    EXPECT_EQ(status_of(request), r.passes ? ERR_NOT_IMPLEMENTED : ERR_INVALID_ARGS)
        << "slot " << r.slot << " offset " << r.offset << " count " << r.count;
    // ERR_INVALID_ARGS alone could come from another check; the log line ties the refusal to the
    // source region, and its absence shows that the source was accepted.
    EXPECT_EQ(logged("keyforge-srv", "Fail to get source address\n"), !r.passes);
  }
}

TEST_F(PortFrame, HandlesWithOtherCommandsAreClosed) {
  SharedBuffer ref = client_->make_memref(4096);
  // Zero data bytes are a valid request: the hash of the empty message is still 32 bytes long.
  Reply r = call(Req(KEYFORGE_CMD_HASH).words({1, 0}), std::span(&ref.handle, 1));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.payload.size(), 32u);
  ASSERT_TRUE(world_.wait_idle());  // the handle is closed once the reply is out
  EXPECT_EQ(world_.resources(app_).memrefs, 0u);
}

TEST_F(PortFrame, ThreeAllowedClientsAtMostThreeChannels) {
  Client& second = world_.client(Domain::security_core, kQorKeyforgeClient2Uuid);
  Client& third = world_.client(Domain::security_core, kQorKeyforgeClient3Uuid);
  handle_t c2 = second.connect(KEYFORGE_QOR_PORT), c3 = third.connect(KEYFORGE_QOR_PORT);
  ASSERT_GT(c2, 0);
  ASSERT_GT(c3, 0);
  EXPECT_FALSE(second.wait_hangup(c2, 10));
  handle_t fourth = third.connect(KEYFORGE_QOR_PORT);
  EXPECT_TRUE(fourth < 0 || third.wait_hangup(fourth));
  EXPECT_TRUE(logged("hipc", "too many channels for port com.orvik.qor.keyforge.qor\n")) << world_.logs();

  second.close(c2);
  Client& stranger = world_.client(Domain::security_core, kStrangerUuid);
  handle_t refused = stranger.connect(KEYFORGE_QOR_PORT);
  EXPECT_TRUE(refused < 0 || stranger.wait_hangup(refused));
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.qor.keyforge.qor\n")) << world_.logs();
  EXPECT_EQ(le32(third.call(c3, Req(KEYFORGE_CMD_HASH).words({1, 0}).get()).bytes, 4), 0u)
      << "the third channel is served";
}

TEST_F(PortFrame, HangUpUnmapsEverySlot) {
  for (int i = 0; i < 3; ++i) map_slot(Bytes(16), 4096);
  EXPECT_EQ(world_.resources(app_).memref_mappings, 3u);
  client_->close(chan_);
  // The app unmaps when it handles the hang-up, which can be after close() has returned; the count
  // is read only once it has finished.
  ASSERT_TRUE(world_.wait_idle());
  EXPECT_EQ(world_.resources(app_).memref_mappings, 0u);
  chan_ = client_->connect(KEYFORGE_QOR_PORT);
  EXPECT_EQ(map_slot(Bytes(16)).number, 1u);  // a new channel starts with four free slots
}

// A failed unmap is logged and the slot is cleared all the same.
TEST_F(PortFrame, FailedUnmapsAreLoggedAndTheSlotsCleared) {
  map_slot(Bytes(16));
  map_slot(Bytes(16));
  // One injected fault fails one munmap call, which is why a second is injected for the next
  // unmap.
  world_.inject(Fault(Call::munmap).app(app_).status(ERR_IO));
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(1)), 0);
  EXPECT_TRUE(logged("keyforge-srv", "munmap() failed: -20\n")) << world_.logs();
  world_.inject(Fault(Call::munmap).app(app_).status(ERR_IO));
  EXPECT_EQ(status_of(Req(KEYFORGE_CMD_SHM_UNMAP).u32(0)), 0);
  // The index in this line counts from 0, so shm[1] is slot 2. Slot 1 was cleared by the unmap
  // before, failed though it was, so slot 2 is the only one left to unmap here.
  EXPECT_TRUE(logged("keyforge-srv", "munmap(shm[1]) failed: -20\n")) << world_.logs();
  // Getting 1 and 2 again shows that both slots count as free after their failed unmaps.
  EXPECT_EQ(map_slot(Bytes(16)).number, 1u);
  EXPECT_EQ(map_slot(Bytes(16)).number, 2u);
  // The two mappings whose unmap failed stay with the app: they are the only leaks.
  client_->close(chan_);
  chan_ = INVALID_IPC_HANDLE;
  std::vector<halden::testing::Leak> leaks = shutdown_taking_leaks();
  // Four mappings were made in all. The hang-up releases the two in the slots mapped last, and the
  // first two, no longer in any slot, remain.
  EXPECT_EQ(leaks.size(), 2u);
  for (const halden::testing::Leak& l : leaks) EXPECT_NE(l.what.find("mapping"), std::string::npos) << l.what;
}

// Slots belong to their channel: another channel's slot 1 is free for this one, and its regions
// are not this channel's.
TEST_F(PortFrame, SlotsArePerChannel) {
  Slot mine = map_slot(pattern_bytes(64), 64);
  ASSERT_EQ(mine.number, 1u);
  Client& second = world_.client(Domain::security_core, kQorKeyforgeClient2Uuid);
  handle_t other = second.connect(KEYFORGE_QOR_PORT);
  ASSERT_GT(other, 0);
  auto status_on_other = [&](const Bytes& request) {
    return int32_t(le32(second.call(other, request).bytes, 4));
  };
  const Bytes hash_slot_1 = Req(KEYFORGE_CMD_HASH_SHM).words({1, 1, 1, 0, 64, 0, 0});
  EXPECT_EQ(status_on_other(Req(KEYFORGE_CMD_SHM_UNMAP).u32(1)), ERR_INVALID_ARGS);
  EXPECT_EQ(status_on_other(hash_slot_1), ERR_INVALID_ARGS);
  EXPECT_EQ(status_of(hash_slot_1), 0);
  EXPECT_EQ(world_.resources(app_).memref_mappings, 1u);
}

// A failed receive, release or send gets no reply and closes the channel; a handle that came with
// the message is closed, keyforge_req_buf is left zero, and the app serves the next channel. A
// served request leaves the buffer zero too.
TEST_F(PortFrame, TransportFailuresCloseTheChannel) {
  struct Row {
    const char* name;
    std::optional<Call> failing;
  };
  const Row rows[] = {
      {"served", std::nullopt},   {"get_msg", Call::get_msg},   {"read_msg", Call::read_msg},
      {"release", Call::put_msg}, {"send_msg", Call::send_msg},
  };
  // An HMAC request: its key must not stay in the request buffer.
  const Bytes request =
      Req(KEYFORGE_CMD_HMAC).words({1, 32, 1, 4}).bytes(pattern_bytes(32, 40)).bytes(Bytes(4, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedBuffer ref = client_->make_memref(4096);
    int id =
        row.failing ? world_.inject(Fault(*row.failing).port(KEYFORGE_QOR_PORT).app(app_).status(ERR_IO)) : 0;
    ASSERT_EQ(client_->send(chan_, request, std::span(&ref.handle, 1)), ssize_t(request.size()));
    if (row.failing) {
      EXPECT_EQ(client_->receive(chan_).status, ERR_CHANNEL_CLOSED) << "a hang-up, no reply";
      EXPECT_EQ(world_.hits(id), 1u);
    } else {
      EXPECT_EQ(client_->receive(chan_).status, 0);
    }
    ASSERT_TRUE(world_.wait_idle());
    EXPECT_EQ(world_.resources(app_).memrefs, 0u) << "the received handle is closed";
    EXPECT_EQ(Bytes(keyforge_req_buf, keyforge_req_buf + KEYFORGE_MAX_MSG_SIZE),
              Bytes(KEYFORGE_MAX_MSG_SIZE, 0));
    client_->close(ref.handle);
    if (row.failing) {
      client_->close(chan_);
      chan_ = client_->connect(KEYFORGE_QOR_PORT);
      ASSERT_GT(chan_, 0);
    }
    EXPECT_EQ(call(Req(KEYFORGE_CMD_HASH).words({1, 0})).payload.size(), 32u) << "the app goes on serving";
  }
}

// A channel whose context cannot be allocated is refused: on_connect answers -5.
TEST_F(PortFrame, AChannelWithoutMemoryForItsContextIsRefused) {
  Client& second = world_.client(Domain::security_core, kQorKeyforgeClient2Uuid);
  ASSERT_TRUE(world_.wait_idle());
  calloc_failures = 1;
  handle_t refused = second.connect(KEYFORGE_QOR_PORT);
  EXPECT_TRUE(refused < 0 || second.wait_hangup(refused));
  EXPECT_EQ(calloc_failures, 0) << "the context's allocation was tried";
  calloc_failures = 1;
  void* ctx = nullptr;
  EXPECT_EQ(keyforge_srv_on_connect(nullptr, INVALID_IPC_HANDLE, &kQorKeyforgeClient2Uuid, &ctx),
            ERR_NO_MEMORY);
  EXPECT_EQ(ctx, nullptr);
  calloc_failures = 0;
  handle_t served = second.connect(KEYFORGE_QOR_PORT);
  ASSERT_GT(served, 0);
  EXPECT_EQ(le32(second.call(served, Req(KEYFORGE_CMD_HASH).words({1, 0}).get()).bytes, 4), 0u);
}

// Sets up the device model and the world but starts neither the app nor the service: each test
// chooses when they start and which fault is waiting. The world is declared last and so destroyed
// first, before the models its manifests point to.
class Startup : public hw::testing::HwTest {
 public:
  void TearDown() override {
    // The world goes down first, while the device models that its apps use still exist.
    world_.shutdown();
    hw::testing::HwTest::TearDown();
  }
  // Built anew for each start, but with pointers to the same models, so apps started one after
  // another in a test meet the same device.
  Manifest manifest() {
    Manifest m;
    m.regions.push_back(IoRegion{kSssSfrRegion, kSssSfrSize, &hw_.sfr, nullptr});
    m.regions.push_back(IoRegion{kSssMbRegion, kSssMbSize, &hw_.mailbox, nullptr});
    kdn_.add_kdn_regions(m);
    return m;
  }
  hw::qor_sss::QorSssHardware hw_;
  kdn_test::KdnRegions kdn_;
  services::SsmtService ssmt_;
  World world_;
};

TEST_F(Startup, EachFailedStepEndsTheAppWithItsLine) {
  struct Row {
    const char* name;
    Fault fault;
    int status;
    const char* log;
    bool once_serving = false;  // the fault is aimed at the running app
    bool no_line_feed = false;  // the line ends without one
  };
  const Row rows[] = {
      {"SFR block", Fault(Call::mmap).region(kSssSfrRegion).status(ERR_NO_MEMORY), ERR_GENERIC,
       "failed (-1) to init sss device\n"},
      {"mailbox block", Fault(Call::mmap).region(kSssMbRegion).status(ERR_NO_MEMORY), ERR_GENERIC,
       "failed (-1) to init sss device\n"},
      {"interrupt", Fault(Call::uirq_open).interrupt(kSssMbIrqName).status(ERR_NOT_FOUND), ERR_NOT_FOUND,
       "failed (-2) to init sss device\n"},
      {"handle set", Fault(Call::handle_set_create).status(ERR_NO_MEMORY), ERR_GENERIC,
       "Failed (-5) to create handle set", false, true},
      {"dev/ssmt", Fault(Call::connect).port(services::kSsmtPort).status(ERR_NOT_ALLOWED), ERR_NOT_ALLOWED,
       "failed (-17) to create crypto service\n"},
      {"crypto port", Fault(Call::port_create).port(KEYFORGE_QOR_PORT).status(ERR_ALREADY_EXISTS),
       ERR_ALREADY_EXISTS, "failed (-14) to create crypto service\n"},
      {"KDN service", Fault(Call::mmap).region(kKdnKeyPageRegion).status(ERR_NO_MEMORY), ERR_GENERIC,
       "failed (-1) to create KDN service\n"},
      {"KDN port", Fault(Call::port_create).port(kKdnPortName).status(ERR_ALREADY_EXISTS), ERR_ALREADY_EXISTS,
       "failed (-14) to create KDN service\n"},
      {"event loop", Fault(Call::wait).status(ERR_IO), ERR_IO, nullptr, true},
  };
  ssmt_.start(world_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    world_.clear_faults();
    if (!row.once_serving) world_.inject(row.fault);
    AppId app = world_.start_app(Domain::security_core, "qor_keyforge", kQorKeyforgeUuid, qor_keyforge_main,
                                 manifest());
    if (row.once_serving) {
      ASSERT_TRUE(world_.wait_port(Domain::security_core, KEYFORGE_QOR_PORT));
      ASSERT_TRUE(world_.wait_idle());
      world_.inject(Fault(row.fault).app(app));
    }
    EXPECT_EQ(world_.wait_exit(app), row.status);
    const std::string logs = world_.logs();
    if (row.log) {
      EXPECT_TRUE(testsupport::has_log_line(logs, "keyforge", row.log)) << logs;
      if (row.no_line_feed) {
        EXPECT_EQ(logs.find(std::string(row.log) + "\n"), std::string::npos) << logs;
      }
    } else {
      EXPECT_FALSE(testsupport::has_log_line(logs, "keyforge", "")) << logs;
    }
  }
}

// Start-up ends with both ports served: the crypto port and the key-derivation node's.
TEST_F(Startup, ServesBothPorts) {
  ssmt_.start(world_);
  AppId app = world_.start_app(Domain::security_core, "qor_keyforge", kQorKeyforgeUuid, qor_keyforge_main,
                               manifest());
  EXPECT_TRUE(world_.wait_port(Domain::security_core, KEYFORGE_QOR_PORT));
  EXPECT_TRUE(world_.wait_port(Domain::security_core, kKdnPortName));
  // A short wait for an exit that must not come: the app is still running with both ports up.
  EXPECT_FALSE(world_.wait_exit(app, 10).has_value());
}

// Start-up waits for "dev/ssmt" to exist.
TEST_F(Startup, WaitsForDevSsmt) {
  AppId app = world_.start_app(Domain::security_core, "qor_keyforge", kQorKeyforgeUuid, qor_keyforge_main,
                               manifest());
  // This wait is meant to run out: without the service the port does not appear, and the app has
  // not ended either, since the same instance goes on once the service starts.
  EXPECT_FALSE(world_.wait_port(Domain::security_core, KEYFORGE_QOR_PORT, 100));
  ssmt_.start(world_);
  EXPECT_TRUE(world_.wait_port(Domain::security_core, KEYFORGE_QOR_PORT));
  EXPECT_FALSE(world_.wait_exit(app, 10).has_value());
}

// Adds 4096 bytes of registered physical memory to the fixture, so that command 10 can read them
// by address and its security-domain word leads to the service.
class DevSsmt : public KeyforgeTest {
 public:
  void SetUp() override {
    KeyforgeTest::SetUp();
    ASSERT_TRUE(hw::phys_register(kPhysBase, memory_.data(), memory_.size()));
  }
  // Command 10 over the carve-out with a security-domain word.
  Reply hash_phys(uint32_t domain, uint32_t alg = 1, uint32_t count = 256) {
    return call(Req(KEYFORGE_CMD_HASH_PHYS).words({uint32_t(kPhysBase), 0, alg, count, domain}));
  }
  Bytes memory_ = pattern_bytes(4096, 3);
};

TEST_F(DevSsmt, DomainZeroSkipsTheService) {
  const Bytes expected = oracle({"sha 1 " + arg(Bytes(memory_.begin(), memory_.begin() + 256))})[0];
  Reply r = hash_phys(0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.payload, expected);
  EXPECT_EQ(ssmt_.requests(), 0u);
  // Only domain 4 is given a refusal; domain 3 keeps the service's default answer, which allows
  // the hash.
  ssmt_.set_status(4, ERR_NOT_ALLOWED);
  EXPECT_EQ(hash_phys(3).payload, expected);
  EXPECT_EQ(hash_phys(4).status, ERR_NOT_ALLOWED);
  // The list holds just the two later calls in their order, which confirms again that the call
  // with domain 0 did not reach the service.
  EXPECT_EQ(ssmt_.domains(), (std::vector<uint32_t>{3, 4}));
  EXPECT_FALSE(logged("ssmt-ipc-client", ""));  // a refusal is the service's answer, not a failure
}

// The service is asked once the range passed its checks, and before the algorithm is looked at:
// its refusal decides over an unknown algorithm.
TEST_F(DevSsmt, AskedBetweenTheRangeChecksAndTheAlgorithm) {
  ssmt_.set_status(4, ERR_NOT_ALLOWED);
  struct Row {
    const char* name;
    uint32_t domain, alg, count;
    int32_t status;
    uint32_t asked;
  };
  // The count of 8 fails the range checks, so the service is not asked. Algorithm 4 is unknown in
  // both other rows: the refusing service turns the status into ERR_NOT_ALLOWED, and only the
  // allowed domain lets it come out as ERR_NOT_SUPPORTED.
  const Row rows[] = {
      {"a count of 8", 3, 1, 8, ERR_INVALID_ARGS, 0},
      {"algorithm 4 in a refused domain", 4, 4, 256, ERR_NOT_ALLOWED, 1},
      {"algorithm 4 in an allowed domain", 3, 4, 256, ERR_NOT_SUPPORTED, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The service's counter runs on through the rows, so each row compares the difference.
    const size_t before = ssmt_.requests();
    EXPECT_EQ(hash_phys(row.domain, row.alg, row.count).status, row.status);
    EXPECT_EQ(ssmt_.requests() - before, row.asked);
  }
}

TEST_F(DevSsmt, FailedExchangesResetTheSession) {
  struct Row {
    const char* name;
    // A function and not a ready fault, because each must be armed just before its row's exchange;
    // armed together, the first exchange could meet any of them. The lambdas capture nothing and
    // take the fixture as argument, as a plain function pointer requires.
    void (*fault)(DevSsmt&);
    int32_t status;
    const char* log;
  };
  const Row rows[] = {
      {"hang-up", [](DevSsmt& t) { t.ssmt_.faults.push(services::ReplyFault::hang_up()); }, ERR_NO_MSG,
       "Failed (-4) read reply\n"},
      {"long reply", [](DevSsmt& t) { t.ssmt_.faults.push(services::ReplyFault::resize(4)); }, ERR_BAD_LEN,
       "Failed (-32) read reply\n"},
      {"failed send",
       [](DevSsmt& t) {
         // Narrowed to the app's sends on the service's port, so that neither the test client's
         // request nor the app's reply to it can use up the fault.
         t.world_.inject(Fault(Call::send_msg).port(services::kSsmtPort).app(t.app_).status(ERR_IO));
       },
       ERR_IO, "Failed (-20) send request\n"},
  };
  // The service counts a connection once it has accepted it: an answered exchange shows that.
  EXPECT_EQ(hash_phys(1).status, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    const uint32_t connections = ssmt_.connections();
    row.fault(*this);
    // The failed exchange is not repeated within the same request: the client gets the error, and
    // only the session is renewed.
    EXPECT_EQ(hash_phys(1).status, row.status);
    EXPECT_TRUE(logged("ssmt-ipc-client", row.log)) << world_.logs();
    EXPECT_TRUE(logged("ssmt-ipc-client", "reset ssmt session\n"));
    // The next exchange goes over the new channel, which the service has accepted once it answers.
    EXPECT_EQ(hash_phys(1).status, 0);
    // Exactly one more connection: the reset made it, and the exchange that followed used it
    // instead of opening another.
    EXPECT_EQ(ssmt_.connections(), connections + 1);
  }
}

// When the reconnection fails, the next exchange fails at its send and connects again.
TEST_F(DevSsmt, AFailedReconnectionIsRetriedByTheNextExchange) {
  ssmt_.faults.push(services::ReplyFault::hang_up());
  // The app connected once during start-up, so the next connect it makes to this port, the one
  // that fails, is the reconnection.
  world_.inject(Fault(Call::connect).port(services::kSsmtPort).app(app_).status(ERR_NOT_FOUND));
  EXPECT_LT(hash_phys(1).status, 0);
  EXPECT_TRUE(logged("ssmt-ipc-client", "Failed (-2) to reconnect\n")) << world_.logs();
  // Without clearing, the lines of the first exchange would still be among those searched below.
  world_.clear_logs();
  EXPECT_LT(hash_phys(1).status, 0);
  EXPECT_TRUE(logged("ssmt-ipc-client", "Failed (-2) send request\n")) << world_.logs();
  // The injected connect failure was used up by the first reconnection, so the one made after the
  // failed send succeeded and this third exchange finds a working channel.
  EXPECT_EQ(hash_phys(1).status, 0);
}

}  // namespace
}  // namespace qkf_test
