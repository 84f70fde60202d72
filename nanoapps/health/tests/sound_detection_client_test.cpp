// Decoding the sound-detection nanoapp's result events into the two confidences.

#include "sound_detection_client.h"

#include <gtest/gtest.h>

#include "health_test_support.h"
#include "linked_app.h"

namespace health_test {
namespace {

using health::SoundDetectionClient;

class ReadResponseTest : public LinkedAppTest {
 protected:
  // The scores and the record are written through the caller's pointers, so a test can also
  // inspect what was filled in before a failed read.
  bool Read(const void* data, float scores[2], health_SoundDetectionEventResponse* record) {
    bool ok = false;
    RunAs([&] { ok = SoundDetectionClient::ReadResponse(data, record, scores); });
    return ok;
  }
};

// Builds the JSON for one message. The tail is pasted right after the closing bracket of the list,
// so it must begin with a comma.
std::string Response(const std::string& confidences, const std::string& tail = "") {
  return R"({"message": "SoundDetectionEventResponse", "fields": {"confidences": [)" + confidences + "]" +
         tail + "}}";
}

TEST_F(ReadResponseTest, DecodesTheTwoConfidencesOrFailsOnAnUnexpectedType) {
  struct Case {
    const char* name;
    std::string request;
    bool ok;
    float scores[2];
    bool has_time;
    const char* error_log;
  };
  // Type 6 fills scores[0] and type 15 scores[1]; a type that is absent leaves 0. In the
  // unexpected-type case the 0.9 read before the bad element stays in place, while the event time
  // is expected not to be marked present although the message carries one. Type 262 is 256 + 6:
  // cut to a byte it would pass for type 6, so it has to fail.
  const Case cases[] = {
      {"both types",
       Response(R"({"sound_type": 6, "confidence": 0.75}, {"sound_type": 15, "confidence": 0.25})",
                R"(, "event_time_ns": "123456789", "window_id": "9", "model_version": 4)"),
       true,
       {0.75f, 0.25f},
       true,
       nullptr},
      {"later element wins",
       Response(R"({"sound_type": 6, "confidence": 0.5}, {"sound_type": 6, "confidence": 0.125})"),
       true,
       {0.125f, 0.0f},
       false,
       nullptr},
      {"type 6 only",
       Response(R"({"sound_type": 6, "confidence": 0.5})"),
       true,
       {0.5f, 0.0f},
       false,
       nullptr},
      {"no confidences", Response("", R"(, "event_time_ns": "5")"), true, {0.0f, 0.0f}, true, nullptr},
      {"unexpected type",
       Response(R"({"sound_type": 6, "confidence": 0.9}, {"sound_type": 7, "confidence": 0.3})",
                R"(, "event_time_ns": "77")"),
       false,
       {0.9f, 0.0f},
       false,
       "[SOUND_DETECTION] unexpected sound type: 7"},
      {"type beyond a byte",
       Response(R"({"sound_type": 262, "confidence": 0.3})"),
       false,
       {0.0f, 0.0f},
       false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes event = ResultEventData(EncodeMessage(c.request));
    // Fresh outputs for each case, so a value left from an earlier one cannot satisfy a check.
    float scores[2] = {0.0f, 0.0f};
    health_SoundDetectionEventResponse record = health_SoundDetectionEventResponse_init_zero;
    EXPECT_EQ(Read(event.data(), scores, &record), c.ok);
    EXPECT_EQ(scores[0], c.scores[0]);
    EXPECT_EQ(scores[1], c.scores[1]);
    EXPECT_EQ(record.has_event_time_ns, c.has_time);
    if (c.error_log != nullptr) {
      EXPECT_TRUE(runtime_.HasLog(c.error_log));
    }
    // Nothing here clears the log between cases, so the successful ones are listed before the
    // failing ones. A success placed after a failure could pick up the older failure line. Only
    // the prefix is compared, as the rest of the message varies with the error.
    bool logged_failure = false;
    for (const mosa::LogLine& line : runtime_.Logs()) {
      logged_failure |= line.text.rfind("[SOUND_DETECTION] Unable to decode message, error ", 0) == 0;
    }
    EXPECT_EQ(logged_failure, !c.ok);
  }
}

TEST_F(ReadResponseTest, LengthWordIsReadUnalignedAndBounded) {
  const Bytes encoded =
      EncodeMessage(Response(R"({"sound_type": 15, "confidence": 0.5})", R"(, "event_time_ns": "42")"));
  Bytes shifted = {0xAA};
  const Bytes event = ResultEventData(encoded);
  shifted.insert(shifted.end(), event.begin(), event.end());
  float scores[2] = {0.0f, 0.0f};
  health_SoundDetectionEventResponse record = health_SoundDetectionEventResponse_init_zero;
  // Skipping the one filler byte puts the four-byte length word at an odd offset, so this passes
  // only if the reader does not depend on alignment.
  ASSERT_TRUE(Read(shifted.data() + 1, scores, &record));
  EXPECT_EQ(scores[1], 0.5f);
  EXPECT_EQ(record.event_time_ns, 42u);

  // A length beyond the bound is refused before anything is read behind it.
  Bytes oversized(4 + health::kMaxSoundResponseSize + 1, 0);
  // One more than the bound. The buffer does hold that many bytes after the length word, so the
  // refusal has to come from the bound itself.
  const uint32_t n = health::kMaxSoundResponseSize + 1;
  // The length is little-endian. Only its two low bytes are written and the upper two stay 0,
  // which holds as long as n is below 65536.
  oversized[0] = static_cast<uint8_t>(n);
  oversized[1] = static_cast<uint8_t>(n >> 8);
  record = health_SoundDetectionEventResponse_init_zero;
  EXPECT_FALSE(Read(oversized.data(), scores, &record));
  EXPECT_TRUE(runtime_.HasLog("[SOUND_DETECTION] Unable to decode message, error length out of range"));

  // A null pointer has its own error text, so it must be caught before the length word is read.
  EXPECT_FALSE(Read(nullptr, scores, &record));
  EXPECT_TRUE(runtime_.HasLog("[SOUND_DETECTION] Unable to decode message, error no data"));
}

}  // namespace
}  // namespace health_test
