// Region sets through "dev/slc" (allocation with roll-back, release, update, the client's channel
// reset after a failed exchange) and the bit operations of ssmt_set_prot on a master-security block.

#include "mbox/regions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "halden/testing.h"
#include "hw/mmio.h"
#include "hw/testing.h"
#include "services/slc.h"
#include "testsupport/log_lines.h"

namespace bktest {
namespace {

using halden::testing::Call;
using halden::testing::Domain;
using halden::testing::Fault;
using Words = std::vector<uint32_t>;
using Request = services::SlcService::Request;

// Runs the region functions against a simulated service. The fixture plays the part of the app's
// start-up by opening the global `slc_chan` itself, under the client's identity, so calls that use
// the channel have to go through as_boardkeeper().
class SlcTest : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    start_service(slc_, world_);
    client_ = &world_.client(Domain::security_core, halden::testing::uuid_of(0xB4));
    slc_chan = client_->connect(SLC_PORT);
    ASSERT_GT(slc_chan, 0);
  }
  void TearDown() override {
    world_.shutdown();
    // The channel is a global and outlives the fixture; clearing it keeps a handle of this world
    // from reaching the next test.
    slc_chan = INVALID_IPC_HANDLE;
    hw::testing::HwTest::TearDown();
  }
  template <class F>
  auto as_boardkeeper(F&& f) {
    return client_->run(std::forward<F>(f));
  }
  // A log line of `tag` whose text begins with `text`.
  bool logged(const char* tag, const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), tag, text);
  }

  halden::testing::World world_;
  services::SlcService slc_;
  halden::testing::Client* client_ = nullptr;
};

