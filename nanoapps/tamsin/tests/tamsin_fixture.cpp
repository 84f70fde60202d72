/*
 * Drives the nanoapp inside a simulated runtime and turns the messages it sends to the host into
 * values a test can compare. Requests and time steps both end by moving new host messages into one
 * shared list, stamped with the runtime's current time. The Take functions remove the matching
 * messages from that list and decode them, so a second call returns just what has arrived since.
 * Acceleration profiles for a resting and a walking device are built here too.
 */
#include "tamsin_fixture.h"

#include <cmath>
#include <ostream>

#include "nanoapp_testing.h"

namespace tamsin_test {

namespace {

// The step in which Run advances time, and so the precision of the time stamped on a message.
constexpr uint64_t kStepNs = 20'000'000;
constexpr uint32_t kAckType = 100;
constexpr uint32_t kResultType = 200;

// A repeatable tremor: a sum of incommensurate sines of the reading time.
float Tremor(uint64_t time_ns, float phase) {
  // The weights 0.6 and 0.4 add up to 1, so the value stays within -1 to 1 and the caller's factor
  // is the largest possible deviation.
  const double t = static_cast<double>(time_ns) * 1e-9;
  return static_cast<float>(std::sin(t * 37.1 + phase) * 0.6 + std::sin(t * 91.7 + 2 * phase) * 0.4);
}

// A parse failure is recorded without stopping the test, and the caller carries on with whatever
// was parsed.
template <typename Message>
Message Decode(const mosa::Bytes& bytes) {
  Message message;
  EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return message;
}

}  // namespace

void PrintTo(const Result& result, std::ostream* os) {
  *os << "{t=" << result.time_ns << " position " << result.position << ", type " << result.stationary_type
      << ", [";
  for (uint32_t o : result.orientations) {
    *os << " " << o;
  }
  *os << " ]}";
}

mosa::ThreeAxisProfile Lying(float gx, float gy, float gz, float tremor) {
  // Captures by value because the profile is called long after this function has returned.
  return [=](uint64_t t) {
    return std::array<float, 3>{gx + tremor * Tremor(t, 0.0f), gy + tremor * Tremor(t, 1.0f),
                                gz + tremor * Tremor(t, 2.0f)};
  };
}

mosa::ThreeAxisProfile Walking() {
  // Three swings a third of a turn apart: some axis always changes fast.
  return [](uint64_t t) {
    // 37.7 radians per second is about six swings a second.
    const double w = static_cast<double>(t) * 1e-9 * 37.7;
    return std::array<float, 3>{static_cast<float>(4 * std::sin(w)),
                                static_cast<float>(9.8 + 4 * std::sin(w + 2.0944)),
                                static_cast<float>(4 * std::sin(w + 4.1888))};
  };
}

void TamsinTest::SetUp() {
  tamsin_ = runtime_.Load(TAMSIN_SO);
  // Load gives 0 on failure, and the fatal assertion then keeps the test body from running.
  ASSERT_NE(tamsin_, 0u) << runtime_.LastLoadError();
}

void TamsinTest::TearDown() {
  nanoapp_testing::ExpectCleanUnload(runtime_, tamsin_);
}

void TamsinTest::Request(uint32_t type, const mosa::Bytes& payload, uint16_t endpoint) {
  runtime_.SendHostMessage(tamsin_, endpoint, type, payload);
  Collect();
}

void TamsinTest::Run(uint64_t duration_ns) {
  const uint64_t end = runtime_.Now() + duration_ns;
  while (runtime_.Now() < end) {
    // Small steps keep the stamps close to the sending time, since one long advance would stamp
    // everything with the end. A run of 50 ms advances by 20, 20 and 10 ms, the last step being
    // cut at the end.
    runtime_.AdvanceTo(std::min(end, runtime_.Now() + kStepNs));
    Collect();
  }
}

void TamsinTest::Collect() {
  for (mosa::HostMessage& message : runtime_.TakeHostMessages()) {
    if (message.message_type != kAckType && message.message_type != kResultType) {
      // Counted but still stored below, so TakeBytes can fetch such a message by its type.
      ++other_messages_;
    }
    collected_.push_back({runtime_.Now(), std::move(message)});
  }
}

// A negative endpoint matches every endpoint, which is why the parameter is an int. Matches come
// back in arrival order, and the rest stay for later calls.
std::vector<TamsinTest::Timed> TamsinTest::Take(uint32_t type, int endpoint) {
  Collect();
  std::vector<Timed> taken;
  for (auto it = collected_.begin(); it != collected_.end();) {
    if (it->message.message_type == type && (endpoint < 0 || it->message.host_endpoint == endpoint)) {
      taken.push_back(std::move(*it));
      // erase invalidates the iterator and returns the next element, so the loop advances by
      // itself only when nothing was removed.
      it = collected_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<Result> TamsinTest::TakeResults(uint16_t endpoint) {
  std::vector<Result> results;
  for (const Timed& sent : Take(kResultType, endpoint)) {
    const auto decoded = Decode<tamsin_wire::CarriedPositionResult>(sent.message.bytes);
    // The stationary context is always written, even when empty.
    EXPECT_TRUE(decoded.has_stationary_context());
    Result result{sent.time_ns, decoded.position(), decoded.stationary_context().stationary_type(), {}};
    for (const auto& entry : decoded.stationary_context().orientations()) {
      result.orientations.push_back(entry.orientation());
      // Checked here because Result carries no confidence for a test to compare.
      EXPECT_EQ(entry.confidence(), 1.0f);
    }
    results.push_back(result);
  }
  return results;
}

std::vector<uint32_t> TamsinTest::TakeAcks(uint16_t endpoint) {
  std::vector<uint32_t> acks;
  for (const Timed& sent : Take(kAckType, endpoint)) {
    acks.push_back(Decode<tamsin_wire::CarriedPositionAck>(sent.message.bytes).request_index());
  }
  return acks;
}

std::vector<uint16_t> TamsinTest::TakeResultEndpoints() {
  std::vector<uint16_t> endpoints;
  // Takes the results of all endpoints out of the list, so a later TakeResults finds only newer
  // ones.
  for (const Timed& sent : Take(kResultType, -1)) {
    endpoints.push_back(sent.message.host_endpoint);
  }
  return endpoints;
}

std::vector<mosa::Bytes> TamsinTest::TakeBytes(uint32_t type, uint16_t endpoint) {
  std::vector<mosa::Bytes> bytes;
  for (Timed& sent : Take(type, endpoint)) {
    bytes.push_back(std::move(sent.message.bytes));
  }
  return bytes;
}

mosa::SensorConfiguration TamsinTest::Accelerometer() const {
  return runtime_.SensorRequest(tamsin_, MOSA_SENSOR_TYPE_ACCELEROMETER);
}

mosa::SensorConfiguration TamsinTest::InstantMotion() const {
  return runtime_.SensorRequest(tamsin_, MOSA_SENSOR_TYPE_INSTANT_MOTION);
}

bool TamsinTest::HasLog(const std::string& prefix) const {
  return nanoapp_testing::LogStartsWith(runtime_, prefix);
}

mosa::Bytes Encode(const google::protobuf::MessageLite& message) {
  mosa::Bytes bytes(message.ByteSizeLong());
  message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

}  // namespace tamsin_test
