// The Glimmet sender's framing, message ids, refusals and heap failures.

#include "glimmet.h"

#include <gtest/gtest.h>

#include "health.pb.h"
#include "health_test_support.h"
#include "linked_app.h"

namespace health_test {
namespace {

class GlimmetTest : public LinkedAppTest {
 protected:
  int32_t Send(const Bytes& body, bool null_payload = false) {
    // The sender's results seen in these tests are 0 and -1, so -2 tells a call that never
    // happened from a refusal.
    int32_t result = -2;
    RunAs([&] {
      // Without field descriptors the payload goes out as raw bytes and the last argument is its
      // size.
      result = health::GlimmetSend(2, 0, nullptr, null_payload ? nullptr : body.data(),
                                   static_cast<uint32_t>(body.size()));
    });
    return result;
  }
  // Takes the messages out of the runtime, so each call returns just what was sent since the one
  // before. The checks are EXPECT because ASSERT can't be used in a function that returns a value.
  std::vector<Bytes> Fragments() {
    std::vector<Bytes> fragments;
    for (const mosa::HostMessage& m : runtime_.TakeHostMessages()) {
      EXPECT_EQ(m.message_type, 0x401u);
      EXPECT_EQ(m.host_endpoint, 0u);
      EXPECT_EQ(m.permissions, MOSA_PERMISSION_NONE);
      fragments.push_back(m.bytes);
    }
    return fragments;
  }
};

Bytes Pattern(size_t n) {
  Bytes body(n);
  for (size_t i = 0; i < n; ++i) {
    // Since 7 is odd, the bytes repeat only after 256 positions, so a shifted or swapped piece is
    // noticed. For i = 37 the sum is 262, stored as 6.
    body[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  return body;
}

TEST_F(GlimmetTest, CutsHeaderAndBodyIntoFragmentsOfAtMost2044Bytes) {
  struct Case {
    size_t body;
    std::vector<size_t> fragment_data;
  };
  // The four-byte message header counts as fragment data: 2040 + 4 fills one fragment exactly, and
  // 2041 + 4 = 2045 leaves one byte for a second.
  const Case cases[] = {
      {0, {4}}, {100, {104}}, {2040, {2044}}, {2041, {2044, 1}}, {2044, {2044, 4}},
  };
  uint8_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Bytes body = Pattern(c.body);
    // The empty body is sent with a null pointer, which is accepted as long as the size is 0.
    ASSERT_EQ(Send(body, c.body == 0), 0);
    const std::vector<Bytes> fragments = Fragments();
    ASSERT_EQ(fragments.size(), c.fragment_data.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i].size(), c.fragment_data[i] + 4);
      EXPECT_EQ(fragments[i][0] & 1, i + 1 == fragments.size() ? 1 : 0) << "last-fragment bit";
    }
    const std::vector<GlimmetMessage> messages = ReassembleGlimmet(fragments);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message_id, id);
    EXPECT_EQ(messages[0].type, 2);
    EXPECT_EQ(messages[0].version, 0);
    EXPECT_EQ(messages[0].body, body);
    ++id;
  }
}

TEST_F(GlimmetTest, FragmentBytesCarryTheLowFourBitsOfTheMessageId) {
  // Uses up ids 0 to 4, so the message compared below has id 5.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Send(Pattern(1)), 0);
  }
  Fragments();
  const Bytes body = Pattern(100);
  ASSERT_EQ(Send(body), 0);
  std::vector<Bytes> fragments = Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  // 0x51 is id 5 in the high four bits with the last-fragment bit set; 0x68 is 104, the 100 bytes
  // of body plus the header.
  Bytes expected = {0x51, 0x00, 0x00, 0x68, 0x00, 0x00, 0x02, 0x00};
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(fragments[0], expected);

  // Ids 6 to 16. The next message has id 17, whose low four bits are 1, hence 0x11 below.
  for (int i = 6; i < 17; ++i) {
    ASSERT_EQ(Send(Pattern(1)), 0);
  }
  Fragments();
  ASSERT_EQ(Send(Pattern(3)), 0);  // message id 17
  fragments = Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0][0], 0x11);
}

TEST_F(GlimmetTest, RefusedMessagesSendNothingAndKeepTheMessageId) {
  // One byte more than the largest body accepted in the fragment test above.
  EXPECT_EQ(Send(Pattern(2045)), -1);
  EXPECT_TRUE(runtime_.HasLog("[Glimmet] Insufficient Glimmet memory"));
  EXPECT_EQ(Send(Pattern(5), /*null_payload=*/true), -1);
  EXPECT_TRUE(Fragments().empty());

  ASSERT_EQ(Send(Pattern(10)), 0);
  const std::vector<GlimmetMessage> messages = ReassembleGlimmet(Fragments());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message_id, 0);
}

TEST_F(GlimmetTest, FailedFragmentAllocationLeavesEarlierFragmentsSentAndTheIdUnchanged) {
  // The second allocation fails. A body of 2041 bytes needs two fragments, so the first is already
  // on its way when the send gives up.
  runtime_.FailAllocation(2);
  EXPECT_EQ(Send(Pattern(2041)), -1);
  EXPECT_TRUE(runtime_.HasLog("[Glimmet] Cannot allocate fragment!"));
  std::vector<Bytes> fragments = Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0][0], 0x00) << "first fragment, not the last, id 0";
  EXPECT_EQ(fragments[0][1], 0);

  ASSERT_EQ(Send(Pattern(3)), 0);
  fragments = Fragments();
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0][0] >> 4, 0) << "the next message reuses the id";
  runtime_.RunUntilIdle();
  EXPECT_EQ(runtime_.Heap(id_).live_blocks, 0u);
}

// A nanopb encode callback that returns false makes pb_encode fail.
bool FailingEpisodes(pb_ostream_t*, const pb_field_t*, void* const*) {
  return false;
}

TEST_F(GlimmetTest, EncodesARecordWithFieldDescriptors) {
  health_ReportFeatures record = health_ReportFeatures_init_zero;
  record.has_light_mean = true;
  record.light_mean = 12.5f;
  record.has_timestamp_ms = true;
  record.timestamp_ms = 987654321;
  int32_t result = -2;
  // With field descriptors the size argument is 0, as the length comes from encoding. Only
  // optional fields whose has_ flag is set are written, which is why exactly two come back.
  RunAs([&] { result = health::GlimmetSend(9, 3, health_ReportFeatures_fields, &record, 0); });
  ASSERT_EQ(result, 0);
  const std::vector<GlimmetMessage> messages = ReassembleGlimmet(Fragments());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, 9);
  EXPECT_EQ(messages[0].version, 3);
  const Fields decoded = DecodeMessages("ReportFeatures", {messages[0].body}).at(0);
  EXPECT_EQ(decoded, (Fields{{"light_mean", "12.5"}, {"timestamp_ms", "987654321"}}));

  health_ReportHealthSoundEpisodes failing = health_ReportHealthSoundEpisodes_init_zero;
  failing.episodes.funcs.encode = FailingEpisodes;
  // result still holds 0 from the send above, so the -1 can only come from this call.
  RunAs([&] { result = health::GlimmetSend(4, 0, health_ReportHealthSoundEpisodes_fields, &failing, 0); });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(runtime_.HasLog("[Glimmet] Error encoding message"));
  EXPECT_TRUE(Fragments().empty());
}

}  // namespace
}  // namespace health_test
