// Health-sound episodes through the loaded nanoapp: scripted results of the sound-detection
// peer, batched reports to the one allowed host app, the episode model as oracle, the peer
// starting and stopping, and report failures.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "nanoapp_fixture.h"
#include "testsupport/oracle.h"

namespace health_test {
namespace {

// Parameters of the episode model for categories 2 and 3, written by ModelEpisodes as the second
// and third input lines. The fifth number of the category 2 line is its inactivity in seconds, 5
// here; the test with an overriding model ID passes the same line with 2.
constexpr const char* kDefaultCat2 = "0.8852 0.9281 0 0 5 10 0";
constexpr const char* kDefaultCat3 = "0.2346 0.2708 20 0 30 150 10";

// One scripted detector result: `t` is in nanoseconds of the runtime's clock, and Play sends
// `cat2` as the confidence of sound type 6 and `cat3` as that of sound type 15.
struct Result {
  uint64_t t;
  float cat2;
  float cat3;
};

struct Episode {
  uint32_t category;
  uint64_t start_ms, end_ms;
  float density, confidence;
  // The floats are compared exactly, so the nanoapp and the model must agree on density and
  // confidence to the last bit, not just closely.
  bool operator==(const Episode&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Episode& e) {
  return os << "{cat " << e.category << " " << e.start_ms << ".." << e.end_ms << " d " << e.density << " c "
            << e.confidence << "}";
}

// Bursts of high confidences in both categories, one result a second from `start`.
std::vector<Result> Bursts(uint64_t start, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution flip(0.12);
  std::uniform_real_distribution<float> high(0.93f, 1.0f), mid(0.3f, 0.9f), low(0.0f, 0.2f);
  std::vector<Result> results;
  bool burst2 = false, burst3 = false;
  for (size_t i = 0; i < count; ++i) {
    // Each state flips with a chance of 0.12 per result, so a burst or a pause lasts about eight
    // seconds on average (1 / 0.12), and the two categories overlap at random.
    burst2 ^= flip(rng);
    burst3 ^= flip(rng);
    // Braced initializers are evaluated left to right, so the category 2 draw comes before the
    // category 3 draw and a seed gives a repeatable stream. Quiet category 3 values stay below
    // 0.1.
    results.push_back(
        {start + i * kSecond, burst2 ? high(rng) : low(rng), burst3 ? mid(rng) : low(rng) * 0.5f});
  }
  return results;
}

// Short category 2 episodes, each a high result and six low ones, ten seconds apart.
std::vector<Result> ShortEpisodes(uint64_t start, int count) {
  std::vector<Result> results;
  for (int episode = 0; episode < count; ++episode) {
    const uint64_t t = start + episode * 10 * kSecond;
    results.push_back({t, 0.95f, 0.0f});
    // The low result at five seconds ends the episode under the default inactivity, and the next
    // high result comes four seconds after the last low one, so episodes never merge.
    for (int s = 1; s <= 6; ++s) results.push_back({t + s * kSecond, 0.1f, 0.0f});
  }
  return results;
}

// Episodes the reference model finds in `results`, in host milliseconds.
std::vector<Episode> ModelEpisodes(const std::vector<Result>& results, int64_t offset,
                                   const char* cat2 = kDefaultCat2) {
  std::ostringstream in;
  // Nine significant digits bring a float back unchanged from text, which the exact comparison of
  // episodes relies on.
  in.precision(9);
  in << 2 * kSecond << "\n" << cat2 << "\n" << kDefaultCat3 << "\n";
  for (const Result& r : results) {
    in << r.t << " " << r.cat2 << " " << r.cat3 << "\n";
  }
  const auto out =
      testsupport::run_oracle(std::string(HEALTH_TESTS_DIR) + "/episode_oracle.py", {}, in.str());
  // A failed script marks the test as failed but does not stop it, since a fatal assertion cannot
  // be used in a function that returns a value.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::vector<Episode> episodes;
  std::istringstream lines(out.out);
  uint32_t category = 0;
  uint64_t start = 0, end = 0;
  double density = 0, peak = 0;
  while (lines >> category >> start >> end >> density >> peak) {
    // The offset is added in nanoseconds before the division. With an offset of 7000000123, a
    // start of 1999999900 gives 9000 ms, while dividing each part first would give 1999 + 7000 =
    // 8999.
    episodes.push_back({category, (start + static_cast<uint64_t>(offset)) / kMs,
                        (end + static_cast<uint64_t>(offset)) / kMs, static_cast<float>(density),
                        static_cast<float>(peak)});
  }
  return episodes;
}

class HealthSoundTest : public HealthNanoappTest {
 protected:
  explicit HealthSoundTest(mosa::Options options = {}) : HealthNanoappTest(options) {}

