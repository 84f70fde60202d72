// noisegauge.so loaded in the host runtime: host apps and nanoapps register, query and leave;
// transitions, exposure and interval reports on scripted audio; the microphone duty cycle while
// the host sleeps. Host messages are encoded and decoded with libprotobuf, independently of the
// nanoapp's nanopb code.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mosa/runtime.h"
#include "nanoapp_testing.h"
#include "nanopb/noisegauge.pb.h"
#include "wire/noisegauge.pb.h"

namespace {

// Runtime clock values are nanoseconds: dividing Now() by 1'000'000 gives the milliseconds that
// reports carry, so spans passed to AdvanceBy are built from these constants.
constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint16_t kEndpoint = 0x42;

// A 1 kHz sine of amplitude A reads 20 log10 A + 25.83 dB A-weighted.
double AmplitudeFor(double db) {
  // Solves the formula above for A. For 86 dB this is 10^(60.17 / 20), about 1020; for 66 dB it is
  // a tenth of that, since 20 dB is a factor of ten in amplitude.
  return std::pow(10.0, (db - 25.83) / 20);
}

// Plain description of a registration, turned into wire bytes by EnableBytes. With the defaults
// only the client id is sent, and that id, 7, is the one many tests later pass to DisableBytes and
// CurrentBytes.
struct EnableSpec {
  uint32_t client_id = 7;
  std::vector<noisegauge::DecibelLevelThreshold> thresholds;
  uint32_t transition_seconds = 0;
  std::vector<std::pair<noisegauge::DecibelLevelThreshold, uint32_t>> exposure;
  uint32_t exposure_seconds = 0;
  int minutes = -1;  // -1: not sent
  uint32_t interval_id = 0;
};

mosa::Bytes ToBytes(const std::string& s) {
  return mosa::Bytes(s.begin(), s.end());
}

mosa::Bytes EnableBytes(const EnableSpec& settings) {
  noisegauge::EnableNoisegaugeRequest request;
  request.set_client_id(settings.client_id);
  // The submessage is created only when one of its fields is wanted, because calling the mutable
  // accessor alone would already mark it present in the request.
  if (!settings.thresholds.empty() || settings.transition_seconds != 0) {
    auto* t = request.mutable_transition_settings();
    for (auto v : settings.thresholds) t->add_thresholds(v);
    t->set_include_volume_history_seconds(settings.transition_seconds);
  }
  // Zero minutes is a meaningful setting (no pause between exposure reports), so it must create
  // the submessage too; that is why "not sent" is -1 and not 0.
  if (!settings.exposure.empty() || settings.minutes >= 0 || settings.exposure_seconds != 0) {
    auto* e = request.mutable_exposure_settings();
    for (auto [level, duration] : settings.exposure) {
      auto* p = e->add_params();
      p->set_level(level);
      p->set_duration_seconds(duration);
    }
    e->set_include_volume_history_seconds(settings.exposure_seconds);
    if (settings.minutes >= 0) e->set_minutes_between_exposure_reports(settings.minutes);
  }
  if (settings.interval_id != 0) request.mutable_interval_settings()->set_interval_id(settings.interval_id);
  return ToBytes(request.SerializeAsString());
}

mosa::Bytes DisableBytes(uint32_t client_id) {
  noisegauge::DisableNoisegaugeRequest request;
  request.set_client_id(client_id);
  return ToBytes(request.SerializeAsString());
}

mosa::Bytes CurrentBytes(uint32_t client_id, uint32_t seconds) {
  noisegauge::CurrentNoisegaugeRequest request;
  request.set_client_id(client_id);
  request.set_history_seconds(seconds);
  return ToBytes(request.SerializeAsString());
}

// Copies the raw object, padding included, because nanoapp events carry the C struct itself and
// not protobuf encoding. Use it only with trivially copyable types; a struct holding pointers
// would be copied without what they point to.
template <typename CForm>
mosa::Bytes CFormBytes(const CForm& form) {
  const auto* p = reinterpret_cast<const uint8_t*>(&form);
  return mosa::Bytes(p, p + sizeof form);
}

// Loads the nanoapp into a fresh runtime for each test and plays it a sine as microphone input.
// Tests send requests as a host endpoint, move the clock with AdvanceBy and then collect the
// answers; one level record is made per 2 seconds of audio, so the advances are chosen as
// multiples of that. Message types 1, 2 and 3 are enable, disable and current-level requests, 4
// and 5 the answers to the first two, and 6 a report.
class NoisegaugeTest : public ::testing::Test {
 protected:
  NoisegaugeTest() {
    ng_ = runtime_.Load(NOISEGAUGE_SO);
    // Tests that never call SetLevel hear this tone, at 20 log10 1000 + 25.83 = 85.83 dB.
    runtime_.SetAudioWaveform(mosa::Runtime::Sine(1000, 1000));
  }

  // The load result is checked here because a fatal assertion cannot be used in a constructor. A
  // failure at this point also keeps the test body from running with a zero instance id.
  void SetUp() override { ASSERT_NE(ng_, 0u) << runtime_.LastLoadError(); }

  // Runs after the test body, so tests that end with clients still registered, or with the
  // microphone on, also exercise the unload path.
  void TearDown() override { nanoapp_testing::ExpectCleanUnload(runtime_, ng_); }

  void SetLevel(double db) { runtime_.SetAudioWaveform(mosa::Runtime::Sine(1000, AmplitudeFor(db))); }

  void Send(uint16_t endpoint, uint32_t type, const mosa::Bytes& payload) {
    runtime_.SendHostMessage(ng_, endpoint, type, payload);
  }

