// Position detector: collection and sampling schedule, classification, on-table position and
// the motion check.

#include "position_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "detector_fixture.h"
#include "trace.h"

namespace tamsin {
namespace {

using tamsin_test::Batch;
using tamsin_test::kGravity;
using tamsin_test::kMs;
using tamsin_test::kSecond;
using tamsin_test::Reading;
using tamsin_test::Vec3;

struct Report {
  uint8_t position;
  uint8_t stationary_type;
  std::vector<uint8_t> orientations;
  bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
  *os << "{position " << int{r.position} << ", type " << int{r.stationary_type} << ", [";
  for (uint8_t o : r.orientations) {
    *os << " " << int{o};
  }
  *os << " ]}";
}

class RecordingPositionListener : public PositionDetectorListener {
 public:
  void OnPositionChange(uint8_t position, const StationaryInfo& info) override {
    Report report{position, info.stationary_type, {}};
    for (uint8_t i = 0; i < info.orientation_count; ++i) {
      report.orientations.push_back(info.orientations[i].orientation);
      EXPECT_EQ(info.orientations[i].confidence, 1.0f);
    }
    reports.push_back(report);
  }
  std::vector<Report> reports;
};

// Readings from `t0` every `step`, all at `g`.
std::vector<Reading> Steady(uint64_t t0, int count, Vec3 g, uint64_t step = 20 * kMs) {
  std::vector<Reading> readings;
  for (int i = 0; i < count; ++i) {
    readings.push_back({t0 + static_cast<uint64_t>(i) * step, g.x, g.y, g.z});
  }
  return readings;
}

class PositionDetectorTest : public tamsin_test::DetectorFixture {
 protected:
  void Feed(const std::vector<Reading>& readings) { detector_.ProcessBatch(Batch(readings).data()); }