  void SetUp() override {
    HealthNanoappTest::SetUp();
    // The peer is added before any test calls Load, so in this fixture it is already there when
    // the nanoapp starts.
    peer_ = runtime_.AddSoundDetectionPeer();
  }
  bool Registered() const {
    for (uint32_t client : runtime_.SoundDetectionClients()) {
      if (client == health_) return true;
    }
    return false;
  }
  // Encodes every result with Google protobuf and plays them on virtual time.
  void Play(const std::vector<Result>& results) {
    std::vector<std::string> json;
    for (const Result& r : results) {
      std::ostringstream f;
      f.precision(9);
      f << R"({"message": "SoundDetectionEventResponse", "fields": {"window_id": "1", )"
        << R"("confidences": [{"sound_type": 6, "confidence": )" << r.cat2
        << R"(}, {"sound_type": 15, "confidence": )" << r.cat3 << R"(}], "event_time_ns": ")" << r.t
        << R"("}})";
      json.push_back(f.str());
    }
    // All results are encoded in one run of the Python script, so a stream of 900 does not start
    // the interpreter 900 times.
    const std::vector<Bytes> encoded = EncodeMessages(json);
    for (size_t i = 0; i < encoded.size(); ++i) {
      // The clock moves to the result's own time before it is sent, so the nanoapp's clock agrees
      // with event_time_ns, and each result is handled before the next. Afterwards Now() stands at
      // the last result, which is why tests chain streams from Now() + kSecond.
      runtime_.AdvanceTo(results[i].t);
      runtime_.SendSoundDetectionResult(encoded[i]);
      runtime_.RunUntilIdle();
    }
  }
  // Wakes the host and puts it back to sleep, letting the nanoapp react to each change. Ending
  // asleep means that the next call is again a change to awake, which is what triggers a report.
  void WakeHost() {
    runtime_.SetHostAwake(true);
    runtime_.RunUntilIdle();
    runtime_.SetHostAwake(false);
    runtime_.RunUntilIdle();
  }
  // Episodes of every type-4 report since the last call; checks the addressing of each.
  std::vector<Episode> Reported(std::vector<uint32_t>* model_ids = nullptr) {
    std::vector<Bytes> reports;
    for (const mosa::HostMessage& m : Take(4)) {
      EXPECT_EQ(m.host_endpoint, kBrevix);
      EXPECT_EQ(m.permissions, MOSA_PERMISSION_AUDIO);
      reports.push_back(m.bytes);
    }
    std::vector<Episode> episodes;
    // With nothing to decode the Python script is not started.
    if (reports.empty()) return episodes;
    for (const Fields& f : DecodeMessages("ReportHealthSoundEpisodes", reports)) {
      // IDs are appended, one per report and not per episode, and the vector is not cleared, so a
      // caller can gather them over several calls.
      if (model_ids != nullptr) model_ids->push_back(static_cast<uint32_t>(Num(f, "model_id")));
      // Repeated fields arrive flattened as "episodes.0.category", "episodes.1.category" and so
      // on; the first missing index ends the list.
      for (int i = 0; f.count("episodes." + std::to_string(i) + ".category"); ++i) {
        const std::string p = "episodes." + std::to_string(i) + ".";
        episodes.push_back({static_cast<uint32_t>(Num(f, p + "category")),
                            std::stoull(f.at(p + "start_time")), std::stoull(f.at(p + "end_time")),
                            static_cast<float>(Num(f, p + "density")),
                            static_cast<float>(Num(f, p + "confidence"))});
      }
    }
    return episodes;
  }

  uint32_t peer_ = 0;
};