  // Messages of one type to one endpoint since the last call (all taken from the runtime).
  std::vector<mosa::HostMessage> Take(uint16_t endpoint, uint32_t type) {
    std::vector<mosa::HostMessage> out;
    // Taking from the runtime empties its queue, so messages for another endpoint or of another
    // type are parked in pending_ instead of being lost. Reports(1) can therefore be followed by
    // Reports(2) without dropping the second client's reports.
    for (mosa::HostMessage& m : runtime_.TakeHostMessages()) {
      if (m.host_endpoint == endpoint && m.message_type == type)
        out.push_back(std::move(m));
      else
        pending_.push_back(std::move(m));
    }
    std::vector<mosa::HostMessage> rest;
    // Looks through everything parked, including what the loop above has just added; those entries
    // cannot match and simply move on to the new pending list.
    for (mosa::HostMessage& m : pending_) {
      if (m.host_endpoint == endpoint && m.message_type == type)
        out.push_back(std::move(m));
      else
        rest.push_back(std::move(m));
    }
    pending_ = std::move(rest);
    return out;
  }

  std::vector<noisegauge::NoisegaugeResponse> Reports(uint16_t endpoint) {
    std::vector<noisegauge::NoisegaugeResponse> out;
    for (const mosa::HostMessage& m : Take(endpoint, 6)) {
      // Non-fatal checks are used because a fatal assertion cannot return from a function with a
      // result. A report that fails to parse is still counted in the returned vector.
      EXPECT_EQ(m.permissions, MOSA_PERMISSION_AUDIO);
      noisegauge::NoisegaugeResponse r;
      EXPECT_TRUE(r.ParseFromArray(m.bytes.data(), static_cast<int>(m.bytes.size())));
      out.push_back(r);
    }
    return out;
  }

  // True when exactly one type 4 answer came back. A refused registration gets no answer, so false
  // means refusal. The answer is consumed, which keeps it out of later checks.
  bool Registered(uint16_t endpoint, const EnableSpec& settings) {
    Send(endpoint, 1, EnableBytes(settings));
    return Take(endpoint, 4).size() == 1;
  }

  // Looks at audio handle 0 only; the test that offers several sources queries the other handle
  // directly.
  bool AudioOn() const { return runtime_.AudioEnabled(ng_, 0); }

  // A registered host client, the host asleep and one buffer at `db`.
  void SleepAt(double db) {
    // The level is set before any time passes, so the single 2-second buffer holds only the
    // requested tone. A failed assertion here returns from this helper, not from the calling test.
    EnableSpec settings;
    ASSERT_TRUE(Registered(kEndpoint, settings));
    runtime_.SetHostAwake(false);
    SetLevel(db);
    runtime_.AdvanceBy(2 * kSecond);
  }

  size_t CountLogs(const std::string& text) const {
    size_t n = 0;
    // Compares the whole line, so a message with a varying part has to be spelled out in full or
    // looked up with HasLogStarting. Logs accumulate over the test, and so do these counts.
    for (const mosa::LogLine& line : runtime_.Logs()) n += line.text == text;
    return n;
  }

