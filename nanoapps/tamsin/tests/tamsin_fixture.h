#pragma once

// Fixture of the end-to-end tests: tamsin.so loaded in the runtime, driven by host messages,
// accelerometer profiles, instant-motion triggers and peer nanoapps on virtual time.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "mosa/runtime.h"
#include "tamsin_wire.pb.h"

namespace tamsin_test {

inline constexpr uint16_t kHost = 0x42;
inline constexpr uint64_t kBatchNs = 3'200'000'000;  // the accelerometer's batch latency

// A result as a client decoded it with Google protobuf.
struct Result {
  uint64_t time_ns;  // virtual time at which it was sent
  uint32_t position;
  uint32_t stationary_type;
  std::vector<uint32_t> orientations;
  bool operator==(const Result& other) const {
    return position == other.position && stationary_type == other.stationary_type &&
           orientations == other.orientations;
  }
};
void PrintTo(const Result& result, std::ostream* os);

mosa::Bytes Encode(const google::protobuf::MessageLite& message);

// Accelerometer profiles: gravity along a direction with a small deterministic tremor.
mosa::ThreeAxisProfile Lying(float gx, float gy, float gz, float tremor = 0.01f);
// Carried while walking: a strong swing on every axis.
mosa::ThreeAxisProfile Walking();

class TamsinTest : public ::testing::Test {
 protected:
  explicit TamsinTest(mosa::Options options = {}) : runtime_(options) {}
  void SetUp() override;
  void TearDown() override;

  void Request(uint32_t type, const mosa::Bytes& payload = {}, uint16_t endpoint = kHost);
  // Advances virtual time in reading-sized steps, collecting what tamsin sends to host endpoints.
  void Run(uint64_t duration_ns);
  // Results and acknowledgements sent to `endpoint` so far (taken from the collected messages).
  std::vector<Result> TakeResults(uint16_t endpoint = kHost);
  std::vector<uint32_t> TakeAcks(uint16_t endpoint = kHost);
  // Endpoints of every result so far, in the order sent.
  std::vector<uint16_t> TakeResultEndpoints();
  // The encoded messages of one type sent to `endpoint`.
  std::vector<mosa::Bytes> TakeBytes(uint32_t type, uint16_t endpoint = kHost);
  // Other host messages than 100 and 200.
  size_t OtherMessages() const { return other_messages_; }

  mosa::SensorConfiguration Accelerometer() const;
  mosa::SensorConfiguration InstantMotion() const;
  // Some log line begins with `prefix` (tag, then text).
  bool HasLog(const std::string& prefix) const;

  mosa::Runtime runtime_;
  uint32_t tamsin_ = 0;

 private:
  struct Timed {
    uint64_t time_ns;
    mosa::HostMessage message;
  };
  void Collect();
  // Takes the collected messages of `type` to `endpoint` (any endpoint when negative).
  std::vector<Timed> Take(uint32_t type, int endpoint);
  std::vector<Timed> collected_;
  size_t other_messages_ = 0;
};

}  // namespace tamsin_test
