// Clients of tamsin.so: the three-client list, nanoapp clients with their events and in-memory
// records, exact message bytes, and heap and send failures.

#include <gtest/gtest.h>

#include <cstring>

#include "pb_encode.h"
#include "tamsin.pb.h"
#include "tamsin_fixture.h"

namespace tamsin_test {
namespace {

constexpr float kG = 9.80665f;
constexpr uint16_t kEventEnable = 0x8001;
constexpr uint16_t kEventDisable = 0x8002;
constexpr uint16_t kEventUpdate = 0x8003;
constexpr uint16_t kEventConfigure = 0x8005;
constexpr uint16_t kEventAck = 0x8000;
constexpr uint16_t kEventResult = 0x8100;

mosa::Bytes Bytes(std::initializer_list<uint8_t> bytes) {
  return mosa::Bytes(bytes);
}

mosa::Bytes ExpectedFaceUp() {
  tamsin_wire::CarriedPositionResult result;
  result.set_position(2);
  result.mutable_stationary_context()->set_stationary_type(2);
  auto* entry = result.mutable_stationary_context()->add_orientations();
  entry->set_orientation(3);
  entry->set_confidence(1.0f);
  return Encode(result);
}

// What a nanoapp client saw of one event from tamsin, read during its handler.
struct PeerSaw {
  uint16_t type;
  uint32_t sender;
  mosa::Bytes ack;       // 0x8000: the one-byte record
  uint8_t position = 0;  // 0x8100: the record's fields
  uint8_t stationary_type = 0;
  mosa::Bytes encoded;  // 0x8100: the record encoded through its own orientation routine
};

class TamsinClients : public TamsinTest {
 protected:
  void AddPeer() {
    mosa::PeerSpec peer_setup;
    peer_setup.app_id = MOSA_APP_ID(0x0010AA);
    peer_setup.name = "client";
    peer_setup.on_event = [this](mosa::Runtime&, const mosa::PeerEvent& event) {
      PeerSaw saw{event.event_type, event.sender_instance_id, {}, 0, 0, {}};
      if (event.event_type == kEventAck && event.data != nullptr) {
        const auto* ack = static_cast<const uint8_t*>(event.data);
        saw.ack.assign(ack, ack + 1);
      } else if (event.event_type == kEventResult && event.data != nullptr) {
        CarriedPositionResult record;
        std::memcpy(&record, event.data, sizeof(record));
        saw.position = record.position;
        saw.stationary_type = record.stationary_context.stationary_type;
        size_t size = 0;
        EXPECT_TRUE(pb_get_encoded_size(&size, CarriedPositionResult_fields, &record));
        saw.encoded.resize(size);
        pb_ostream_t stream = pb_ostream_from_buffer(saw.encoded.data(), size);
        EXPECT_TRUE(pb_encode(&stream, CarriedPositionResult_fields, &record));
      }
      seen_.push_back(saw);
    };
    peer_ = runtime_.AddPeer(peer_setup);
  }
  void FromPeer(uint16_t type, const mosa::Bytes& data = {}) {
    ASSERT_TRUE(runtime_.SendFromPeer(peer_, tamsin_, type, data));
  }
  static mosa::Bytes ConfigRecord(uint8_t which, uint16_t which_padding, uint8_t preset) {
    CarriedPositionConfigRequest record = CarriedPositionConfigRequest_init_zero;
    record.which_request = static_cast<pb_size_t>(which | (which_padding << 8));
    record.request.preset = static_cast<MotionDetectorPreset>(preset);
    mosa::Bytes bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
  }

