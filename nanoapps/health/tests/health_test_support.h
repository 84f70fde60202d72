#pragma once

// Test helpers for the health nanoapp: event payloads in the runtime's layouts, a Glimmet
// reassembler written from the wire format, and the Python protobuf codec of the health schema.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mosa/mosa.h"
#include "testsupport/hex.h"

namespace health_test {

using testsupport::Bytes;

inline constexpr uint64_t kMs = 1'000'000;
inline constexpr uint64_t kSecond = 1'000'000'000;

// A sensor batch in the runtime's layout, in storage aligned for the header.
class SensorBatch {
 public:
  struct Axis3 {
    float x, y, z;
  };
  static SensorBatch ThreeAxis(uint64_t base_time, const std::vector<Axis3>& readings);
  static SensorBatch Light(uint64_t base_time, const std::vector<float>& lux);
  const MosaSensorDataHeader* data() const {
    return reinterpret_cast<const MosaSensorDataHeader*>(storage_.data());
  }

 private:
  std::vector<uint64_t> storage_;
};

// An audio data event over its own samples.
struct AudioBuffer {
  AudioBuffer(uint64_t timestamp, std::vector<int16_t> pcm);
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;
  std::vector<int16_t> samples;
  MosaAudioData event{};
};

// 32000 samples of a seeded mix of sines and noise; `seed` 0 gives silence.
std::vector<int16_t> TestTone(uint32_t seed, size_t count = 32000);

// The data of a sound-detection result event: a u32 little-endian length, then the message.
Bytes ResultEventData(const Bytes& encoded_response);

// One Glimmet message put back together from its fragments.
struct GlimmetMessage {
  uint8_t message_id = 0;
  uint16_t type = 0;
  uint8_t version = 0;
  Bytes body;
};

// Reassembles the payloads of consecutive 0x401 host messages; fails the running test on a
// malformed sequence (wrong index, mixed ids, lengths that disagree, a missing last fragment).
std::vector<GlimmetMessage> ReassembleGlimmet(const std::vector<Bytes>& fragments);

// Google protobuf from the same schema, run in Python.
// Each request is JSON {"message": name, "fields": {...}}; returns the encoded bytes in order.
std::vector<Bytes> EncodeMessages(const std::vector<std::string>& json_requests);
Bytes EncodeMessage(const std::string& json_request);
using Fields = std::map<std::string, std::string>;
// Decodes each (message name, bytes) into the fields that are present, flattened by name.
std::vector<Fields> DecodeMessages(const std::string& message_name, const std::vector<Bytes>& messages);

// The band-level oracle on numpy: ten levels per buffer and the distance between each pair of
// consecutive buffers.
struct BandOracle {
  std::vector<std::vector<double>> levels;
  std::vector<double> distances;
};
BandOracle OracleBands(const std::vector<std::vector<int16_t>>& buffers);

}  // namespace health_test
