// Host messages, events between nanoapps, peers, nanoapp information, host endpoints and the heap.
#include <gtest/gtest.h>

#include "sample_client.h"

namespace {

using sample::Client;
using sample::LoadOrFail;
using sample::Pack;

// Event type the tests send between nanoapps; the runtime accepts it, unlike the 0x7FFF tried in
// RefusedSendsFreeTheirData.
constexpr uint16_t kUserEvent = 0x8100;

TEST(HostMessages, EchoCarriesEndpointTypeAndBytesAndIsFreed) {
  mosa::Runtime runtime;
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  // The two commands use different endpoints, so each echo can be matched to the command it
  // answers.
  app.Command(sample::kEcho, {0xde, 0xad}, 0x42);
  app.Command(sample::kEcho, {}, 0x43);  // no payload: a null message of size 0
  std::vector<mosa::HostMessage> echoes = app.Reports(sample::kEcho);
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_EQ(echoes[0].host_endpoint, 0x42);
  EXPECT_EQ(echoes[0].bytes, (mosa::Bytes{0xde, 0xad}));
  EXPECT_EQ(echoes[0].permissions, 0u);
  EXPECT_EQ(echoes[1].host_endpoint, 0x43);
  EXPECT_TRUE(echoes[1].bytes.empty());
  // Both sends are done by now, so a missed free callback would show up as a live block.
  EXPECT_EQ(runtime.Heap(app.id()).live_blocks, 0u);
}

// One send attempt: the module to load, the permission bits it puts on the message, and whether
// the message should reach the host.
struct PermissionCase {
  const char* name;
  const char* module;
  uint32_t permissions;
  bool sent;
};

class Permissions : public testing::TestWithParam<PermissionCase> {};

TEST_P(Permissions, OnlyHeldPermissionsMaySend) {
  mosa::Runtime runtime;
  Client app(runtime, LoadOrFail(runtime, GetParam().module));
  app.Command(sample::kPermissions, Pack(GetParam().permissions));
  std::vector<mosa::HostMessage> sent = app.Reports(sample::kPermissions);
  // A refused message must not turn up at all, not even with its permissions stripped.
  ASSERT_EQ(sent.size(), GetParam().sent ? 1u : 0u);
  if (GetParam().sent) {
    EXPECT_EQ(sent[0].permissions, GetParam().permissions);
  }
  EXPECT_EQ(runtime.Heap(app.id()).live_blocks, 0u);  // freed also when refused
}

// The first and last rows ask for the same permission from different modules, so the outcome
// depends on what the module holds and not on the bits alone.
INSTANTIATE_TEST_SUITE_P(HostMessages, Permissions,
                         testing::Values(PermissionCase{"AudioHeld", SAMPLE_SO, MOSA_PERMISSION_AUDIO, true},
                                         PermissionCase{"NotHeld", SAMPLE_SO, 2, false},
                                         PermissionCase{"AudioNotHeld", SAMPLE_NO_AUDIO_SO,
                                                        MOSA_PERMISSION_AUDIO, false}),
                         [](const testing::TestParamInfo<PermissionCase>& p) { return p.param.name; });

TEST(HostMessages, FailedAndOversizedSendsStillFreeThePayload) {
  mosa::Options options;
  // Puts the limit between the payloads below: 9 bytes are refused, while exactly 8 still pass.
  options.max_host_message_size = 8;
  mosa::Runtime runtime(options);
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  // Affects one send only. The 1-byte echo is within the limit, so nothing but this injected
  // failure can stop it.
  runtime.FailHostMessages(1);
  app.Command(sample::kEcho, {1});
  app.Command(sample::kEcho, mosa::Bytes(9, 0x55));
  EXPECT_TRUE(app.Reports(sample::kEcho).empty());
  app.Command(sample::kEcho, mosa::Bytes(8, 0x55));
  EXPECT_EQ(app.Reports(sample::kEcho).size(), 1u);
  // Covers all three payloads, the two refused and the one delivered.
  EXPECT_EQ(runtime.Heap(app.id()).live_blocks, 0u);
}

TEST(Events, ReachTheTargetFromTheSenderAndAreFreedAfterwards) {
  mosa::Runtime runtime;
  Client a(runtime, LoadOrFail(runtime, SAMPLE_SO));
  Client b(runtime, LoadOrFail(runtime, SAMPLE_SECOND_SO));
  // Ask yields an optional, so a reply that never comes fails this comparison as well as a reply
  // of 0.
  EXPECT_EQ(a.Ask<uint8_t>(sample::kSendEvent, Pack(b.id(), kUserEvent, uint8_t{1})), uint8_t{1});
  auto got = b.Last<sample::UserEventReport>(sample::kNanoappEventData);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, a.id());
  EXPECT_EQ(got->event_type, kUserEvent);
  EXPECT_EQ(got->word, sample::kEventWord);  // still intact while the target handled it
  // Checked on the sender's heap: `a` allocated the event data, although `b` was the one to read
  // it.
  EXPECT_EQ(runtime.Heap(a.id()).live_blocks, 0u);
  ASSERT_EQ(runtime.SentEvents().size(), 1u);
  EXPECT_TRUE(runtime.SentEvents()[0].accepted);
}