  uint32_t peer_ = 0;
  std::vector<PeerSaw> seen_;
};

TEST_F(TamsinClients, AtMostThreeClients) {
  size_t sensor_calls = 0;
  for (uint16_t endpoint : {0x41, 0x42, 0x43, 0x44}) {
    Request(101, {}, endpoint);
    EXPECT_EQ(TakeAcks(endpoint), (std::vector<uint32_t>{1})) << endpoint;
    if (endpoint == 0x41) {
      sensor_calls = runtime_.SensorConfigurations().size();
    }
  }
  EXPECT_EQ(runtime_.SensorConfigurations().size(), sensor_calls);  // requested once
  EXPECT_TRUE(HasLog("[Tamsin] Already enabled by 2 other clients."));
  EXPECT_TRUE(HasLog("[Tamsin] Client list is full. Cannot add new clients."));
  Request(101, {}, 0x42);
  EXPECT_TRUE(HasLog("[Tamsin] Client 66 already subscribed to the detector"));
  EXPECT_EQ(TakeAcks(0x42), (std::vector<uint32_t>{1}));

  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Run(kBatchNs);
  EXPECT_EQ(TakeResultEndpoints(), (std::vector<uint16_t>{0x41, 0x42, 0x43}));
}

TEST_F(TamsinClients, RemovingTheMiddleClientKeepsTheOrder) {
  for (uint16_t endpoint : {0x41, 0x42, 0x43}) {
    Request(101, {}, endpoint);
  }
  Request(102, {}, 0x42);
  Request(102, {}, 0x99);
  EXPECT_TRUE(HasLog("[Tamsin] Failed to remove client 153"));
  EXPECT_EQ(TakeAcks(0x99), (std::vector<uint32_t>{2}));
  // A freed place takes a new client at the end.
  Request(101, {}, 0x44);
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Run(kBatchNs);
  EXPECT_EQ(TakeResultEndpoints(), (std::vector<uint16_t>{0x41, 0x43, 0x44}));
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);  // clients remain
  for (uint16_t endpoint : {0x41, 0x43, 0x44}) {
    Request(102, {}, endpoint);
  }
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
  EXPECT_EQ(InstantMotion().mode, MOSA_SENSOR_MODE_DONE);
}

TEST_F(TamsinClients, MessageBytes) {
  Request(101);
  // An acknowledgement of request 1, and a result with nothing to say yet (position 0 left out,
  // an empty stationary context still written).
  Request(103);
  EXPECT_EQ(TakeBytes(100), (std::vector<mosa::Bytes>{Bytes({0x08, 0x01}), Bytes({0x08, 0x03})}));
  EXPECT_EQ(TakeBytes(200), (std::vector<mosa::Bytes>{Bytes({0x12, 0x00})}));
  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Run(kBatchNs);
  EXPECT_EQ(TakeBytes(200), (std::vector<mosa::Bytes>{ExpectedFaceUp()}));
}

TEST_F(TamsinClients, NanoappClientGetsEventsAndRecords) {
  AddPeer();
  Request(101);  // a host client beside the nanoapp
  FromPeer(kEventEnable);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].type, kEventAck);
  EXPECT_EQ(seen_[0].sender, tamsin_);
  EXPECT_EQ(seen_[0].ack, Bytes({1}));
  EXPECT_TRUE(HasLog("[Tamsin] Set (is_local = 1) client ID to "));

  runtime_.SetThreeAxisProfile(Lying(0, 0, kG));
  Run(kBatchNs);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].type, kEventResult);
  EXPECT_EQ(seen_[1].position, 2);
  EXPECT_EQ(seen_[1].stationary_type, 2);
  // Encoded by the client through tamsin's routine: the same bytes as the host message.
  EXPECT_EQ(seen_[1].encoded, ExpectedFaceUp());
  EXPECT_EQ(TakeBytes(200), (std::vector<mosa::Bytes>{ExpectedFaceUp()}));

  // While the host sleeps the nanoapp client is still told.
  FromPeer(kEventUpdate);
  runtime_.SetHostAwake(false);
  FromPeer(kEventUpdate);
  ASSERT_EQ(seen_.size(), 6u);
  EXPECT_EQ(seen_[4].type, kEventResult);
  EXPECT_EQ(seen_[5].ack, Bytes({3}));
  runtime_.SetHostAwake(true);

  FromPeer(kEventDisable);
  EXPECT_EQ(seen_.back().ack, Bytes({2}));
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_CONTINUOUS);  // the host client stays
}

