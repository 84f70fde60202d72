// Scenario timelines: commands drive the runtime, host messages are printed, checks are counted.
#include <gtest/gtest.h>
#include <mosa/timeline.h>

#include "sample_protocol.h"

namespace {

// Plays small text scripts through the timeline player and compares what it reports with expected
// text and failure counts. Output() builds two callbacks that append to this object's notes and
// checks, so each test has its own record to search afterwards. The callbacks hold `this`, so the
// object must outlive the playback and must not be moved or copied while one is in use.
struct Captured {
  std::vector<std::string> notes;
  std::vector<std::pair<bool, std::string>> checks;
  mosa::TimelineOutput Output() {
    return {[this](const std::string& line) { notes.push_back(line); },
            [this](bool ok, const std::string& what) { checks.emplace_back(ok, what); }};
  }
  bool Noted(const std::string& part) const {
    for (const std::string& note : notes)
      if (note.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST(Timeline, PlaysCommandsOnVirtualTimeAndPrintsHostMessages) {
  Captured out;
  mosa::MessageDecoders decoders{{{"sample", sample::kTimerFired}, [](const mosa::Bytes& b) {
                                    // at() throws on an empty message instead of reading past its
                                    // end.
                                    return "timer fired, own cookie " + std::to_string(b.at(0));
                                  }}};
  // The type 2 payload opens with eight little-endian bytes, 00f2052a01000000 = 0x12A05F200 =
  // 5,000,000,000 ns, and one more byte follows. "at" sets an absolute time and "after" a relative
  // one, so the two counts bracket the expiry: none at 4.9 s, one at 4.9 + 0.1 = 5.0 s.
  int failures = mosa::PlayTimeline("load " SAMPLE_SO
                                    " as sample\n"
                                    "host sample 0x42 1 c0ffee   # echo\n"
                                    "host sample 0x42 1 beef\n"
                                    "host sample 0x42 11 01000000  # a byte sent with the audio permission\n"
                                    "host sample 0x42 2 00f2052a0100000000  # a 5 s one-shot timer\n"
                                    "at 4.9\n"
                                    "expect-host sample 100 0\n"
                                    "after 0.1\n"
                                    "expect-host sample 100 1\n"
                                    "expect-log [SA] start\n",
                                    out.Output(), decoders);
  EXPECT_EQ(failures, 0);
  // What the timeline sends reads as the line's comment, or as its bytes where it has none.
  EXPECT_TRUE(out.Noted("+0.000s host 0x0042 -> sample type 2 (9 bytes): a 5 s one-shot timer"));
  EXPECT_TRUE(out.Noted("+0.000s host 0x0042 -> sample type 1 (2 bytes): beef"));
  EXPECT_TRUE(out.Noted("+0.000s sample -> host 0x0042 type 1 (3 bytes): c0ffee"));
  EXPECT_TRUE(out.Noted("+0.000s sample -> host 0x0042 type 11, audio permission (1 byte): "));
  EXPECT_TRUE(out.Noted("+5.000s sample -> host 0x0042 type 100 (16 bytes): timer fired, own cookie 1"));
  // Stops the test here when nothing was recorded, since back() on an empty vector is undefined.
  ASSERT_FALSE(out.checks.empty());
  EXPECT_EQ(out.checks.back().second, "sample unloads");
}

TEST(Timeline, CountsFailedChecksAndMalformedLines) {
  Captured out;
  // Playback continues past every bad line, so one script yields five failures: four from its
  // lines and one from the closing unload. The payload 18000000 is little-endian 0x18, the 24
  // bytes to leak.
  int failures = mosa::PlayTimeline("load " SAMPLE_SO
                                    " as sample\n"
                                    "expect-host sample 1 1\n"    // nothing was echoed
                                    "host nobody 1 1 -\n"         // unknown nanoapp
                                    "at soon\n"                   // not a number
                                    "host sample 7 7 18000000\n"  // leaks 24 bytes: the final unload fails
                                    "load no-such-nanoapp\n",
                                    out.Output());
  EXPECT_EQ(failures, 5);
  size_t malformed = 0;
  for (const auto& [ok, what] : out.checks) malformed += what.find("cannot play") != std::string::npos;
  EXPECT_EQ(malformed, 2u);
  // The unload check is recorded last, even after the failed load that ends the script.
  EXPECT_NE(out.checks.back().second.find("1 heap block left"), std::string::npos);
}

TEST(Timeline, AMissingFileIsAFailedCheck) {
  Captured out;
  EXPECT_EQ(mosa::PlayTimelineFile("/nonexistent/x.timeline", out.Output()), 1);
  ASSERT_EQ(out.checks.size(), 1u);
  EXPECT_FALSE(out.checks[0].first);
}

}  // namespace