  bool HasLogStarting(const std::string& prefix) const {
    for (const mosa::LogLine& line : runtime_.Logs()) {
      // Searching backwards from position 0 can match only at the start of the line. This suits
      // messages with a variable tail, such as what follows "OOM at api_manager:".
      if (line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  mosa::Runtime runtime_;
  // Stays 0 when loading fails, which is what SetUp tests for.
  uint32_t ng_ = 0;
  // Messages set aside by Take. Tests that call runtime_.TakeHostMessages() directly do not see
  // these, so an emptiness check made that way covers only what has arrived since the last take.
  std::vector<mosa::HostMessage> pending_;
};

TEST_F(NoisegaugeTest, StartsOnceAndLogsThroughTokens) {
  ASSERT_EQ(CountLogs("[NG] start"), 1u);
  const mosa::LogLine* start = nullptr;
  for (const auto& line : runtime_.Logs()) {
    if (line.text == "[NG] start") start = &line;
  }
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->tokenized);
  EXPECT_EQ(start->token, 0x0C80AB55u);  // 65599 hash of the text, seeded with its length
  EXPECT_EQ(start->level, MOSA_LOG_INFO);
  // A second start call must report success without running the start work again, hence the log
  // count that stays at 1.
  EXPECT_TRUE(runtime_.CallStart(ng_));
  EXPECT_EQ(CountLogs("[NG] start"), 1u);
  // With no client registered the microphone has to stay off.
  EXPECT_FALSE(AudioOn());
  for (const auto& line : runtime_.Logs()) {
    // Only lines with the nanoapp's own prefix are held to the token rule; the runtime's log may
    // contain other lines.
    if (line.text.rfind("[NG]", 0) == 0) {
      EXPECT_TRUE(line.tokenized) << line.text;
    }
  }
}

TEST_F(NoisegaugeTest, HostRegistrationStoresItsSettings) {
  EnableSpec settings;
  settings.thresholds = {noisegauge::DB_80, noisegauge::DB_95};
  settings.exposure = {{noisegauge::DB_90, 60}};
  Send(kEndpoint, 1, EnableBytes(settings));
  const auto answers = Take(kEndpoint, 4);
  ASSERT_EQ(answers.size(), 1u);
  // The registration answer is the message type alone, without a payload.
  EXPECT_TRUE(answers[0].bytes.empty());
  EXPECT_TRUE(AudioOn());
  // The nanoapp subscribes to its client's endpoint, which is how it learns that the host app has
  // gone away.
  EXPECT_TRUE(runtime_.HostEndpointNotificationsOn(ng_, kEndpoint));
  EXPECT_TRUE(
      runtime_.HasLog("[NG] Client info registered: client endpoint 0x42, include_volume_history_seconds: "
                      "transition=0 exposure=0"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Transition decibel threshold: 80"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Transition decibel threshold: 95"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Exposure decibel threshold: 90; duration threshold: 60"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Requested audio from handle 0, status: 1"));
}

TEST_F(NoisegaugeTest, ThresholdsPastTheLimitOrOutsideTheTableAreSkipped) {
  EnableSpec settings;
  for (int i = 0; i < 20; ++i) settings.thresholds.push_back(noisegauge::DB_30);
  EXPECT_TRUE(Registered(kEndpoint, settings));
  // Of the 20 thresholds sent, 19 are stored and the last is skipped with one log line. The
  // registration as a whole still succeeds.
  EXPECT_EQ(CountLogs("[NG] Failed to decode DecibelLevelThreshold"), 1u);
  EXPECT_EQ(CountLogs("[NG] Transition decibel threshold: 30"), 19u);

  // Threshold value 25 and exposure level 40: outside the 19-entry table (raw encoding).
  const mosa::Bytes raw = {0x08, 0x09, 0x12, 0x04, 0x08, 0x19, 0x08, 0x06,
                           0x1A, 0x06, 0x0A, 0x04, 0x08, 0x28, 0x10, 0x05};
  Send(0x43, 1, raw);
  EXPECT_EQ(Take(0x43, 4).size(), 1u);
  // The count is 2 because it includes the line logged for the first registration in this test.
  EXPECT_EQ(CountLogs("[NG] Failed to decode DecibelLevelThreshold"), 2u);
  EXPECT_EQ(CountLogs("[NG] Failed to decode ExposureParam"), 1u);
  // The valid 80 dB threshold in the same request is kept, so one bad entry does not discard its
  // neighbours.
  EXPECT_EQ(CountLogs("[NG] Transition decibel threshold: 80"), 1u);
}

TEST_F(NoisegaugeTest, UndecodableRequestsAreDropped) {
  const mosa::Bytes garbage = {0x0A, 0x7F, 0x01};
  Send(kEndpoint, 1, garbage);
  Send(kEndpoint, 2, garbage);
  Send(kEndpoint, 3, garbage);
  // A message type outside the three requests must pass without an answer or any change of state.
  Send(kEndpoint, 9, garbage);
  EXPECT_TRUE(runtime_.HasLog("[NG] Unable to decode EnableNoisegaugeRequest"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Unable to decode DisableNoisegaugeRequest"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Unable to decode CurrentNoisegaugeRequest"));
  // Reads the runtime directly so that an answer of any type, to any endpoint, would be noticed.
  EXPECT_TRUE(runtime_.TakeHostMessages().empty());
  EXPECT_FALSE(AudioOn());
  // A threshold varint cut short fails the whole request.
  Send(kEndpoint, 1, {0x08, 0x01, 0x12, 0x02, 0x0A, 0x80});
  EXPECT_TRUE(runtime_.TakeHostMessages().empty());
}

TEST_F(NoisegaugeTest, HostUnregistersAndDisconnects) {
  EnableSpec settings;
  ASSERT_TRUE(Registered(kEndpoint, settings));
  Send(kEndpoint, 2, DisableBytes(99));
  EXPECT_TRUE(runtime_.HasLog("[NG] Client id 99 to unregister is not found"));
  // Host endpoint 66 is kEndpoint, 0x42, printed in decimal here, while the registration log
  // prints it in hex.
  EXPECT_TRUE(runtime_.HasLog("[NG] Unable to unregister request from host endpoint 66"));
  EXPECT_TRUE(Take(kEndpoint, 5).empty());

  Send(kEndpoint, 2, DisableBytes(7));
  EXPECT_EQ(Take(kEndpoint, 5).size(), 1u);
  // When the last client leaves, both the audio request and the endpoint subscription are
  // withdrawn.
  EXPECT_FALSE(AudioOn());
  EXPECT_FALSE(runtime_.HostEndpointNotificationsOn(ng_, kEndpoint));

  // A disconnection unregisters without an answer.
  ASSERT_TRUE(Registered(kEndpoint, settings));
  runtime_.DisconnectHost(kEndpoint);
  EXPECT_TRUE(runtime_.TakeHostMessages().empty());
  EXPECT_FALSE(AudioOn());
  EXPECT_FALSE(runtime_.HostEndpointNotificationsOn(ng_, kEndpoint));
  // The client is already gone, so its disable request finds nothing and gets no answer.
  Send(kEndpoint, 2, DisableBytes(7));
  EXPECT_TRUE(Take(kEndpoint, 5).empty());

  // Client id 0 cannot be found by its endpoint: it stays registered.
  settings.client_id = 0;
  ASSERT_TRUE(Registered(0x50, settings));
  runtime_.DisconnectHost(0x50);
  EXPECT_TRUE(runtime_.HasLog("[NG] Disconnected host is not previously registered."));
  // Audio that is still on shows that the client survived the disconnection.
  EXPECT_TRUE(AudioOn());
}

TEST_F(NoisegaugeTest, ForeignNotificationsAndTimersChangeNothing) {
  EnableSpec settings;
  ASSERT_TRUE(Registered(kEndpoint, settings));
  // The second field is the notification type. The stranger below uses 0, a disconnection, so 1
  // stands for a type the nanoapp does not handle and must leave the registration alone.
  const MosaHostEndpointNotification other{kEndpoint, 1, 0};
  runtime_.Inject(ng_, 0, MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION, CFormBytes(other));
  EXPECT_TRUE(runtime_.HasLog("[NG] Unknown mosaHostEndpointNotification type: 1"));
  EXPECT_TRUE(runtime_.HostEndpointNotificationsOn(ng_, kEndpoint));
  // A timer event whose cookie is not the pause timer's is not ours.
  runtime_.Inject(ng_, 0, MOSA_EVENT_TIMER, {1, 2, 3, 4});
  EXPECT_FALSE(runtime_.HasLog("[NG] Timer event"));
  // An unknown host endpoint disconnecting leaves the registered client alone.
  const MosaHostEndpointNotification stranger{0x77, 0, 0};
  runtime_.Inject(ng_, 0, MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION, CFormBytes(stranger));
  EXPECT_TRUE(runtime_.HasLog("[NG] Disconnected host is not previously registered."));
  EXPECT_TRUE(AudioOn());
  // An answered unregistration is the final proof that none of the injected events removed the
  // client.
  Send(kEndpoint, 2, DisableBytes(7));
  EXPECT_EQ(Take(kEndpoint, 5).size(), 1u);
}

TEST_F(NoisegaugeTest, OnlyTheRegisteringSenderChangesARegistration) {
  EnableSpec settings;
  ASSERT_TRUE(Registered(kEndpoint, settings));
  // Same client id, different endpoint: the id belongs to whoever registered it first, so this
  // request is refused. The log's 67 is 0x43 in decimal.
  EXPECT_FALSE(Registered(0x43, settings));
  EXPECT_TRUE(runtime_.HasLog("[NG] Unable to serve new host endpoint 67"));
  Send(0x43, 2, DisableBytes(7));
  EXPECT_TRUE(Take(0x43, 5).empty());
  EXPECT_TRUE(runtime_.HostEndpointNotificationsOn(ng_, kEndpoint));
  EXPECT_TRUE(Registered(kEndpoint, settings));  // the owner may update it

  // Repeats the attempt from another nanoapp, which shows that ownership also separates nanoapp
  // senders from host endpoints.
  const uint32_t peer = runtime_.AddPeer({MOSA_APP_ID(0x77), 1, "peer", {}});
  noisegauge_DisableNoisegaugeRequest disable = noisegauge_DisableNoisegaugeRequest_init_zero;
  disable.client_id = 7;
  runtime_.SendFromPeer(peer, ng_, 0x8202, CFormBytes(disable));
  // Events from a peer are queued, so the runtime has to run before their effects can be checked.
  runtime_.RunUntilIdle();
  EXPECT_TRUE(
      runtime_.HasLog("[NG] Unable to unregister request from nanoapp endpoint " + std::to_string(peer)));
  EXPECT_TRUE(AudioOn());
}

TEST_F(NoisegaugeTest, RegistryHoldsEightClientsInOrder) {
  EnableSpec settings;
  settings.thresholds = {noisegauge::DB_80};
  for (uint16_t ep = 1; ep <= 5; ++ep) {
    settings.client_id = ep;
    ASSERT_TRUE(Registered(ep, settings));
  }
  // Removing a client from the middle must close the gap without reordering the rest; client 6
  // then joins at the end, giving 1, 2, 4, 5, 6.
  Send(3, 2, DisableBytes(3));
  ASSERT_EQ(Take(3, 5).size(), 1u);
  settings.client_id = 6;
  ASSERT_TRUE(Registered(6, settings));

  // One transition reaches the clients in registration order.
  SetLevel(70);
  // A transition needs an earlier record to compare with, so two records at 70 dB come before the
  // jump to 90 dB over the 80 dB threshold.
  runtime_.AdvanceBy(4 * kSecond);
  SetLevel(90);
  runtime_.AdvanceBy(2 * kSecond);
  std::vector<uint16_t> order;
  // Read straight from the runtime because Take returns one endpoint at a time and would hide the
  // order between clients.
  for (const auto& m : runtime_.TakeHostMessages()) {
    if (m.message_type == 6) order.push_back(m.host_endpoint);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 4, 5, 6}));

