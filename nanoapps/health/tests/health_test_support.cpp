/*
 * Builds the inputs of the health tests and turns the nanoapp's output back into values that can
 * be compared. Sensor batches and audio events are laid out in memory as the runtime's structures,
 * while protobuf messages and band levels go through Python scripts that exchange lines of text
 * with RunScript. Each script answers in input order, so results are matched to requests by
 * position and the converters check the counts. Problems are recorded as test failures in the
 * running test, and the helpers still return what they have.
 */
#include "health_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "nanoapp_testing.h"
#include "testsupport/oracle.h"

namespace health_test {

namespace {

std::string ScriptPath(const char* name) {
  return std::string(HEALTH_TESTS_DIR) + "/" + name;
}

// Empty lines count: an empty message encodes to no bytes.
using nanoapp_testing::Lines;

// A non-zero exit fails the test with the script's error output, but the result is still returned,
// so callers must cope with missing lines.
testsupport::OracleResult RunScript(const char* script, const std::vector<std::string>& args,
                                    const std::string& input) {
  testsupport::OracleResult r = testsupport::run_oracle(ScriptPath(script), args, input);
  EXPECT_EQ(r.exit_code, 0) << script << ": " << r.err;
  return r;
}

template <typename Reading>
std::vector<uint64_t> BatchStorage(uint64_t base_time, const std::vector<Reading>& readings) {
  const size_t bytes = sizeof(MosaSensorDataHeader) + readings.size() * sizeof(Reading);
  // Rounds up to whole 8-byte words, which gives the header its alignment: 28 bytes become (28 +
  // 7) / 8 = 4 words. Spare bytes at the end stay zero.
  std::vector<uint64_t> storage((bytes + 7) / 8);
  MosaSensorDataHeader header{};
  header.baseTimestamp = base_time;
  header.sensorHandle = 1;
  // The count field has 16 bits, so a batch can describe at most 65535 readings.
  header.readingCount = static_cast<uint16_t>(readings.size());
  std::memcpy(storage.data(), &header, sizeof(header));
  if (!readings.empty()) {
    std::memcpy(reinterpret_cast<uint8_t*>(storage.data()) + sizeof(header), readings.data(),
                readings.size() * sizeof(Reading));
  }
  return storage;
}

}  // namespace

SensorBatch SensorBatch::ThreeAxis(uint64_t base_time, const std::vector<Axis3>& readings) {
  std::vector<MosaThreeAxisReading> raw;
  for (size_t i = 0; i < readings.size(); ++i) {
    // The first reading has a time delta of 0 and each later one 20 ms in nanoseconds, which makes
    // a steady 50 Hz stream.
    raw.push_back({i == 0 ? 0u : 20'000'000u, readings[i].x, readings[i].y, readings[i].z});
  }
  SensorBatch batch;
  batch.storage_ = BatchStorage(base_time, raw);
  return batch;
}

SensorBatch SensorBatch::Light(uint64_t base_time, const std::vector<float>& lux) {
  std::vector<MosaFloatReading> raw;
  for (float value : lux) {
    raw.push_back({0u, value});
  }
  SensorBatch batch;
  batch.storage_ = BatchStorage(base_time, raw);
  return batch;
}

// The event points into this object's own `samples`, so the samples must not be resized and the
// buffer must outlive each use of the event. The count is read from `samples` because `pcm` has
// been moved from.
AudioBuffer::AudioBuffer(uint64_t timestamp, std::vector<int16_t> pcm) : samples(std::move(pcm)) {
  event.version = 1;
  event.timestamp = timestamp;
  event.sampleRate = 16000;
  event.sampleCount = static_cast<uint32_t>(samples.size());
  event.format = MOSA_AUDIO_DATA_FORMAT_PCM_16;
  event.samples = samples.data();
}

std::vector<int16_t> TestTone(uint32_t seed, size_t count) {
  std::vector<int16_t> pcm(count, 0);
  if (seed == 0) {
    return pcm;
  }
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> frequency(300.0, 7900.0);
  // The noise level depends on the seed, from 200 to 1400: seed 9 gives 200 * (9 % 7 + 1) = 600.
  // Both tones stay below 8000 Hz, half the sample rate.
  std::normal_distribution<double> noise(0.0, 200.0 * (seed % 7 + 1));
  const double f1 = frequency(rng), f2 = frequency(rng);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double v = 4000.0 * std::sin(2 * M_PI * f1 * t) + 2500.0 * std::sin(2 * M_PI * f2 * t) + noise(rng);
    // Clamped before rounding, because noise has no upper bound and a value outside 16 bits would
    // not survive the cast.
    pcm[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  return pcm;
}

Bytes ResultEventData(const Bytes& encoded) {
  const auto n = static_cast<uint32_t>(encoded.size());
  // Lowest byte first, whatever the machine's byte order: a length of 300 becomes 2C 01 00 00.
  Bytes data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 24)};
  data.insert(data.end(), encoded.begin(), encoded.end());
  return data;
}