TEST(Events, RefusedSendsFreeTheirData) {
  mosa::Runtime runtime;
  Client a(runtime, LoadOrFail(runtime, SAMPLE_SO));
  // No nanoapp has the id 999; the event type is the one that works in the test above, so the
  // target alone causes the refusal.
  EXPECT_EQ(a.Ask<uint8_t>(sample::kSendEvent, Pack(uint32_t{999}, kUserEvent, uint8_t{1})), uint8_t{0});
  // Here the target exists, being the sender itself, so only the type 0x7FFF can be the reason.
  EXPECT_EQ(a.Ask<uint8_t>(sample::kSendEvent, Pack(a.id(), uint16_t{0x7FFF}, uint8_t{1})), uint8_t{0});
  EXPECT_EQ(runtime.Heap(a.id()).live_blocks, 0u);
  // Refused sends are recorded too, which is why SentEvents carries an `accepted` flag.
  EXPECT_EQ(runtime.SentEvents().size(), 2u);
  EXPECT_TRUE(a.Reports(sample::kNanoappEventData).empty());
}

TEST(Peers, NanoappInfoEventsAndLookupFollowStartsAndStops) {
  mosa::Runtime runtime;
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  // Passing false adds the peer without starting it, so the first lookup must miss.
  uint32_t peer = runtime.AddSoundDetectionPeer(false);
  auto info = app.Ask<sample::NanoappInfoResult>(sample::kNanoappInfo, Pack(mosa::kSoundDetectionAppId));
  ASSERT_TRUE(info);
  // `present` tells whether the lookup call exists in this runtime, `found` whether it located the
  // app. WithoutTheOptionalCallsTheLookupFindsNothing covers the case where `present` is false.
  EXPECT_TRUE(info->present);
  EXPECT_FALSE(info->found);

  runtime.StartPeer(peer);
  auto started = app.Last<sample::InfoReport>(sample::kNanoappEvent);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->event_type, MOSA_EVENT_NANOAPP_STARTED);
  EXPECT_EQ(started->app_id, 0x5175656E64001030ull);
  EXPECT_EQ(started->instance_id, peer);
  // Asked again after each change, because `info` is only a snapshot of one reply.
  info = app.Ask<sample::NanoappInfoResult>(sample::kNanoappInfo, Pack(mosa::kSoundDetectionAppId));
  EXPECT_TRUE(info->found);
  EXPECT_EQ(info->instance_id, peer);

  runtime.StopPeer(peer);
  EXPECT_EQ(app.Last<sample::InfoReport>(sample::kNanoappEvent)->event_type, MOSA_EVENT_NANOAPP_STOPPED);
  info = app.Ask<sample::NanoappInfoResult>(sample::kNanoappInfo, Pack(mosa::kSoundDetectionAppId));
  EXPECT_FALSE(info->found);
}