  // Five clients are registered at this point, so endpoints 7, 8 and 9 fill the registry to eight
  // and 10 is refused.
  for (uint16_t ep = 7; ep <= 10; ++ep) {
    settings.client_id = static_cast<uint8_t>(ep);
    EXPECT_EQ(Registered(ep, settings), ep <= 9) << ep;
  }
  EXPECT_TRUE(runtime_.HasLog("[NG] Reached maximum registered clients!"));
  EXPECT_TRUE(runtime_.HasLog("[NG] Unable to serve new host endpoint 10"));
  settings.client_id = 1;
  EXPECT_FALSE(Registered(1, settings));  // full: even an update is refused
}

TEST_F(NoisegaugeTest, TransitionReportsCarryBothLevelsAndHistory) {
  EnableSpec settings;
  settings.thresholds = {noisegauge::DB_70, noisegauge::DB_80};
  // Four seconds of history are two records: the one before the jump and the one after it.
  settings.transition_seconds = 4;
  SetLevel(66);
  ASSERT_TRUE(Registered(kEndpoint, settings));
  runtime_.AdvanceBy(6 * kSecond);
  EXPECT_TRUE(Reports(kEndpoint).empty());  // steady level, and no previous level at first

  SetLevel(86);
  runtime_.AdvanceBy(2 * kSecond);
  auto reports = Reports(kEndpoint);
  // The step from 66 to 86 dB passes both 70 and 80, yet one record gives one report, not one for
  // each threshold.
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_NEAR(r.latest_a_db(), 86, 0.1);
  EXPECT_NEAR(r.previous_a_db(), 66, 0.1);
  // The record is completed exactly at the end of the 2-second advance, so the report time equals
  // the current clock in milliseconds.
  EXPECT_EQ(r.time_ms(), runtime_.Now() / 1'000'000);
  ASSERT_EQ(r.history_size(), 2);
  EXPECT_NEAR(r.history(0).a_weighted_db(), 66, 0.1);
  EXPECT_NEAR(r.history(1).a_weighted_db(), 86, 0.1);
  EXPECT_EQ(r.history(1).band_db_size(), 25);
  // The unweighted level has its own offset, 25.843 against 25.83 for A-weighting, so a tone set
  // for 86 dB should read about 86.013 here.
  EXPECT_NEAR(r.history(1).flat_db(), 20 * std::log10(AmplitudeFor(86)) + 25.843, 0.05);
  EXPECT_EQ(r.exposure_size(), 0);

  // Down through 80: one report again.
  SetLevel(75);
  runtime_.AdvanceBy(2 * kSecond);
  EXPECT_EQ(Reports(kEndpoint).size(), 1u);
  // While the host sleeps no transition is reported.
  runtime_.SetHostAwake(false);
  // From 75 up to 90 dB crosses the 80 dB threshold, so the missing report is due to the sleeping
  // host and not to a steady level.
  SetLevel(90);
  runtime_.AdvanceBy(2 * kSecond);
  EXPECT_TRUE(Reports(kEndpoint).empty());
}

TEST_F(NoisegaugeTest, LoudExposureIsReportedAtEachClientsPace) {
  SetLevel(95);
  EnableSpec settings;
  settings.exposure = {{noisegauge::DB_90, 60}, {noisegauge::DB_80, 10}};  // 80 dB has no tally
  ASSERT_TRUE(Registered(1, settings));                                    // every 30 minutes
  settings.client_id = 2;
  settings.minutes = 1;
  ASSERT_TRUE(Registered(2, settings));
  settings.client_id = 3;
  // No pause between reports, so only the level can keep this client silent: the room stays at 95
  // dB and the client asks for 100.
  settings.minutes = 0;
  settings.exposure = {{noisegauge::DB_100, 1}};  // never that loud
  ASSERT_TRUE(Registered(3, settings));

  // Thirty seconds are 15 records, one short of the first report.
  runtime_.AdvanceBy(30 * kSecond);
  EXPECT_TRUE(Reports(1).empty());
  runtime_.AdvanceBy(2 * kSecond);  // the 16th record closes the first 30-second mean
  auto first = Reports(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].exposure_size(), 1);
  EXPECT_EQ(first[0].exposure(0).level(), noisegauge::DB_90);
  // The value is 600 after only 32 seconds of sound, so this field is not the plain time elapsed
  // since registration.
  EXPECT_EQ(first[0].exposure(0).seconds(), 600u);
  // An exposure report leaves both level fields unset, and its history is empty because these
  // clients asked for zero seconds of it.
  EXPECT_FALSE(first[0].has_latest_a_db());
  EXPECT_FALSE(first[0].has_previous_a_db());
  EXPECT_EQ(first[0].history_size(), 0);
  EXPECT_TRUE(runtime_.HasLog("[NG] Exposure for 600secs at 90db"));
  EXPECT_EQ(Reports(2).size(), 1u);

