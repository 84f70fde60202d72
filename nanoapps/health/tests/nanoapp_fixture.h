/*
 * Drives the nanoapp from the outside: a test calls Load, passes a named request to Send, and
 * reads the outcome from host messages, log lines or the requested sensor mode. SetUp registers
 * the endpoints and puts the host to sleep but loads nothing, so Load has to come before Send.
 * Both run the runtime until idle, so their effects can be checked as soon as they return. Take
 * and FeatureReports draw on one shared message queue, so asking for one type drops the others.
 */
#pragma once

// The health nanoapp loaded from its shared object in the Mosa stand-in, with two host apps and
// the host requests encoded by Google protobuf.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "health_test_support.h"
#include "mosa/runtime.h"

namespace health_test {

inline constexpr uint16_t kBrevix = 7;    // "com.quenda.orvik.brevix"
inline constexpr uint16_t kOtherApp = 9;  // a package that only looks alike

// HealthRequest bytes, encoded once by Google protobuf.
inline const Bytes& Request(const std::string& name) {
  // The lambda runs on the first call only; later calls just look the name up. The returned
  // reference stays valid because the map is static.
  static const std::map<std::string, Bytes> requests = [] {
    // A vector keeps the order, so index i pairs a name with its encoded bytes further down.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"sleep_on", R"({"sleep_detection_enable": {}})"},
        {"sleep_off", R"({"sleep_detection_disable": {}})"},
        {"audio_on", R"({"audio_enable": {}})"},
        {"audio_off", R"({"audio_disable": {}})"},
        {"sound_on", R"({"sound_detection_enable": {}})"},
        {"sound_off", R"({"sound_detection_disable": {}})"},
        {"sound_same_hundred",
         R"({"sound_detection_enable": {"model_id": 2022082799, "cat2_max_inactivity_duration": 2.0}})"},
        {"sound_other_model",
         R"({"sound_detection_enable": {"model_id": 2022082800, "cat2_max_inactivity_duration": 2.0}})"},
        {"empty", "{}"},
    };
    std::vector<std::string> json;
    for (const auto& [key, f] : fields) {
      json.push_back(R"({"message": "HealthRequest", "fields": )" + f + "}");
    }
    const std::vector<Bytes> encoded = EncodeMessages(json);
    std::map<std::string, Bytes> out;
    // Bounded by both sizes: if the encoder returns too few results, the names left over stay out
    // of the map and at() throws for them, as it does for a misspelt name.
    for (size_t i = 0; i < fields.size() && i < encoded.size(); ++i) {
      out[fields[i].first] = encoded[i];
    }
    return out;
  }();
  return requests.at(name);
}

// A missing field records a failure and yields NaN, which also fails later equality or nearness
// checks while the test runs on.
inline double Num(const Fields& f, const std::string& name) {
  const auto it = f.find(name);
  EXPECT_NE(it, f.end()) << name << " missing";
  return it == f.end() ? std::nan("") : std::stod(it->second);
}

class HealthNanoappTest : public ::testing::Test {
 protected:
  explicit HealthNanoappTest(mosa::Options options = {}) : runtime_(options) {}

  void SetUp() override {
    runtime_.AddHostEndpoint({kBrevix, "com.quenda.orvik.brevix", ""});
    runtime_.AddHostEndpoint({kOtherApp, "com.quenda.orvik.brevixx", ""});
    runtime_.SetHostAwake(false);  // the night: episodes wait for a trigger
  }
  void Load() {
    health_ = runtime_.Load(HEALTH_SO);
    ASSERT_NE(health_, 0u) << runtime_.LastLoadError();
    runtime_.RunUntilIdle();
  }
  void Send(const std::string& request, uint16_t endpoint = kBrevix) {
    runtime_.SendHostMessage(health_, endpoint, 1, Request(request));
    runtime_.RunUntilIdle();
  }
  std::vector<mosa::HostMessage> Take(uint32_t type) {
    std::vector<mosa::HostMessage> out;
    for (mosa::HostMessage& m : runtime_.TakeHostMessages()) {
      if (m.message_type == type) {
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  // Every ReportFeatures sent since the last call, reassembled from Glimmet and decoded.
  std::vector<Fields> FeatureReports() {
    std::vector<Bytes> fragments;
    for (const mosa::HostMessage& m : Take(0x401)) {
      EXPECT_EQ(m.host_endpoint, 0u);
      fragments.push_back(m.bytes);
    }
    std::vector<Bytes> bodies;
    for (const GlimmetMessage& g : ReassembleGlimmet(fragments)) {
      EXPECT_EQ(g.type, 2);
      EXPECT_EQ(g.version, 0);
      bodies.push_back(g.body);
    }
    // With no reports the decoder is not called at all.
    return bodies.empty() ? std::vector<Fields>{} : DecodeMessages("ReportFeatures", bodies);
  }
  bool Logged(const std::string& text) const { return runtime_.HasLog(text); }
  bool LoggedPrefix(const std::string& prefix) const {
    for (const mosa::LogLine& line : runtime_.Logs()) {
      // rfind with position 0 can match only at the start of the line, which makes this a
      // starts-with test.
      if (line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  uint8_t Mode(uint8_t sensor_type) const { return runtime_.SensorRequest(health_, sensor_type).mode; }

  mosa::Runtime runtime_;
  uint32_t health_ = 0;
};

}  // namespace health_test