TEST(Peers, LoadingAnotherNanoappIsAnnounced) {
  mosa::Runtime runtime;
  Client a(runtime, LoadOrFail(runtime, SAMPLE_SO));
  // Loaded second on purpose: `a` must already be running to receive the start event.
  uint32_t b = LoadOrFail(runtime, SAMPLE_SECOND_SO);
  auto started = a.Last<sample::InfoReport>(sample::kNanoappEvent);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->instance_id, b);
  // The id ends in 10F1, the second sample's own number, so the event is not about `a` itself.
  EXPECT_EQ(started->app_id, 0x5175656E640010F1ull);
  EXPECT_TRUE(runtime.Unload(b).ok);
  EXPECT_EQ(a.Last<sample::InfoReport>(sample::kNanoappEvent)->event_type, MOSA_EVENT_NANOAPP_STOPPED);
}

TEST(Peers, WithoutTheOptionalCallsTheLookupFindsNothing) {
  mosa::Options options;
  options.optional_calls = false;
  mosa::Runtime runtime(options);
  // A peer and an endpoint are both set up, so the empty answers below come from the missing calls
  // and not from having nothing to find.
  runtime.AddSoundDetectionPeer();
  runtime.AddHostEndpoint({sample::kEndpoint, "com.quenda.orvik.brevix", ""});
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  auto info = app.Ask<sample::NanoappInfoResult>(sample::kNanoappInfo, Pack(mosa::kSoundDetectionAppId));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->present);
  app.Command(sample::kEndpointInfo);
  // The nanoapp still answers, with an empty body, so one report is expected rather than none.
  ASSERT_EQ(app.Reports(sample::kEndpointInfo).size(), 1u);
  EXPECT_TRUE(app.Reports(sample::kEndpointInfo)[0].bytes.empty());
}

TEST(Peers, SoundDetectionKeepsClientsAndSendsThemResults) {
  mosa::Runtime runtime;
  uint32_t peer = runtime.AddSoundDetectionPeer();
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  app.Command(sample::kSendEvent, Pack(peer, mosa::kSoundDetectionRegisterEvent, uint8_t{0}));
  // Registering is an ordinary event to the peer; the peer keeps the sender's instance id as its
  // client.
  EXPECT_EQ(runtime.SoundDetectionClients(), (std::vector<uint32_t>{app.id()}));
  ASSERT_EQ(runtime.PeerEvents(peer).size(), 1u);
  EXPECT_EQ(runtime.PeerEvents(peer)[0].sender_instance_id, app.id());

  // Returns how many clients the result went to: one here, and none after the unregister event
  // below.
  EXPECT_EQ(runtime.SendSoundDetectionResult({0x0a, 0x01, 0x02}), 1u);
  auto result = app.Last<sample::UserEventReport>(sample::kNanoappEventData);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->sender, peer);
  EXPECT_EQ(result->event_type, mosa::kSoundDetectionResultEvent);
  // `word` is the first four bytes of the event data. The payload 0a 01 02 is three bytes long, so
  // it is preceded by 03 00 00 00.
  EXPECT_EQ(result->word, 3u);  // the u32 little-endian length leads the data

  app.Command(sample::kSendEvent, Pack(peer, mosa::kSoundDetectionUnregisterEvent, uint8_t{0}));
  EXPECT_TRUE(runtime.SoundDetectionClients().empty());
  EXPECT_EQ(runtime.SendSoundDetectionResult({0x0a}), 0u);
}

TEST(HostEndpoints, InfoNotificationsAndDisconnect) {
  mosa::Runtime runtime;
  runtime.AddHostEndpoint({sample::kEndpoint, "com.quenda.orvik.brevix", "tag"});
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  app.Command(sample::kEndpointInfo);
  // Nothing was added under 0x99, so this request must bring back an empty name.
  app.Command(sample::kEndpointInfo, {}, 0x99);
  std::vector<mosa::HostMessage> names = app.Reports(sample::kEndpointInfo);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(std::string(names[0].bytes.begin(), names[0].bytes.end()), "com.quenda.orvik.brevix");
  EXPECT_TRUE(names[1].bytes.empty());

  EXPECT_EQ(app.Ask<uint8_t>(sample::kNotifications), uint8_t{1});
  EXPECT_TRUE(runtime.HostEndpointNotificationsOn(app.id(), sample::kEndpoint));
  runtime.DisconnectHost(sample::kEndpoint);
  EXPECT_EQ(app.Last<uint16_t>(sample::kEndpointNotification), sample::kEndpoint);
  // The disconnect also ends the registration, so the second disconnect below sends nothing and
  // the report count stays at 1.
  EXPECT_FALSE(runtime.HostEndpointNotificationsOn(app.id(), sample::kEndpoint));
  runtime.DisconnectHost(sample::kEndpoint);
  EXPECT_EQ(app.Reports(sample::kEndpointNotification).size(), 1u);
}