  runtime_.AdvanceBy(3 * kMinute);
  EXPECT_TRUE(Reports(1).empty());
  // First reported at 32 s, client 2 is due again at 92, 152 and 212 s; the clock now stands at
  // 212 s.
  EXPECT_EQ(Reports(2).size(), 3u);  // once a minute
  EXPECT_TRUE(Reports(3).empty());
  // Brings the clock to 212 + 1620 = 1832 s, which is exactly 30 minutes after client 1's first
  // report at 32 s.
  runtime_.AdvanceBy(27 * kMinute);
  EXPECT_EQ(Reports(1).size(), 1u);
}

TEST_F(NoisegaugeTest, ExposureWithoutPauseReportsEveryRecord) {
  SetLevel(92);
  EnableSpec settings;
  settings.exposure = {{noisegauge::DB_85, 30}};
  settings.minutes = 0;
  settings.exposure_seconds = 4;
  ASSERT_TRUE(Registered(kEndpoint, settings));
  // Forty seconds give 20 records. Reports start with the 16th and, with no pause set, follow on
  // each later record.
  runtime_.AdvanceBy(40 * kSecond);
  auto reports = Reports(kEndpoint);
  ASSERT_EQ(reports.size(), 5u);  // records 16 to 20
  EXPECT_EQ(reports.back().history_size(), 2);
}

