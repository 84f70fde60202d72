// Both detectors against an independent numpy model written from their description, over
// scripted handling traces and a long random walk, compared result by result.

#include "testsupport/oracle.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "detector_fixture.h"
#include "motion_detector.h"
#include "position_detector.h"
#include "trace.h"

namespace tamsin {
namespace {

using tamsin_test::Batch;
using tamsin_test::FloatHex;
using tamsin_test::kMs;
using tamsin_test::kSecond;
using tamsin_test::TraceBuilder;

// Records both detectors' results in the oracle's output format.
class Recorder : public MotionDetectorListener, public PositionDetectorListener {
 public:
  // Motion and position results go into separate strings, so the comparison checks the order
  // within each stream but not how the two interleave.
  void OnMotionStateChange(uint32_t, uint64_t time_ns, int32_t old_state, int32_t new_state) override {
    motion += "motion " + std::to_string(time_ns) + " " + std::to_string(old_state) + " " +
              std::to_string(new_state) + "\n";
  }
  void OnPositionChange(uint8_t position, const StationaryInfo& info) override {
    position_lines += "position " + std::to_string(position) + " " + std::to_string(info.stationary_type);
    // Only the first orientation_count entries are read. With a count of 0 the line ends after the
    // stationary type.
    for (uint8_t i = 0; i < info.orientation_count; ++i) {
      position_lines += " " + std::to_string(info.orientations[i].orientation);
    }
    position_lines += "\n";
  }
  std::string motion;
  std::string position_lines;
};

// Both texts cover one run and must match line for line: all motion lines first, then the position
// and kept lines.
struct OracleRun {
  std::string ours;
  std::string oracle;
};

struct Setting {
  MotionDetectorConfig config;
  uint8_t mode;
  // Readings per batch, passed to CutIntoBatches. It decides how often the detectors are called
  // and how many kept lines a run produces.
  size_t per_batch;
  size_t instant_every;  // an instant-motion event before every n-th batch (0: none)
};

// Runs the trace through both detectors and through the model.
OracleRun Compare(const std::vector<tamsin_test::Reading>& readings, const Setting& setting) {
  const auto& [config, mode, per_batch, instant_every] = setting;
  const std::vector<Batch> batches = tamsin_test::CutIntoBatches(readings, per_batch);
  // Declared before the detectors that report to it, so it is destroyed after them.
  Recorder recorder;
  MotionDetector motion;
  motion.Configure(1, config, &recorder);
  PositionDetector position(&recorder);
  position.SetMode(mode);

  // The trace is the model's whole input, so every call made on the detectors below is also
  // written here, in the same order. Floats go through FloatHex because std::to_string prints just
  // six decimals and would round them.
  std::string trace = "config " + std::to_string(config.still_time_threshold_ns) + " " +
                      std::to_string(config.window_width_ns) + " " +
                      FloatHex(config.motion_confidence_threshold) + " " +
                      FloatHex(config.still_confidence_threshold) + " " + FloatHex(config.var_threshold) +
                      " " + FloatHex(config.var_threshold_delta) + "\nmode " + std::to_string(mode) + "\n";
  for (size_t b = 0; b < batches.size(); ++b) {
    // The position detector switches itself off when a check confirms motion. The mode line is
    // added at the same point, so the model restarts before the same batch.
    if (position.mode() != mode) {  // a motion check ended: start the next one
      position.SetMode(mode);
      trace += "mode " + std::to_string(mode) + "\n";
    }
    // With instant_every 7 the event comes before batches 6, 13, 20 and so on, counting from 0.
    // Testing for 0 first avoids a modulo by zero.
    if (instant_every != 0 && b % instant_every == instant_every - 1) {
      motion.OnInstantMotion();
      trace += "instant\n";
    }
    const MosaSensorDataHeader& data = batches[b].data();
    motion.ProcessBatch(data);
    position.ProcessBatch(data);
    trace += "batch " + std::to_string(data.baseTimestamp) + " " + std::to_string(data.readingCount) + "\n";
    // Timestamps are passed on as the raw deltas of the batch, so the model has to add them up
    // from baseTimestamp just as the detectors do.
    const MosaThreeAxisReading* samples = mosaThreeAxisReadings(&data);
    for (uint16_t i = 0; i < data.readingCount; ++i) {
      trace += "r " + std::to_string(samples[i].timestampDelta) + " " + FloatHex(samples[i].x) + " " +
               FloatHex(samples[i].y) + " " + FloatHex(samples[i].z) + "\n";
    }
    // Written after every batch, behind any position line that batch caused. A difference in which
    // readings are kept thus shows up even when no position is reported.
    recorder.position_lines += "kept " + std::to_string(position.sample_count()) + "\n";
  }
  // A failing model run is recorded with its error output, but the function still returns, so the
  // caller's line comparison runs as well.
  const testsupport::OracleResult result = testsupport::run_oracle(TAMSIN_ORACLE_SCRIPT, {}, trace);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return {recorder.motion + recorder.position_lines, result.out};
}

// A preset that ApplyPreset rejects fails the running test here, before any trace is compared with
// it.
MotionDetectorConfig Preset(uint32_t preset) {
  MotionDetectorConfig config{};
  EXPECT_TRUE(ApplyPreset(preset, &config));
  return config;
}

struct TraceCase {
  const char* name;
  // A function rather than finished readings, so a trace is built when its test runs and not while
  // the suite is being registered.
  std::vector<tamsin_test::Reading> (*make)();
};

std::vector<tamsin_test::Reading> FaceUpOnTable() {
  return TraceBuilder(kSecond, 1).Still(90 * kSecond, tamsin_test::kFaceUp, 0.01f).readings();
}
std::vector<tamsin_test::Reading> FaceDownOnTable() {
  return TraceBuilder(kSecond, 2).Still(90 * kSecond, tamsin_test::kFaceDown, 0.01f).readings();
}
std::vector<tamsin_test::Reading> CarriedWhileWalking() {
  return TraceBuilder(kSecond, 3).Walking(90 * kSecond, tamsin_test::kUpright, 3.0f).readings();
}
std::vector<tamsin_test::Reading> PickedUp() {
  return TraceBuilder(kSecond, 4)
      .Still(40 * kSecond, tamsin_test::kFaceUp, 0.01f)
      .Walking(40 * kSecond, tamsin_test::kUpright, 2.5f)
      .readings();
}
std::vector<tamsin_test::Reading> SetDown() {
  return TraceBuilder(kSecond, 5)
      .Walking(40 * kSecond, tamsin_test::kUpright, 2.5f)
      .Still(60 * kSecond, tamsin_test::kFaceDown, 0.01f)
      .readings();
}
std::vector<tamsin_test::Reading> HeldStillInHand() {
  // A hand trembles; readings every 10 ms.
  return TraceBuilder(kSecond, 6).Still(60 * kSecond, tamsin_test::kInHand, 0.08f, 10 * kMs).readings();
}
std::vector<tamsin_test::Reading> LongRandomWalk() {
  return TraceBuilder(kSecond, 7).RandomWalk(20 * 60 * kSecond).readings();
}

// GoogleTest finds this by argument-dependent lookup and shows the trace name as the parameter in
// its output.
void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class OracleTest : public tamsin_test::DetectorFixture, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(OracleTest, DetectorsAgreeWithModel) {
  const std::vector<tamsin_test::Reading> readings = GetParam().make();
  // Every trace runs under each setting, with new detectors each time. The batch sizes differ so
  // that batch ends fall at different places in the trace, and the first setting runs without
  // instant motion.
  const Setting settings[] = {
      {kPlatformDefaultConfig, kModeOnTable, 160, 0},
      {kPlatformDefaultConfig, kModeMotionCheck, 13, 11},
      {Preset(MotionDetectorPreset_PRESET_DEFAULT), kModeOnTable, 20, 7},
  };
  for (const Setting& setting : settings) {
    const OracleRun run = Compare(readings, setting);
    // Guards against an empty agreement: if no position were ever reported, both texts could still
    // match on their kept lines alone.
    EXPECT_NE(run.ours.find("position "), std::string::npos);
    EXPECT_TRUE(tamsin_test::SameLines(run.ours, run.oracle))
        << "mode " << int{setting.mode} << ", " << setting.per_batch << " readings a batch";
  }
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Traces, OracleTest,
                         ::testing::Values(TraceCase{"FaceUpOnTable", FaceUpOnTable},
                                           TraceCase{"FaceDownOnTable", FaceDownOnTable},
                                           TraceCase{"CarriedWhileWalking", CarriedWhileWalking},
                                           TraceCase{"PickedUp", PickedUp}, TraceCase{"SetDown", SetDown},
                                           TraceCase{"HeldStillInHand", HeldStillInHand},
                                           TraceCase{"LongRandomWalk", LongRandomWalk}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tamsin