TEST_F(SlcTest, RequestsCarryTheirWordsInOrder) {
  // The base needs more than 32 bits, so it shows the split: low word 0x23456000, high word 1.
  fw_region rows[] = {{0x123456000ull, 0x2000, 34, 0}};
  ASSERT_EQ(as_boardkeeper([&] { return alloc_memory_protection(rows, 1); }), 0);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(as_boardkeeper([&] { return update_memory_protection(rows[0].id, 12); }), 0);
  as_boardkeeper([&] { release_memory_protection(rows[0].id); });
  std::vector<Request> got = slc_.log();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Request{1, 0x23456000, 0x1, 0x2000, 0, 34, 0}));
  EXPECT_EQ(got[1], (Request{2, 1, 12, 0, 0, 0, 0}));
  EXPECT_EQ(got[2], (Request{3, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(slc_.live().empty());
}

TEST_F(SlcTest, UnalignedSecondRowRollsTheFirstBack) {
  // The second base has 0x800 left over below the 4096 boundary. It is refused before a request is
  // sent, so the log holds only the first row's allocation and its release.
  fw_region rows[] = {{0x80000000, 0x10000, 1, 0}, {0x80010800, 0x1000, 34, 0}};
  EXPECT_EQ(as_boardkeeper([&] { return alloc_memory_protection(rows, 2); }), ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("fwmgr", "Unaligned region parameters\n")) << world_.logs();
  EXPECT_EQ(rows[0].id, 0u);
  EXPECT_EQ(rows[1].id, 0u);
  std::vector<Request> got = slc_.log();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][0], SLC_CMD_ALLOC);
  EXPECT_EQ(got[1], (Request{3, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(slc_.live().empty());
}

TEST_F(SlcTest, UnalignedSizeIsRefusedToo) {
  // 0x1001 is one byte over a page. As the first row fails, there is nothing to roll back and the
  // service sees no request at all.
  fw_region rows[] = {{0x80000000, 0x1001, 1, 0}};
  EXPECT_EQ(as_boardkeeper([&] { return alloc_memory_protection(rows, 1); }), ERR_INVALID_ARGS);
  EXPECT_TRUE(slc_.log().empty());
}

// A skipped row keeps id 0, which is also what makes the roll-back pass over it.
TEST_F(SlcTest, RowOfSizeZeroIsNeitherAllocatedNorReleased) {
  fw_region rows[] = {{0x80000000, 0, 34, 0}, {0x80010000, 0x1000, 1, 0}};
  ASSERT_EQ(as_boardkeeper([&] { return alloc_memory_protection(rows, 2); }), 0);
  EXPECT_EQ(rows[0].id, 0u);
  EXPECT_EQ(rows[1].id, 1u);
  EXPECT_EQ(slc_.log().size(), 1u);

  fw_region failing[] = {{0x80020000, 0x1000, 1, 0}, {0x80030000, 0, 34, 0}, {0x80040000, 0x1000, 1, 0}};
  // Calls are counted from the start of the test: the first set made call 1, the failing set's
  // first row is call 2, its empty row makes none, and its last row is call 3.
  slc_.fail_call(3, ERR_NO_MEMORY);
  EXPECT_EQ(as_boardkeeper([&] { return alloc_memory_protection(failing, 3); }), ERR_NO_MEMORY);
  EXPECT_TRUE(logged("fwmgr", "Failed (-5) to allocate region\n")) << world_.logs();
  std::vector<Request> got = slc_.log();
  ASSERT_EQ(got.size(), 4u);
  // Id 1 belongs to the first set and id 2 to the failing set's first row, so the release must
  // name 2.
  EXPECT_EQ(got[3], (Request{3, 2, 0, 0, 0, 0, 0})) << "only the row allocated is released";
  EXPECT_EQ(slc_.live().size(), 1u) << "the first set is untouched";
}

// An id of 0 names no region (it would read as "not allocated" and never be released): the
// allocation failed, and the rows allocated before it go back.
TEST_F(SlcTest, RegionIdZeroIsAFailure) {
  fw_region rows[] = {{0x80000000, 0x1000, 1, 0}, {0x80010000, 0x1000, 34, 0}};
  slc_.fail_call(2, 0);  // the second allocation is answered with the id 0
  EXPECT_EQ(as_boardkeeper([&] { return alloc_memory_protection(rows, 2); }), ERR_GENERIC);
  EXPECT_TRUE(logged("fwmgr", "Failed (0) to allocate region\n")) << world_.logs();
  EXPECT_EQ(rows[0].id, 0u);
  EXPECT_EQ(rows[1].id, 0u);
  std::vector<Request> got = slc_.log();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], (Request{3, 1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(slc_.live().empty());
}

struct ReplyLengthRow {
  const char* name;
  long delta;
};

class SlcReplyLength : public SlcTest, public ::testing::WithParamInterface<ReplyLengthRow> {};

// A reply of the wrong length fails the exchange even though the service answered. The caller gets
// the length error, and the channel is replaced before the call returns.
TEST_P(SlcReplyLength, ResetsAndReopensTheChannel) {
  handle_t before = slc_chan;
  slc_.faults.push(services::ReplyFault::resize(GetParam().delta));
  EXPECT_EQ(as_boardkeeper([&] { return update_memory_protection(7, 2); }), ERR_BAD_LEN);
  EXPECT_TRUE(logged("slc-ipc-client", "Failed (-32) read reply\n")) << world_.logs();
  EXPECT_TRUE(logged("slc-ipc-client", "reset slc session\n"));
  EXPECT_GT(slc_chan, 0);
  EXPECT_NE(slc_chan, before);
  // A count of 1 shows that the replacement did not leave the old handle open beside the new one.
  EXPECT_EQ(world_.resources(client_->id()).channels, 1u) << "the old channel is closed";
  // Region 7 was never allocated, so the service's own "not found" proves that a full reply came
  // back over the new channel.
  EXPECT_EQ(as_boardkeeper([&] { return update_memory_protection(7, 2); }), ERR_NOT_FOUND)
      << "the new channel serves";
}

// A proper reply is 8 bytes, so these deltas make it one word short and one word long.
const ReplyLengthRow kReplyLengthRows[] = {{"FourBytes", -4}, {"TwelveBytes", 4}};

INSTANTIATE_TEST_SUITE_P(Lengths, SlcReplyLength, ::testing::ValuesIn(kReplyLengthRows),
                         [](const auto& p) { return std::string(p.param.name); });

// Both the send and the reconnect that follows it fail. The caller must see the send's error, -20,
// and not the -2 of the reconnect, which is only logged.
TEST_F(SlcTest, SendFailureAndFailedReconnect) {
  world_.inject(Fault(Call::send_msg).port(SLC_PORT).app(client_->id()).status(ERR_IO));
  world_.inject(Fault(Call::connect).port(SLC_PORT).app(client_->id()).status(ERR_NOT_FOUND));
  EXPECT_EQ(as_boardkeeper([&] { return update_memory_protection(1, 2); }), ERR_IO);
  EXPECT_TRUE(logged("slc-ipc-client", "Failed (-20) send request\n"));
  EXPECT_TRUE(logged("slc-ipc-client", "Failed (-2) to connect to slc service\n")) << world_.logs();
  // With no channel to replace the old one, the global must read as closed and not keep the old
  // handle.
  EXPECT_EQ(slc_chan, INVALID_IPC_HANDLE);
  // The next exchange fails at its send and connects again.
  EXPECT_LT(as_boardkeeper([&] { return update_memory_protection(1, 2); }), 0);
  // The second connect fault is used up, so this reconnect succeeds although the call itself still
  // returned an error.
  EXPECT_GT(slc_chan, 0);
}

using SlcDeathTest = SlcTest;

// Region 42 was never allocated, so its release fails and trips the assertion.
TEST_F(SlcDeathTest, FailedReleaseStopsTheApp) {
  // This style runs the test afresh in the child process, SetUp included, so the child has its own
  // service and channel. A plain fork would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(as_boardkeeper([&] { release_memory_protection(42); }), "Assert fail: !rc \\(");
}

// ---- ssmt_set_prot ----

// Words of each group before the call: enable 0x0FF0, second attribute 0x00FF, third 0x0F00; the
// mask is 0x0F0F and the index 2.
struct ProtRow {
  const char* name;
  uint32_t groups, type;
  Words a, b;  // enable, second, third of group A and of group B afterwards
};

class SsmtSetProt : public ::testing::TestWithParam<ProtRow> {
 protected:
  void SetUp() override { hw::reset(); }
  void TearDown() override {
    // Any access the register simulation counted as a fault fails the test, even when the final
    // words are right.
    EXPECT_EQ(hw::fault_count(), 0u);
    hw::reset();
  }
};

TEST_P(SsmtSetProt, ChangesTheMaskBitsOfTheChosenGroups) {
  const ProtRow& row = GetParam();
  hw::MemoryDevice block("master-security block", 0x1000);
  // Index 2 is a byte offset of 8, so the six words lie at 0x18, 0x28, 0x38, 0x48, 0x58 and 0x68.
  const uint32_t at = 4 * 2;
  for (uint32_t g : {0x10u, 0x20u}) block.store32(g + at, 0x0FF0);
  for (uint32_t g : {0x30u, 0x40u}) block.store32(g + at, 0x00FF);
  for (uint32_t g : {0x50u, 0x60u}) block.store32(g + at, 0x0F00);
  uintptr_t base = hw::mmio_map(block, 0x1000);
  ssmt_set_prot(base, 2, 0x0F0F, row.groups, row.type);
  hw::mmio_unmap(base);
  EXPECT_EQ((Words{block.word(0x10 + at), block.word(0x30 + at), block.word(0x50 + at)}), row.a);
  EXPECT_EQ((Words{block.word(0x20 + at), block.word(0x40 + at), block.word(0x60 + at)}), row.b);
  for (uint32_t off = 0; off < 0x1000; off += 4) {
    // Offsets ending in 8 are left out, since those are the index 2 column; a wrong index or
    // stride would show up in the others.
    if ((off & 0xF) != at) {
      ASSERT_EQ(block.word(off), 0u) << "word " << off << " outside index 2";
    }
  }

  // Every word is read before it is written, and group A comes before group B.
  uint64_t last_a = 0, first_b = ~0ull;
  std::vector<hw::Access> trace = block.trace();
  for (size_t i = 0; i < trace.size(); ++i) {
    if (!trace[i].write) continue;
    ASSERT_GT(i, 0u);
    EXPECT_FALSE(trace[i - 1].write) << "written without a read";
    EXPECT_EQ(trace[i - 1].offset, trace[i].offset);
    // Without the index offset, group A's words are at 0x10, 0x30 and 0x50 and group B's at 0x20,
    // 0x40 and 0x60, so an odd multiple of 0x10 means group A.
    bool group_a = ((trace[i].offset - at) / 0x10) % 2 == 1;
    if (group_a) last_a = i;
    if (!group_a && first_b == ~0ull) first_b = i;
  }
  // The order can be judged only when both groups were written, which excludes the types that
  // change nothing.
  if (row.groups == 3 && row.type >= 1 && row.type <= 5) {
    EXPECT_LT(last_a, first_b);
  }
}

const Words kUntouched = {0x0FF0, 0x00FF, 0x0F00};

// With mask 0x0F0F, setting turns 0x0FF0 into 0x0FFF, 0x00FF into 0x0FFF and 0x0F00 into 0x0F0F;
// clearing turns them into 0x00F0, 0x00F0 and 0. The starting words mix set and clear bits under
// the mask and outside it, so a plain overwrite would be caught.
const ProtRow kProtRows[] = {
    {"Type0ChangesNothing", 3, 0, kUntouched, kUntouched},
    {"Type6ChangesNothing", 3, 6, kUntouched, kUntouched},
    {"Type1GroupA", 1, 1, {0x0FFF, 0x00F0, 0x0000}, kUntouched},
    {"Type2GroupB", 2, 2, kUntouched, {0x0FFF, 0x00F0, 0x0F0F}},
    {"Type3BothGroups", 3, 3, {0x0FFF, 0x0FFF, 0x0F0F}, {0x0FFF, 0x0FFF, 0x0F0F}},
    {"Type4GroupBClearsItsEnableOnly", 2, 4, kUntouched, {0x00F0, 0x00FF, 0x0F00}},
    {"Type5BothGroups", 3, 5, {0x00F0, 0x00FF, 0x0F00}, {0x00F0, 0x00FF, 0x0F00}},
    {"NoGroup", 0, 3, kUntouched, kUntouched},
};

INSTANTIATE_TEST_SUITE_P(Types, SsmtSetProt, ::testing::ValuesIn(kProtRows),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace bktest