TEST_F(HealthSoundTest, EpisodesOfBothCategoriesAgreeWithTheModel) {
  Load();
  // The offset is not a whole number of milliseconds, so the comparison also covers how times are
  // rounded down to host milliseconds.
  runtime_.SetHostTimeOffset(7'000'000'123);
  Send("sound_on");
  EXPECT_TRUE(Logged("[HEALTH] No request params specified. Using defaults"));
  ASSERT_TRUE(Registered());

  const std::vector<Result> results = Bursts(runtime_.Now() + kSecond, 900, 3);
  Play(results);
  WakeHost();
  const std::vector<Episode> expected = ModelEpisodes(results, 7'000'000'123);
  // The stream may fill the queue before the host wakes, so there can be several reports; Reported
  // joins their episodes and each report must carry the default model ID.
  std::vector<uint32_t> models;
  const std::vector<Episode> got = Reported(&models);
  ASSERT_FALSE(models.empty());
  for (uint32_t id : models) EXPECT_EQ(id, 2022082700u);
  // Without this check the comparison below could pass on a stream that only exercised category 2.
  bool both = false;
  for (const Episode& e : expected) both |= e.category == 3;
  EXPECT_TRUE(both) << "the stream should make category 3 episodes too";
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(LoggedPrefix("[HEALTH] Reporting ["));

  runtime_.Inject(health_, 0, MOSA_EVENT_DEBUG_DUMP);  // health never subscribes itself
  runtime_.RunUntilIdle();
  const std::string dump = runtime_.DebugDump(health_);
  EXPECT_NE(dump.find("  episode_count: "), std::string::npos);
  const Episode& last = expected.back();  // the ring keeps the latest thirty
  EXPECT_NE(dump.find("  category: " + std::to_string(last.category) +
                      " start_time: " + std::to_string(last.start_ms) +
                      " end_time: " + std::to_string(last.end_ms) + " host_time_offset: 7000000123 "),
            std::string::npos)
      << dump;
}

TEST_F(HealthSoundTest, AnotherPackageNeverReceivesEpisodesAndTheQueueStopsAtThirty) {
  Load();
  Send("sound_on", kOtherApp);
  runtime_.SetHostAwake(true);
  runtime_.RunUntilIdle();
  const std::vector<Result> results = ShortEpisodes(runtime_.Now() + kSecond, 33);
  Play(results);
  EXPECT_TRUE(Take(4).empty());
  EXPECT_TRUE(Logged("[HEALTH] Failed to report full queue of episodes."));

  // The allowed app asks too and gets the thirty queued episodes at the next trigger.
  Send("sound_on", kBrevix);
  // The host has been awake since before the stream, so it must first go to sleep for WakeHost to
  // make a new change to awake.
  runtime_.SetHostAwake(false);
  WakeHost();
  const std::vector<Episode> got = Reported();
  ASSERT_EQ(got.size(), 30u);
  // The first episode reported is the oldest, so a full queue refuses new episodes and does not
  // drop old ones. Its start lies two seconds before the high result: a result at 10 s gives 8000
  // ms.
  EXPECT_EQ(got[0].start_ms, (results[0].t - 2 * kSecond) / kMs);
}

TEST_F(HealthSoundTest, WhileTheHostSleepsAFullQueueOrHalfAnHourReports) {
  Load();
  Send("sound_on");
  // The 29th queued episode is reported at the end of the result that completed it.
  Play(ShortEpisodes(runtime_.Now() + kSecond, 28));
  EXPECT_TRUE(Take(4).empty());
  // Taken before Play moves the clock, since the time of the report below is worked out from it.
  const uint64_t last_start = runtime_.Now() + kSecond;
  Play(ShortEpisodes(last_start, 1));
  EXPECT_EQ(Reported().size(), 29u);

  // The next result 1800 s after that report sends what has been queued since.
  const uint64_t reported_at = last_start + 5 * kSecond;  // five seconds of inactivity
  Play(ShortEpisodes(runtime_.Now() + kSecond, 1));
  // If the 29th episode began at S, the report went out at S + 5 s. A result at S + 1804 s must
  // still send nothing, and the one at S + 1805 s must send the single queued episode.
  Play({{reported_at + 1799 * kSecond, 0.0f, 0.0f}});
  EXPECT_TRUE(Take(4).empty());
  Play({{reported_at + 1800 * kSecond, 0.0f, 0.0f}});
  EXPECT_EQ(Reported().size(), 1u);
}

TEST_F(HealthSoundTest, FailedReportsKeepTheQueueForTheNextTrigger) {
  Load();
  Send("sound_on");
  // The stream has to complete fewer than 29 episodes, or a report for a full queue would go out
  // before the failures below are set up.
  const std::vector<Result> results = Bursts(runtime_.Now() + kSecond, 300, 11);
  Play(results);
  const std::vector<Episode> expected = ModelEpisodes(results, 0);
  ASSERT_FALSE(expected.empty());

  // The first attempt fails while the report is being built for lack of memory, the second when
  // the finished message is sent. Neither may remove episodes, so the third wake has to deliver
  // the complete list.
  runtime_.FailAllocation(1);
  WakeHost();
  EXPECT_TRUE(LoggedPrefix("[HEALTH] OOM at proto_helper:"));
  EXPECT_TRUE(LoggedPrefix("[HEALTH] OOM at app_manager:"));
  runtime_.FailHostMessages(1);
  WakeHost();
  EXPECT_TRUE(Logged("[HEALTH] Failed to ReportHealthSoundEpisodes to host."));
  EXPECT_TRUE(Reported().empty());
  WakeHost();
  EXPECT_EQ(Reported(), expected);
  runtime_.RunUntilIdle();
  // The failed attempts must have released their buffers as well, so no heap block may be left
  // once everything has run.
  EXPECT_EQ(runtime_.Heap(health_).live_blocks, 0u);
}

TEST_F(HealthSoundTest, AResultThatFailsBeforeItsTimeIsNotFedToTheDetectors) {
  Load();
  Send("sound_on");
  // The high confidence for sound type 6 comes before the event time in the message, so it may
  // already have been read when decoding fails.
  const Bytes bad = EncodeMessage(
      R"({"message": "SoundDetectionEventResponse", "fields": {"confidences": [{"sound_type": 6, "confidence": 0.99}, {"sound_type": 7, "confidence": 0.5}], "event_time_ns": "1"}})");
  runtime_.SendSoundDetectionResult(bad);
  runtime_.RunUntilIdle();
  EXPECT_TRUE(Logged("[HEALTH] Failed to decode SoundDetectionEventResponse"));
  // Two low results 19 seconds apart exceed the inactivity of 5 s, so an episode wrongly opened by
  // the 0.99 would be finished here and show up in the report. Both times are computed before Play
  // moves the clock.
  Play({{runtime_.Now() + kSecond, 0.1f, 0.0f}, {runtime_.Now() + 20 * kSecond, 0.1f, 0.0f}});
  WakeHost();
  EXPECT_TRUE(Reported().empty()) << "no episode from a result without its time";
}

TEST_F(HealthSoundTest, ModelIdsOfTheSameHundredOverrideTheParameters) {
  Load();
  // IDs are compatible when they agree after division by 100: 2022082800 gives 20220828 against
  // 20220827 for the default, while 2022082799 also gives 20220827.
  Send("sound_other_model");
  EXPECT_TRUE(
      Logged("[HEALTH] New model ID [2022082800] is incompatible with existing model ID [2022082700]. "
             "Using defaults."));
  // Sound is already on at this point, so the request must change the parameters even though the
  // enabling itself has no effect.
  Send("sound_same_hundred");
  EXPECT_TRUE(Logged("[HEALTH] Override episode params. S upper: 0.270800, modelId: 2022082799"));
  EXPECT_TRUE(Logged("[HEALTH] health sound already enabled"));

  const uint64_t t = runtime_.Now() + kSecond;
  const std::vector<Result> results = {
      {t, 0.95f, 0.0f}, {t + kSecond, 0.1f, 0.0f}, {t + 2 * kSecond, 0.1f, 0.0f}};
  Play(results);
  WakeHost();
  std::vector<uint32_t> models;
  const std::vector<Episode> got = Reported(&models);
  EXPECT_EQ(got, ModelEpisodes(results, 0, "0.8852 0.9281 0 0 2 10 0"));
  ASSERT_EQ(got.size(), 1u) << "two seconds of inactivity end it";
  EXPECT_EQ(models, std::vector<uint32_t>{2022082799u});
}

TEST_F(HealthSoundTest, DisablingReportsFirstThenUnregisters) {
  Load();
  Send("sound_on");
  const uint64_t t = runtime_.Now() + kSecond;
  // The low result six seconds later completes the episode, but the host stays asleep and the
  // queue is far from full, so only the disabling can send it.
  Play({{t, 0.95f, 0.0f}, {t + 6 * kSecond, 0.1f, 0.0f}});
  Send("sound_off");
  EXPECT_EQ(Reported().size(), 1u);
  EXPECT_FALSE(Registered());
  EXPECT_TRUE(Logged("[HEALTH] disable health sound"));
  Send("sound_off");
  EXPECT_TRUE(Logged("[HEALTH] health sound already disabled"));
}

TEST_F(HealthSoundTest, EndAndStartAgainRestoreTheDefaults) {
  Load();
  Send("sound_same_hundred");
  uint64_t t = runtime_.Now() + kSecond;
  Play({{t, 0.95f, 0.0f}, {t + 2 * kSecond, 0.1f, 0.0f}});
  runtime_.CallEnd(health_);
  runtime_.RunUntilIdle();
  std::vector<uint32_t> models;
  EXPECT_EQ(Reported(&models).size(), 1u) << "end reports the queue";
  EXPECT_FALSE(Registered());
  // The nanoapp is started again without a new Load, so an overriding model ID left in its state
  // would carry over into the second report.
  ASSERT_TRUE(runtime_.CallStart(health_));
  runtime_.RunUntilIdle();
  Send("sound_on");
  t = runtime_.Now() + kSecond;
  Play({{t, 0.95f, 0.0f}, {t + 2 * kSecond, 0.1f, 0.0f}, {t + 6 * kSecond, 0.1f, 0.0f}});
  WakeHost();
  EXPECT_EQ(Reported(&models).size(), 1u) << "default inactivity of 5 s again";
  // The vector holds the report made by the end call, with the overriding ID, followed by the one
  // after the restart, with the default ID.
  EXPECT_EQ(models, (std::vector<uint32_t>{2022082799u, 2022082700u}));
}

// A runtime without the two optional calls: the peer is found by its start event, and no
// endpoint information means no report.
class HealthSoundWithoutOptionalCallsTest : public HealthSoundTest {
 protected:
  HealthSoundWithoutOptionalCallsTest() : HealthSoundTest(Options()) {}
  // Static because it is called for the base class's argument, before this object's own part
  // exists.
  static mosa::Options Options() {
    mosa::Options o;
    o.optional_calls = false;
    return o;
  }
  void SetUp() override {
    // Calls the grandparent's SetUp directly, since that of HealthSoundTest would add a peer that
    // is already started.
    HealthNanoappTest::SetUp();
    peer_ = runtime_.AddSoundDetectionPeer(/*started=*/false);
  }
};

TEST_F(HealthSoundWithoutOptionalCallsTest, FollowsThePeerStartingAndStopping) {
  Load();
  EXPECT_TRUE(runtime_.NanoappInfoEventsOn(health_));
  // The request fails to register but is remembered: once the peer starts, the nanoapp registers
  // without being asked again.
  Send("sound_on");
  EXPECT_TRUE(
      Logged("[SOUND_DETECTION] can't register before on_sound_ready() or after on_sound_stopped()."));
  EXPECT_FALSE(Registered());

  // Another nanoapp starting, or sending a result, is none of the client's business.
  const uint32_t other = runtime_.AddPeer({MOSA_APP_ID(0x001031), 1, "other", {}});
  runtime_.RunUntilIdle();
  const uint64_t t0 = runtime_.Now() + kSecond;
  runtime_.AdvanceTo(t0);
  // The same event type and a high confidence as from the real peer, at a matching time, so only
  // the sender can be the reason for ignoring it.
  runtime_.SendFromPeer(
      other, health_, mosa::kSoundDetectionResultEvent,
      ResultEventData(EncodeMessage(
          R"({"message": "SoundDetectionEventResponse", "fields": {"confidences": [{"sound_type": 6, "confidence": 0.99}], "event_time_ns": ")" +
          std::to_string(t0) + R"("}})")));
  runtime_.RunUntilIdle();
  EXPECT_FALSE(Logged("[HEALTH] OnSoundReady"));
  EXPECT_FALSE(LoggedPrefix("[HEALTH] Confidence: "));

  runtime_.StartPeer(peer_);
  runtime_.RunUntilIdle();
  EXPECT_TRUE(Logged("[HEALTH] OnSoundReady"));
  EXPECT_TRUE(Registered());

  const uint64_t t = runtime_.Now() + kSecond;
  Play({{t, 0.95f, 0.0f}, {t + 6 * kSecond, 0.1f, 0.0f}});
  // This shows that an episode was completed, so the empty result below comes from the missing
  // endpoint information and not from an empty queue.
  EXPECT_TRUE(LoggedPrefix("[HEALTH] Type 2 episode: "));
  WakeHost();
  EXPECT_TRUE(Take(4).empty()) << "without endpoint information nothing is addressed";

  runtime_.StopPeer(peer_);
  runtime_.RunUntilIdle();
  EXPECT_TRUE(Logged("[HEALTH] OnSoundStopped"));
  EXPECT_TRUE(runtime_.Errors().empty());
}

}  // namespace
}  // namespace health_test