TEST(HostEndpoints, LongPackageNamesAreCutInsideTheRecord) {
  mosa::Runtime runtime;
  runtime.AddHostEndpoint({sample::kEndpoint, std::string(200, 'p'), std::string(200, 't')});
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  app.Command(sample::kEndpointInfo);
  ASSERT_EQ(app.Reports(sample::kEndpointInfo).size(), 1u);
  // The 200-character name is cut to one less than the field size, leaving room for its
  // terminator.
  EXPECT_EQ(app.Reports(sample::kEndpointInfo)[0].bytes.size(), MOSA_HOST_ENDPOINT_NAME_MAX - 1u);
}

TEST(Heap, FailureInjectionAndBadFrees) {
  mosa::Runtime runtime;
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  // Makes a single allocation fail: the first echo is lost, the next one goes through.
  runtime.FailAllocation(1);
  app.Command(sample::kEcho, {1});
  EXPECT_TRUE(app.Reports(sample::kEcho).empty());
  EXPECT_TRUE(runtime.HasLog("[SA] no heap for report 1"));
  app.Command(sample::kEcho, {2});
  EXPECT_EQ(app.Reports(sample::kEcho).size(), 1u);

  // Stays in force, unlike the single failure above, and the limit itself is still allowed: 9
  // bytes fail, 8 succeed.
  runtime.FailAllocationsAbove(8);
  app.Command(sample::kEcho, mosa::Bytes(9, 1));
  app.Command(sample::kEcho, mosa::Bytes(8, 1));
  // The echo of {2} and the 8-byte one.
  EXPECT_EQ(app.Reports(sample::kEcho).size(), 2u);
  // The injected failure and the 9-byte request.
  EXPECT_EQ(runtime.Heap(app.id()).failed_allocations, 2u);

  app.Command(sample::kBadFree);
  ASSERT_FALSE(runtime.Errors().empty());
  // The bad free becomes a recorded error and the runtime goes on; back() picks the newest entry.
  EXPECT_NE(runtime.Errors().back().find("not a live heap block"), std::string::npos);
}

TEST(Events, InjectedEventsCarryTheirSenderAndData) {
  mosa::Runtime runtime;
  Client app(runtime, LoadOrFail(runtime, SAMPLE_SO));
  EXPECT_TRUE(runtime.NanoappInfoEventsOn(app.id()));
  // Little-endian bytes, so the nanoapp reads them as 0x12345678.
  runtime.Inject(app.id(), 0x12345, 0x8123, {0x78, 0x56, 0x34, 0x12});
  // A local that lives to the end of the test, because InjectRaw is handed its address.
  const uint32_t kept = 0xCAFEF00Du;
  runtime.InjectRaw(app.id(), 0, 0x8124, &kept);
  runtime.Inject(app.id(), 9, 0x8125);  // no data
  // Takes the messages out of the runtime, so the next line must find none left.
  std::vector<mosa::HostMessage> taken = runtime.TakeHostMessages();
  EXPECT_TRUE(runtime.HostMessages().empty());
  std::vector<sample::UserEventReport> events;
  for (const mosa::HostMessage& m : taken) {
    // The nanoapp may send other reports as well; only those about events are decoded.
    if (m.message_type != sample::kNanoappEventData) continue;
    sample::UserEventReport event;
    // The size must match before the copy, otherwise memcpy could read past the message.
    ASSERT_EQ(m.bytes.size(), sizeof event);
    std::memcpy(&event, m.bytes.data(), sizeof event);
    events.push_back(event);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].sender, 0x12345u);
  EXPECT_EQ(events[0].word, 0x12345678u);
  EXPECT_EQ(events[1].event_type, 0x8124);
  EXPECT_EQ(events[1].word, kept);
  // An event without data is reported with a zero word.
  EXPECT_EQ(events[2].word, 0u);
}

}  // namespace