TEST_F(NoisegaugeTest, FailedReportsAreRetriedOrSkipped) {
  EnableSpec settings;
  settings.thresholds = {noisegauge::DB_80};
  settings.exposure = {{noisegauge::DB_85, 30}};
  settings.minutes = 30;
  ASSERT_TRUE(Registered(1, settings));
  settings.client_id = 2;
  ASSERT_TRUE(Registered(2, settings));

  // No heap for the first client's transition report: the others are skipped this time.
  SetLevel(70);
  runtime_.AdvanceBy(4 * kSecond);
  SetLevel(90);
  // Makes the next allocation fail, which is the one for client 1's report, as client 1 registered
  // first.
  runtime_.FailAllocation(1);
  runtime_.AdvanceBy(2 * kSecond);
  EXPECT_TRUE(Reports(1).empty());
  EXPECT_TRUE(Reports(2).empty());
  EXPECT_TRUE(HasLogStarting("[NG] OOM at api_manager:"));

  // An exposure report that could not be sent is not counted: the next record tries again.
  runtime_.AdvanceBy(24 * kSecond);
  runtime_.FailHostMessages(1);
  runtime_.AdvanceBy(2 * kSecond);  // the 16th record: first exposure
  EXPECT_TRUE(Reports(1).empty());
  // Take is used instead of Reports because the check below needs the length of the encoded
  // message. Both clients have the same settings, so client 2's size is also the size of client
  // 1's failed report.
  const auto sent = Take(2, 6);  // the same report, sent
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(runtime_.HasLog("[NG] Failed ReportExposure to client 7, bytes_written=" +
                              std::to_string(sent[0].bytes.size())));
  runtime_.AdvanceBy(2 * kSecond);
  // Client 1's pause did not start with the failed attempt, so it is served again 2 seconds later.
  EXPECT_EQ(Reports(1).size(), 1u);
  EXPECT_TRUE(Reports(2).empty());  // client 2 waits its 30 minutes
}

TEST_F(NoisegaugeTest, CurrentLevelWithHistory) {
  EnableSpec settings;
  ASSERT_TRUE(Registered(kEndpoint, settings));
  SetLevel(70);
  runtime_.AdvanceBy(6 * kSecond);
  // Fewer records than asked for: the report holds what there is.
  Send(kEndpoint, 3, CurrentBytes(7, 60));
  auto early = Reports(kEndpoint);
  ASSERT_EQ(early.size(), 1u);
  // Sixty seconds were asked for but only 6 have been recorded, hence three entries.
  EXPECT_EQ(early[0].history_size(), 3);
  EXPECT_NEAR(early[0].latest_a_db(), 70, 0.1);
  EXPECT_EQ(early[0].latest_a_db(), early[0].previous_a_db());

  runtime_.AdvanceBy(60 * kSecond);
  // The expected entry count is the seconds halved and rounded down, up to 30. So 61 still gives
  // 30 without a warning, while 62 asks for 31 and is cut with one. The table expects 256 to act
  // like 0, with neither history nor warning. The 33 records made so far are enough for the
  // largest case.
  const struct {
    uint32_t seconds;
    int entries;
    bool warned;
  } cases[] = {{0, 0, false},  {1, 0, false},   {2, 1, false},   {61, 30, false},
               {62, 30, true}, {255, 30, true}, {256, 0, false}, {9, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Marks where the log stands before the request, so that only lines logged for this case are
    // searched.
    const size_t warnings_before = runtime_.Logs().size();
    Send(kEndpoint, 3, CurrentBytes(7, c.seconds));
    auto reports = Reports(kEndpoint);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].history_size(), c.entries);
    bool warned = false;
    for (size_t i = warnings_before; i < runtime_.Logs().size(); ++i) {
      warned |= runtime_.Logs()[i].text == "[NG] Seconds of history requested: " + std::to_string(c.seconds) +
                                               " exceeds maximum allowed of 60";
    }
    EXPECT_EQ(warned, c.warned);
  }

  // Client 8 was never registered, so being the right endpoint is not enough to get a report.
  Send(kEndpoint, 3, CurrentBytes(8, 2));
  EXPECT_TRUE(Reports(kEndpoint).empty());
  EXPECT_TRUE(runtime_.HasLog("[NG] Client with CurrentNoisegaugeRequest is not registered."));
  EXPECT_TRUE(runtime_.HasLog("[NG] Current volume reporting failed."));
}

TEST_F(NoisegaugeTest, HeapFailuresDropTheReportWithoutLeaks) {
  EnableSpec settings;
  ASSERT_TRUE(Registered(kEndpoint, settings));
  runtime_.AdvanceBy(4 * kSecond);
  for (size_t nth : {1u, 2u}) {  // the C form, then the encoded bytes
    SCOPED_TRACE(nth);
    runtime_.FailAllocation(nth);
    Send(kEndpoint, 3, CurrentBytes(7, 10));
    EXPECT_TRUE(Reports(kEndpoint).empty());
    EXPECT_TRUE(HasLogStarting("[NG] OOM at api_manager:"));
    // When the second allocation fails, the first block has to be freed on the way out; a
    // forgotten release would leave one live block.
    EXPECT_EQ(runtime_.Heap(ng_).live_blocks, 0u);
  }
  EXPECT_EQ(CountLogs("[NG] Current volume reporting failed."), 2u);
  // The same request succeeds once allocations work again, so a failed report leaves the
  // registration intact.
  Send(kEndpoint, 3, CurrentBytes(7, 10));
  EXPECT_EQ(Reports(kEndpoint).size(), 1u);

  runtime_.FailHostMessages(1);
  Send(kEndpoint, 3, CurrentBytes(7, 10));
  EXPECT_EQ(CountLogs("[NG] Current volume reporting failed."), 3u);
}