  RecordingPositionListener listener_;
  PositionDetector detector_{&listener_};
};

TEST_F(PositionDetectorTest, ClassifiesAtEndOfFirstBatchPastHalfASecond) {
  detector_.SetMode(kModeOnTable);
  Feed(Steady(kSecond, 20, tamsin_test::kFaceUp));             // 0 .. 380 ms
  Feed(Steady(kSecond + 400 * kMs, 6, tamsin_test::kFaceUp));  // .. 500 ms: not past yet
  EXPECT_TRUE(listener_.reports.empty());
  Feed(Steady(kSecond + 520 * kMs, 30, tamsin_test::kFaceUp));  // 520 ms is past 500 ms
  ASSERT_EQ(listener_.reports.size(), 1u);
  EXPECT_EQ(listener_.reports[0], (Report{kPositionFaceUp, kStationary, {3}}));
  EXPECT_EQ(detector_.sample_count(), 0u);  // every classification starts a new collection
}

TEST_F(PositionDetectorTest, TenMillisecondReadingsKeepEverySecondOne) {
  detector_.SetMode(kModeOnTable);
  // Odd readings are far off; if any were kept the collection would not be stationary.
  std::vector<Reading> readings;
  for (int i = 0; i < 50; ++i) {
    const float z = (i % 2 == 0) ? kGravity : 30.0f;
    readings.push_back({kSecond + static_cast<uint64_t>(i) * 10 * kMs, 0, 0, z});
  }
  Feed(readings);  // 0 .. 490 ms: 25 kept, not yet due
  EXPECT_EQ(detector_.sample_count(), 25u);
  for (int i = 50; i < 56; ++i) {
    const float z = (i % 2 == 0) ? kGravity : 30.0f;
    Feed({{kSecond + static_cast<uint64_t>(i) * 10 * kMs, 0, 0, z}});
    if (listener_.reports.empty()) {
      EXPECT_EQ(detector_.sample_count(), 25u);  // full: the oldest is dropped
    }
  }
  ASSERT_EQ(listener_.reports.size(), 1u);
  EXPECT_EQ(listener_.reports[0], (Report{kPositionFaceUp, kStationary, {3}}));
}

TEST_F(PositionDetectorTest, GapBeforeBatchDropsOldReadings) {
  detector_.SetMode(kModeOnTable);
  Feed(Steady(kSecond, 15, tamsin_test::kFaceDown));  // 0 .. 280 ms
  // 620 ms after the last reading: a new collection, not yet half a second long.
  Feed(Steady(kSecond + 900 * kMs, 12, tamsin_test::kFaceUp));  // 900 .. 1120 ms
  EXPECT_TRUE(listener_.reports.empty());
  Feed(Steady(kSecond + 1140 * kMs, 20, tamsin_test::kFaceUp));
  ASSERT_EQ(listener_.reports.size(), 1u);
  EXPECT_EQ(listener_.reports[0], (Report{kPositionFaceUp, kStationary, {3}}));
}

TEST_F(PositionDetectorTest, ScheduleCatchesUpAfterShortPause) {
  detector_.SetMode(kModeOnTable);
  // 0, then 400 ms: the schedule advances 20 ms per kept reading, so the readings after the
  // pause are all kept until it has caught up.
  Feed(Steady(kSecond, 1, tamsin_test::kFaceUp));
  Feed(Steady(kSecond + 400 * kMs, 5, tamsin_test::kFaceUp));
  EXPECT_EQ(detector_.sample_count(), 6u);
}

struct OrientationCase {
  const char* name;
  Vec3 g;
  Report expected;
};
void PrintTo(const OrientationCase& c, std::ostream* os) {
  *os << c.name;
}

class OrientationTest : public PositionDetectorTest, public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(OrientationTest, SteadyGravityGivesOrientationsAndPosition) {
  const OrientationCase& c = GetParam();
  detector_.SetMode(kModeOnTable);
  // Two kept readings 520 ms apart: their mean is exactly the reading, so edges can be probed.
  Feed(Steady(kSecond, 2, c.g, 520 * kMs));
  ASSERT_EQ(listener_.reports.size(), 1u);
  EXPECT_EQ(listener_.reports[0], c.expected);
}

constexpr float kInHandAxis = kGravity * 0.70710678f;

INSTANTIATE_TEST_SUITE_P(
    Gravity, OrientationTest,
    ::testing::Values(
        OrientationCase{"FaceUp", {0, 0, kGravity}, {kPositionFaceUp, kStationary, {3}}},
        OrientationCase{"FaceDown", {0, 0, -kGravity}, {kPositionFaceDown, kStationary, {2}}},
        OrientationCase{"Upright", {0, kGravity, 0}, {kPositionOther, kStationary, {4, 8}}},
        OrientationCase{"UpsideDown", {0, -kGravity, 0}, {kPositionOther, kStationary, {5}}},
        OrientationCase{"OnRightSide", {kGravity, 0, 0}, {kPositionOther, kStationary, {6, 9}}},
        OrientationCase{"OnLeftSide", {-kGravity, 0, 0}, {kPositionOther, kStationary, {7, 10}}},
        OrientationCase{"TiltedInHand", {0, kInHandAxis, kInHandAxis}, {kPositionOther, kStationary, {1}}},
        // x takes precedence over z when both lie in the band.
        OrientationCase{"FirstAxisInBandWins", {7.6f, 0, 7.9f}, {kPositionFaceUp, kStationary, {6}}},
        OrientationCase{"BandLowEdgeExcluded", {0, 0, 7.5067997f}, {kPositionOther, kStationary, {1}}},
        OrientationCase{"BandLowInside", {0, 0, 7.5068f}, {kPositionOther, kStationary, {3}}},
        OrientationCase{"BandHighInside", {0, 0, 10.78f}, {kPositionFaceUp, kStationary, {3}}},
        OrientationCase{"BandHighEdgeExcluded", {0, 0, 10.780001f}, {kPositionFaceUp, kStationary, {1}}},
        OrientationCase{"OnTableHighEdgeExcluded", {0, 0, 11.76f}, {kPositionOther, kStationary, {1}}},
        OrientationCase{"FaceDownLowEdgeExcluded", {0, 0, -7.84f}, {kPositionOther, kStationary, {2}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(PositionDetectorTest, SpreadOutReadingsAreNotStationary) {
  detector_.SetMode(kModeOnTable);
  // x alternating around 0 with a population variance of 1.2.
  const float a = std::sqrt(1.2f);
  std::vector<Reading> readings = Steady(kSecond, 30, tamsin_test::kFaceUp);
  for (size_t i = 0; i < readings.size(); ++i) {
    readings[i].x = (i % 2 == 0) ? a : -a;
  }
  Feed(readings);
  // Each axis within 1 but the three together above it.
  std::vector<Reading> summed = Steady(5 * kSecond, 30, tamsin_test::kFaceUp);
  const float b = std::sqrt(0.4f);
  for (size_t i = 0; i < summed.size(); ++i) {
    const float s = (i % 2 == 0) ? b : -b;
    summed[i].x = s;
    summed[i].y = s;
    summed[i].z = kGravity + s;
  }
  Feed(summed);
  ASSERT_EQ(listener_.reports.size(), 2u);
  EXPECT_EQ(listener_.reports[0], (Report{kPositionFaceUp, kNotStationary, {}}));
  EXPECT_EQ(listener_.reports[1], (Report{kPositionFaceUp, kNotStationary, {}}));
}

TEST_F(PositionDetectorTest, MotionCheckAtSummedVarianceOne) {
  // Three kept readings x = -b, 0, b: summed variance b^2 / 1 ... exactly b * b.
  auto three = [](uint64_t t0, float b) {
    return std::vector<Reading>{
        {t0, -b, 0, 8.0f}, {t0 + 260 * kMs, 0, 0, 8.0f}, {t0 + 520 * kMs, b, 0, 8.0f}};
  };
  detector_.SetMode(kModeMotionCheck);
  Feed(three(kSecond, 1.0f));  // exactly 1.0: not moving, the last on-table position (4)
  EXPECT_EQ(detector_.mode(), kModeMotionCheck);
  Feed(three(3 * kSecond, 1.01f));
  ASSERT_EQ(listener_.reports.size(), 2u);
  EXPECT_EQ(listener_.reports[0].position, kPositionOther);
  EXPECT_EQ(listener_.reports[1].position, kPositionMoving);
  EXPECT_EQ(detector_.mode(), kModeOff);  // motion confirmed
  EXPECT_TRUE(HasLog("[TamsinPD] Validating in-motion sample2var="));
  Feed(Steady(5 * kSecond, 30, tamsin_test::kFaceUp));
  EXPECT_EQ(listener_.reports.size(), 2u);  // off: batches ignored
}

TEST_F(PositionDetectorTest, MotionCheckRepeatsLastOnTablePosition) {
  detector_.SetMode(kModeOnTable);
  Feed(Steady(kSecond, 30, tamsin_test::kFaceDown));
  detector_.SetMode(kModeMotionCheck);
  Feed(Steady(3 * kSecond, 30, tamsin_test::kFaceDown));
  ASSERT_EQ(listener_.reports.size(), 2u);
  EXPECT_EQ(listener_.reports[1], (Report{kPositionFaceDown, kStationary, {2}}));
  EXPECT_TRUE(HasLog("[TamsinPD] PositionDetector mode change from 1 --> 2"));
}

TEST_F(PositionDetectorTest, ModeChangeEmptiesTheRing) {
  detector_.SetMode(kModeOnTable);
  Feed(Steady(kSecond, 10, tamsin_test::kFaceUp));
  EXPECT_EQ(detector_.sample_count(), 10u);
  detector_.SetMode(kModeOnTable);  // same mode: kept
  EXPECT_EQ(detector_.sample_count(), 10u);
  detector_.SetMode(kModeMotionCheck);
  EXPECT_EQ(detector_.sample_count(), 0u);
}

}  // namespace
}  // namespace tamsin