std::vector<GlimmetMessage> ReassembleGlimmet(const std::vector<Bytes>& fragments) {
  std::vector<GlimmetMessage> messages;
  Bytes pending;
  int expected_index = 0;
  // -1 means that no message is open, so the next fragment may bring any id.
  int pending_id = -1;
  for (const Bytes& fragment : fragments) {
    if (fragment.size() < 4) {
      ADD_FAILURE() << "fragment of " << fragment.size() << " bytes";
      return messages;
    }
    // The first byte holds the last-fragment flag in bit 0, reserved bits in 1 to 3 and the
    // message id in the upper four: 0x31 is the last fragment of message 3.
    const bool last = fragment[0] & 1;
    const int id = fragment[0] >> 4;
    EXPECT_EQ(fragment[0] & 0x0E, 0) << "reserved bits set";
    EXPECT_EQ(fragment[1], expected_index) << "fragment index";
    // The length is big-endian and leaves out the four header bytes: 07 FC means 2044, the largest
    // payload accepted here.
    const size_t length = (static_cast<size_t>(fragment[2]) << 8) | fragment[3];
    EXPECT_EQ(length, fragment.size() - 4) << "fragment length field";
    EXPECT_LE(length, 2044u);
    if (pending_id >= 0) {
      EXPECT_EQ(id, pending_id) << "fragments of one message carry one id";
    }
    pending_id = id;
    pending.insert(pending.end(), fragment.begin() + 4, fragment.end());
    ++expected_index;
    if (!last) {
      continue;
    }
    // The joined payload starts with its own four bytes: a zero, the type with its high byte
    // first, and the version. They are checked only after the last fragment, since a message may
    // be split anywhere.
    if (pending.size() < 4) {
      ADD_FAILURE() << "message without its header";
      return messages;
    }
    GlimmetMessage message;
    EXPECT_EQ(pending[0], 0);
    message.message_id = static_cast<uint8_t>(id);
    message.type = static_cast<uint16_t>((pending[1] << 8) | pending[2]);
    message.version = pending[3];
    message.body.assign(pending.begin() + 4, pending.end());
    messages.push_back(std::move(message));
    pending.clear();
    expected_index = 0;
    pending_id = -1;
  }
  EXPECT_TRUE(pending.empty()) << "a message without its last fragment";
  return messages;
}

std::vector<Bytes> EncodeMessages(const std::vector<std::string>& json_requests) {
  std::string input;
  for (const std::string& request : json_requests) {
    // One request per line, so the JSON itself must not contain a line break.
    input += request + "\n";
  }
  const auto r = RunScript("health_messages.py", {HEALTH_PB2_DIR, "encode"}, input);
  std::vector<Bytes> out;
  for (const std::string& line : Lines(r.out)) {
    out.push_back(testsupport::from_hex(line));
  }
  EXPECT_EQ(out.size(), json_requests.size());
  return out;
}

Bytes EncodeMessage(const std::string& json_request) {
  const std::vector<Bytes> out = EncodeMessages({json_request});
  return out.empty() ? Bytes{} : out[0];
}

std::vector<Fields> DecodeMessages(const std::string& name, const std::vector<Bytes>& messages) {
  std::string input;
  for (const Bytes& message : messages) {
    input += name + " " + testsupport::to_hex(message) + "\n";
  }
  const auto r = RunScript("health_messages.py", {HEALTH_PB2_DIR, "decode"}, input);
  std::vector<Fields> out;
  std::istringstream lines(r.out);
  // An empty line still adds an entry, since a message with no fields present decodes to an empty
  // map and must keep its position.
  for (std::string line; std::getline(lines, line);) {
    Fields fields;
    std::istringstream pairs(line);
    for (std::string pair; pairs >> pair;) {
      // Splits at the first equals sign, so "episodes.0.category=2" gives the key
      // "episodes.0.category" and the value "2". Pairs are separated by whitespace, so a value
      // cannot contain any.
      const size_t eq = pair.find('=');
      fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    out.push_back(std::move(fields));
  }
  EXPECT_EQ(out.size(), messages.size());
  return out;
}

BandOracle OracleBands(const std::vector<std::vector<int16_t>>& buffers) {
  std::string input;
  for (const auto& buffer : buffers) {
    for (int16_t s : buffer) {
      input += std::to_string(s) + " ";
    }
    input += "\n";
  }
  const auto r = RunScript("band_levels_oracle.py", {}, input);
  BandOracle oracle;
  for (const std::string& line : Lines(r.out)) {
    std::istringstream in(line);
    // Searching backwards from position 0 tests only the start of the line. Lines that begin with
    // "distance " hold one number; the others hold the levels of one buffer.
    if (line.rfind("distance ", 0) == 0) {
      std::string word;
      double d = 0;
      in >> word >> d;
      oracle.distances.push_back(d);
    } else {
      std::vector<double> levels;
      for (double v; in >> v;) {
        levels.push_back(v);
      }
      oracle.levels.push_back(levels);
    }
  }
  EXPECT_EQ(oracle.levels.size(), buffers.size());
  return oracle;
}

}  // namespace health_test