// Adds a peer nanoapp that acts as the client and records the events it receives. Event types
// 0x8201 to 0x8206 play the parts of host message types 1 to 6, with C structs as payload, and
// 0x8207 carries the interval reports that host clients do not get.
class NanoappClientTest : public NoisegaugeTest {
 protected:
  NanoappClientTest() {
    peer_ = runtime_.AddPeer(
        {MOSA_APP_ID(0x1234), 1, "client", [this](mosa::Runtime&, const mosa::PeerEvent& e) {
           // The structs are copied out so that tests can examine them after the callback has
           // returned. The type is recorded even for events without data, which is how the answers
           // are counted.
           if (e.event_type == 0x8206 && e.data != nullptr) {
             responses_.push_back(*static_cast<const noisegauge_NoisegaugeResponse*>(e.data));
           } else if (e.event_type == 0x8207 && e.data != nullptr) {
             intervals_.push_back(*static_cast<const noisegauge_NoisegaugeIntervalReport*>(e.data));
           }
           types_.push_back(e.event_type);
         }});
  }

  // Fills the C form by hand, so the has_ flags must be set along with the values: nanopb uses
  // them to tell an optional field that is present from one that is merely zero.
  void Enable(uint8_t client_id, uint8_t interval_id) {
    noisegauge_EnableNoisegaugeRequest request = noisegauge_EnableNoisegaugeRequest_init_zero;
    request.has_client_id = true;
    request.client_id = client_id;
    request.has_interval_settings = true;
    request.interval_settings.has_interval_id = true;
    request.interval_settings.interval_id = interval_id;
    request.exposure_settings.minutes_between_exposure_reports = 30;
    runtime_.SendFromPeer(peer_, ng_, 0x8201, CFormBytes(request));
    runtime_.RunUntilIdle();
  }

  size_t Count(uint16_t type) const {
    size_t n = 0;
    for (uint16_t t : types_) n += t == type;
    return n;
  }

  uint32_t peer_ = 0;
  std::vector<noisegauge_NoisegaugeResponse> responses_;
  std::vector<noisegauge_NoisegaugeIntervalReport> intervals_;
  std::vector<uint16_t> types_;
};

TEST_F(NanoappClientTest, RegistersGetsIntervalReportsAndLeaves) {
  SetLevel(63);
  Enable(3, 1);
  ASSERT_EQ(Count(0x8204), 1u);
  EXPECT_TRUE(AudioOn());
  // Interval id 1 means a report every 10 seconds. The first record comes at 2 s, so the first
  // report is due at 12 s and nothing may arrive by 10 s.
  runtime_.AdvanceBy(10 * kSecond);
  EXPECT_TRUE(intervals_.empty());  // the first record only starts the clock
  runtime_.AdvanceBy(2 * kSecond);
  ASSERT_EQ(intervals_.size(), 1u);
  const auto& report = intervals_[0];
  EXPECT_EQ(report.entries_count, 1);
  EXPECT_TRUE(report.entries[0].has_flat_db);
  EXPECT_TRUE(report.entries[0].has_a_weighted_db);
  EXPECT_NEAR(report.entries[0].a_weighted_db, 63, 0.1);
  runtime_.AdvanceBy(30 * kSecond);
  // Further reports fall at 22, 32 and 42 s, which makes four in all.
  EXPECT_EQ(intervals_.size(), 4u);

  noisegauge_CurrentNoisegaugeRequest current = noisegauge_CurrentNoisegaugeRequest_init_zero;
  current.client_id = 3;
  current.history_seconds = 4;
  runtime_.SendFromPeer(peer_, ng_, 0x8203, CFormBytes(current));
  runtime_.RunUntilIdle();
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_TRUE(responses_[0].has_time_ms);
  EXPECT_TRUE(responses_[0].has_latest_a_db);
  EXPECT_NEAR(responses_[0].latest_a_db, 63, 0.1);
  EXPECT_EQ(responses_[0].history_count, 2);
  EXPECT_EQ(responses_[0].history[1].band_db_count, 25);

  noisegauge_DisableNoisegaugeRequest disable = noisegauge_DisableNoisegaugeRequest_init_zero;
  disable.client_id = 3;
  runtime_.SendFromPeer(peer_, ng_, 0x8202, CFormBytes(disable));
  runtime_.RunUntilIdle();
  EXPECT_EQ(Count(0x8205), 1u);
  EXPECT_FALSE(AudioOn());
  runtime_.AdvanceBy(20 * kSecond);
  // Twenty seconds would have brought two more reports if the client were still registered.
  EXPECT_EQ(intervals_.size(), 4u);
}

TEST_F(NanoappClientTest, ThirtySecondClientsHearOnlyTheirInterval) {
  // Interval id 2 means 30 seconds: counted from the first record at 2 s, reports are due at 32
  // and 62 s.
  Enable(4, 2);
  EnableSpec host;
  // The host client asks for the 10-second interval. Were its reports to reach the peer as well,
  // the count at 32 s would be higher than one.
  host.interval_id = 1;
  ASSERT_TRUE(Registered(kEndpoint, host));  // host clients get no interval reports
  runtime_.AdvanceBy(32 * kSecond);
  EXPECT_EQ(intervals_.size(), 1u);
  runtime_.AdvanceBy(30 * kSecond);
  EXPECT_EQ(intervals_.size(), 2u);
  // Inspects everything the nanoapp sent, so an interval report addressed elsewhere or broadcast
  // would also be caught.
  for (const auto& e : runtime_.SentEvents()) {
    if (e.event_type == 0x8207) {
      EXPECT_EQ(e.target_instance_id, peer_);
    }
  }
}