TEST_F(TamsinClients, NanoappConfigureRecord) {
  AddPeer();
  // The selector is one byte; the byte after it is padding and carries nothing.
  FromPeer(kEventConfigure, ConfigRecord(1, 0xAB, MotionDetectorPreset_PRESET_DEFAULT));
  EXPECT_EQ(seen_.back().ack, Bytes({5}));
  runtime_.TriggerDebugDump();
  FromPeer(kEventEnable);  // subscribes the debug dump
  runtime_.TriggerDebugDump();
  EXPECT_NE(runtime_.DebugDump(tamsin_).find("still_time_threshold_ns = 3000000000"), std::string::npos);
  // Without its record the request is ignored, unacknowledged.
  const size_t seen = seen_.size();
  FromPeer(kEventConfigure);
  EXPECT_EQ(seen_.size(), seen);
}

TEST_F(TamsinClients, ConfigRecordWithValues) {
  AddPeer();
  CarriedPositionConfigRequest record = CarriedPositionConfigRequest_init_zero;
  record.which_request = CarriedPositionConfigRequest_config_tag;
  record.request.config = {7'000'000'000, 30'000'000, 0.5f, 0.9f, 0.25f, 0.05f};
  mosa::Bytes bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  FromPeer(kEventConfigure, bytes);
  FromPeer(kEventEnable);
  runtime_.TriggerDebugDump();
  const std::string dump = runtime_.DebugDump(tamsin_);
  EXPECT_NE(dump.find("ext_configured? = 1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("still_time_threshold_ns = 7000000000"), std::string::npos);
  EXPECT_NE(dump.find("window_width_ns         = 30000000"), std::string::npos);
  EXPECT_NE(dump.find("var_threshold_delta     = 0.05"), std::string::npos);
}

TEST_F(TamsinClients, SixteenBitIdsAreSharedByHostsAndNanoapps) {
  mosa::PeerSpec peer_setup;
  peer_setup.app_id = MOSA_APP_ID(0x0010AB);
  peer_setup.name = "filler";
  // Instance ids count up from 1: tamsin is 1, the filler 2, the client 3.
  runtime_.AddPeer(peer_setup);
  AddPeer();
  ASSERT_EQ(peer_ & 0xFFFF, 3u);
  Request(101, {}, 3);  // a host app on endpoint 3
  FromPeer(kEventEnable);
  EXPECT_TRUE(HasLog("[Tamsin] Client 3 already subscribed to the detector"));
  EXPECT_EQ(seen_.back().ack, Bytes({1}));
  // Either of the two can end the other's subscription.
  FromPeer(kEventDisable);
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);
}

TEST_F(TamsinClients, HeapAndSendFailuresAreLoggedAndDropped) {
  runtime_.FailAllocation(1);  // the client object
  Request(101);
  EXPECT_TRUE(HasLog("[Tamsin] Failure to add new client"));
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Accelerometer().mode, MOSA_SENSOR_MODE_DONE);  // nothing was enabled

  Request(101);
  runtime_.FailAllocation(1);  // the result
  Request(103);
  EXPECT_TRUE(HasLog("[Tamsin] Unable to allocate 2 bytes for message 200"));
  runtime_.FailAllocation(2);  // the acknowledgement
  Request(103);
  EXPECT_TRUE(HasLog("[Tamsin] Unable to allocate 2 bytes for message 100"));
  runtime_.FailHostMessages(1);
  Request(103);
  EXPECT_TRUE(HasLog("[Tamsin] Failed to send message 200"));
  EXPECT_EQ(TakeAcks(), (std::vector<uint32_t>{1, 3, 3}));
  EXPECT_EQ(TakeResults().size(), 1u);

  AddPeer();
  FromPeer(kEventEnable);
  runtime_.FailAllocation(1);
  FromPeer(kEventUpdate);  // the result event cannot be built
  EXPECT_TRUE(HasLog("[Tamsin] Unable to allocate 32 bytes for message 33024"));
}

}  // namespace
}  // namespace tamsin_test