TEST_F(NanoappClientTest, RequestsWithoutSenderOrDataAreIgnored) {
  noisegauge_EnableNoisegaugeRequest request = noisegauge_EnableNoisegaugeRequest_init_zero;
  request.client_id = 5;
  // Instance id 0 is not accepted as a client, so the request is dropped before anything is
  // registered.
  runtime_.Inject(ng_, 0, 0x8201, CFormBytes(request));
  EXPECT_TRUE(runtime_.HasLog("[NG] HandleEvent, got invalid nanoapp client id: 0"));
  // Injected without a payload: the sender is valid, but there is no struct to read.
  runtime_.Inject(ng_, peer_, 0x8201);
  runtime_.Inject(ng_, peer_, 0x8203);
  // No event at all reached the peer, not even an answer to the enable request.
  EXPECT_TRUE(types_.empty());
  EXPECT_FALSE(AudioOn());
  // This request is well formed but comes from a peer that never registered, so it ends in a log
  // line and no response.
  noisegauge_CurrentNoisegaugeRequest current = noisegauge_CurrentNoisegaugeRequest_init_zero;
  current.client_id = 5;
  runtime_.SendFromPeer(peer_, ng_, 0x8203, CFormBytes(current));
  runtime_.RunUntilIdle();
  EXPECT_TRUE(responses_.empty());
  EXPECT_TRUE(runtime_.HasLog("[NG] Current volume reporting failed."));
}

TEST_F(NoisegaugeTest, MicrophoneRestsWhileTheHostSleepsInAQuietRoom) {
  // At 45 dB the pause is 30 seconds; the quieter 35 dB below lengthens it to 60. The microphone
  // is off meanwhile and one timer is pending.
  SleepAt(45);
  EXPECT_FALSE(AudioOn());
  EXPECT_EQ(runtime_.ActiveTimers(ng_), 1u);
  EXPECT_TRUE(runtime_.HasLog("[NG] Timer for 30 seconds"));

  SetLevel(35);
  runtime_.AdvanceBy(30 * kSecond);
  EXPECT_TRUE(runtime_.HasLog("[NG] Timer event"));
  EXPECT_TRUE(AudioOn());
  EXPECT_EQ(runtime_.ActiveTimers(ng_), 0u);
  // The first buffer after the pause follows a gap: the missed periods are filled in, and its
  // stale first frame is skipped, so the level is that of the quiet room alone.
  runtime_.AdvanceBy(2 * kSecond);
  // The 30-second pause missed 15 records of 2 seconds each.
  EXPECT_TRUE(HasLogStarting("[NG] Backfilling 15 samples at "));
  EXPECT_FALSE(AudioOn());
  EXPECT_TRUE(runtime_.HasLog("[NG] Timer for 60 seconds"));

  SetLevel(70);
  // Sixty seconds for the timer to fire, then 2 seconds for one buffer at the new level.
  runtime_.AdvanceBy(62 * kSecond);
  EXPECT_TRUE(AudioOn());  // 70 dB: no pause
  runtime_.SetHostAwake(true);
  SetLevel(35);
  runtime_.AdvanceBy(10 * kSecond);
  EXPECT_TRUE(AudioOn());  // awake: no pause whatever the level

  // A timer that fires after the last client left switches nothing on.
  runtime_.SetHostAwake(false);
  // With the host asleep again, one record at 35 dB is enough to start another pause, so the
  // client leaves below while a timer is pending.
  runtime_.AdvanceBy(2 * kSecond);
  ASSERT_FALSE(AudioOn());
  Send(kEndpoint, 2, DisableBytes(7));
  // Long enough for the 60-second pause to run out; with no client left the microphone must stay
  // off and no new timer may start.
  runtime_.AdvanceBy(60 * kSecond);
  EXPECT_FALSE(AudioOn());
  EXPECT_EQ(runtime_.ActiveTimers(ng_), 0u);
}

TEST_F(NoisegaugeTest, NoSuitableAudioSource) {
  // The first source has too low a rate. The second has the rate that is accepted further down, so
  // it is its durations that rule it out.
  runtime_.SetAudioSources({{"slow", 8000}, {"short", 16000, 20'000'000, 1'000'000'000}});
  EnableSpec settings;
  // Registration is answered even without a usable source; only the audio request is missing.
  EXPECT_TRUE(Registered(kEndpoint, settings));
  EXPECT_TRUE(runtime_.HasLog("[NG] Found no suitable audio source"));
  EXPECT_FALSE(runtime_.AudioEnabled(ng_, 0));
  // The client leaves first so that registering again makes the nanoapp search the new list of
  // sources.
  Send(kEndpoint, 2, DisableBytes(7));

  runtime_.SetAudioSources({{"slow", 8000}, {"mic", 16000}});
  EXPECT_TRUE(Registered(kEndpoint, settings));
  // Handles follow the position in the list, so the suitable second entry is handle 1.
  EXPECT_TRUE(runtime_.AudioEnabled(ng_, 1));
  EXPECT_TRUE(runtime_.HasLog("[NG] Requested audio from handle 1, status: 1"));
}

TEST_F(NoisegaugeTest, UnloadDuringAPauseLeavesNothingBehind) {
  SleepAt(35);
  ASSERT_EQ(runtime_.ActiveTimers(ng_), 1u);
  // Unloads inside the test to inspect the report, with a client registered, the microphone paused
  // and the timer still running.
  const mosa::UnloadReport report = runtime_.Unload(ng_);
  EXPECT_TRUE(report.ok);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(report.released.empty()) << "left on: " << report.released.front();
  EXPECT_EQ(CountLogs("[NG] disabling detection"), 2u);  // the pause, then the end
}

}  // namespace
