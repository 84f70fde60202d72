// Running means, the 10-minute RMS and the transition, exposure and interval detectors, driven
// with records of known levels and a recording listener.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hosted.h"
#include "level_processor.h"

namespace noisegauge {
namespace {

// Checks the threshold lookup on its own, then feeds a LevelProcessor hand-made records instead of
// audio. The fixture stamps each record two seconds after the one before and runs the update and
// check steps on it, while the listener keeps copies of what the processor reports. Blocks close
// one record late: the first record after a full block closes it and starts the next, so one
// 30-second mean takes 16 records.
constexpr uint64_t kSecond = 1'000'000'000;

struct Crossing {
  float previous;
  float next;
  bool found;
  uint8_t threshold;
};

// Reaching a threshold exactly does not cross it, but leaving it upward does: 59.9 to 60 and 61 to
// 60 report nothing, 60 to 61 reports 60. From 55 to 75 both 60 and 70 are crossed and 70 is
// reported; on the way back it is 60.
TEST(FindCrossedThreshold, ReportsTheOutermostThresholdInTheDirectionOfTheMove) {
  const Crossing cases[] = {
      {55, 75, true, 70},        {75, 55, true, 60},    {60, 60, false, 0},  {60, 61, true, 60},
      {61, 60, false, 0},        {59.9f, 60, false, 0}, {0, 141, true, 140}, {141, 0, true, 30},
      {-INFINITY, 45, true, 40}, {86, 84, true, 85},
  };
  for (const Crossing& c : cases) {
    const CrossedThreshold got = FindCrossedThreshold(kDbThresholds, kDbThresholdCount, c.next, c.previous);
    EXPECT_EQ(got.found, c.found) << c.previous << " -> " << c.next;
    if (c.found) {
      EXPECT_EQ(got.threshold_db, c.threshold) << c.previous << " -> " << c.next;
    }
  }
  // A client's own list, in any order.
  const uint8_t mine[] = {95, 80};
  EXPECT_EQ(FindCrossedThreshold(mine, 2, 100, 70).threshold_db, 95);
  EXPECT_EQ(FindCrossedThreshold(mine, 2, 70, 100).threshold_db, 80);
  EXPECT_FALSE(FindCrossedThreshold(mine, 2, 90, 85).found);
}

class RecordingListener : public LevelListener {
 public:
  void OnTransition(const LevelSnapshot& s) override { transitions.push_back(s); }
  void OnExposure(const LevelSnapshot& s) override { exposures.push_back(s); }
  void OnInterval(uint8_t id, const LevelRecord& mean) override { intervals.push_back({id, mean}); }
  const IntervalTable& GetIntervalTable() const override { return table; }

  struct Interval {
    uint8_t id;
    LevelRecord mean;
  };
  std::vector<LevelSnapshot> transitions;
  std::vector<LevelSnapshot> exposures;
  std::vector<Interval> intervals;
  IntervalTable table{{{0, 0}, {1, 0}, {2, 0}}, 3};
};

class DetectorsTest : public testing::HostedTest {
 protected:
  DetectorsTest() { processor_.SetListener(&listener_); }

  // One record every two seconds through the steps an analysed buffer runs.
  void Add(float a_db, float flat_db = 0, float band0 = 0) {
    LevelRecord r{};
    r.a_weighted_db = a_db;
    r.flat_db = flat_db;
    r.band_db[0] = band0;
    // Time moves before the stamp, so the first record is at 1002 s and no stamp is 0, which would
    // mark an absent record.
    r.time_ns = time_ += 2 * kSecond;
    Run([&] {
      processor_.PushRecord(r);
      // The hourly mean is updated before the 30-second one: the log line expected when a block
      // closes quotes an hourly mean that already includes the newest record.
      processor_.UpdateHourlyMean(r);
      processor_.Update10sMean(r);
      processor_.Update30sMean(r);
      processor_.CheckExposure();
      processor_.CheckIntervals();
    });
  }

  static uint32_t Tally(const LevelSnapshot& s, uint8_t level) {
    for (uint32_t k = 0; k < s.tallies.count; ++k) {
      if (s.tallies.FromOldest(k).level_db == level) return s.tallies.FromOldest(k).seconds;
    }
    // A missing level fails the test here, since the returned 0 would satisfy the checks that
    // expect 0 seconds.
    ADD_FAILURE() << "no tally for " << int{level};
    return 0;
  }

  LevelProcessor processor_;
  RecordingListener listener_;
  uint64_t time_ = 1000 * kSecond;
};

// FindCrossedThreshold does report moves from 0 and from minus infinity, so for those two the
// silence comes from CheckTransition, which takes them as no previous level.
TEST_F(DetectorsTest, TransitionNeedsAPreviousLevel) {
  Run([&] { processor_.CheckTransition(75, 0); });
  EXPECT_TRUE(listener_.transitions.empty());
  Run([&] { processor_.CheckTransition(75, -INFINITY); });
  EXPECT_TRUE(listener_.transitions.empty());
  Run([&] { processor_.CheckTransition(62, 62); });
  EXPECT_TRUE(listener_.transitions.empty());
}

TEST_F(DetectorsTest, MeansOverTheirBlocks) {
  Add(60, 62, 10);
  Add(70, 72, 20);
  // 10 seconds: the mean of the newest records; bands as a running mean.
  EXPECT_FLOAT_EQ(processor_.mean_10s().a_weighted_db, 65);
  EXPECT_FLOAT_EQ(processor_.mean_10s().flat_db, 67);
  EXPECT_FLOAT_EQ(processor_.mean_10s().band_db[0], 15);
  // Four more records give six: the level averages records 2 to 6, 390 / 5 = 78 dB, while the new
  // band mean holds the sixth record alone.
  for (int i = 0; i < 4; ++i) Add(80);
  // Six records: levels of the newest five, bands restarted with the sixth.
  EXPECT_FLOAT_EQ(processor_.mean_10s().a_weighted_db, (70 + 4 * 80) / 5.0f);
  EXPECT_FLOAT_EQ(processor_.mean_10s().band_db[0], 0);

  for (int i = 0; i < 9; ++i) Add(80);
  EXPECT_EQ(processor_.history_30s().count, 0u);
  Add(90);  // the 16th record closes the first block of 15
  ASSERT_EQ(processor_.history_30s().count, 1u);
  const float first_block = (60 + 70 + 13 * 80) / 15.0f;
  EXPECT_NEAR(processor_.history_30s().Newest().a_weighted_db, first_block, 1e-4);
  EXPECT_NEAR(processor_.rms_10min_db(), first_block, 1e-4);
  EXPECT_FLOAT_EQ(processor_.mean_30s().a_weighted_db, 90);
  EXPECT_TRUE(runtime_.HasLog("[NG] A-weighted now=90.000000; 30-sec-avg=" + std::to_string(first_block) +
                              "; 1-hr-avg=" + std::to_string(processor_.hourly_mean().a_weighted_db)));
}

// 1800 records of two seconds make an hour, half at 50 and half at 70 dB, so the mean is 60.
// Record 1801 pushes it and starts the next hour at 40.
TEST_F(DetectorsTest, HourlyMeanIsPushedAfter1800Records) {
  for (int i = 0; i < 1800; ++i) Add(i < 900 ? 50.0f : 70.0f);
  EXPECT_EQ(processor_.hour_history().count, 0u);
  EXPECT_NEAR(processor_.hourly_mean().a_weighted_db, 60, 1e-2);
  Add(40);
  ASSERT_EQ(processor_.hour_history().count, 1u);
  EXPECT_NEAR(processor_.hour_history().Newest().a_weighted_db, 60, 1e-2);
  EXPECT_FLOAT_EQ(processor_.hourly_mean().a_weighted_db, 40);
  EXPECT_EQ(CountLogs("[NG] Hour history pushed"), 1u);
}

TEST_F(DetectorsTest, NonFiniteLevelsStayOutOfTheMeans) {
  Add(60, 60, 30);
  Add(-INFINITY, -INFINITY, -INFINITY);
  Add(70, 70, 40);
  EXPECT_FLOAT_EQ(processor_.mean_10s().a_weighted_db, 65);
  EXPECT_TRUE(std::isfinite(processor_.mean_10s().band_db[0]));
  EXPECT_TRUE(std::isfinite(processor_.mean_30s().a_weighted_db));
  EXPECT_TRUE(std::isfinite(processor_.hourly_mean().flat_db));
  // Three records plus 13 make 16, which closes the first 30-second block, so the RMS is taken
  // over a block that received infinite levels.
  for (int i = 0; i < 13; ++i) Add(-INFINITY);
  EXPECT_TRUE(std::isfinite(processor_.rms_10min_db()));
}

TEST_F(DetectorsTest, LoudTenMinutesFillTheWholeTally) {
  // One closed block is the whole history, and its RMS of 87 reaches 85 but not 90. The 85 dB
  // tally is then the full 600 seconds, although the block covers only 30.
  for (int i = 0; i < 16; ++i) Add(87);
  EXPECT_FLOAT_EQ(processor_.rms_10min_db(), 87);
  ASSERT_FALSE(listener_.exposures.empty());
  const LevelSnapshot& s = listener_.exposures.back();
  EXPECT_EQ(Tally(s, 85), 600u);
  for (uint8_t level = 90; level <= 140; level += 5) EXPECT_EQ(Tally(s, level), 0u) << int{level};
  EXPECT_EQ(s.processor, &processor_);
  EXPECT_EQ(s.latest_a_db, 0);
}

TEST_F(DetectorsTest, LoudBlocksCountThirtySecondsEach) {
  // Seventeen quiet and three loud 30-second means with an RMS of 80 dB.
  const float quiet = std::sqrt((20 * 80.0f * 80.0f - 3 * 86.0f * 86.0f) / 17);
  // quiet comes to about 78.89 dB. The RMS of 80 stays below 85, so the tally counts single
  // blocks: three at 86 dB give 3 * 30 = 90 seconds.
  for (int block = 0; block < 20; ++block) {
    for (int i = 0; i < 15; ++i) Add(block < 17 ? quiet : 86);
  }
  Add(quiet);  // closes the twentieth block
  ASSERT_EQ(processor_.history_30s().count, 20u);
  EXPECT_NEAR(processor_.rms_10min_db(), 80, 1e-3);
  const LevelSnapshot& s = listener_.exposures.back();
  EXPECT_EQ(Tally(s, 85), 90u);
  for (uint8_t level = 90; level <= 140; level += 5) EXPECT_EQ(Tally(s, level), 0u) << int{level};

  const size_t before = listener_.exposures.size();
  // These 300 records close blocks 21 to 40, all quiet, so the last 20 blocks hold no loud one.
  // Reports go on while a loud block remains, hence heard exceeds before.
  for (int i = 0; i < 15 * 20; ++i) Add(quiet);  // the loud blocks leave the 10 minutes
  EXPECT_LT(processor_.rms_10min_db(), 85);
  const size_t heard = listener_.exposures.size();
  Add(quiet);
  EXPECT_EQ(listener_.exposures.size(), heard) << "no exposure left, nothing heard";
  EXPECT_GT(heard, before);
}

TEST_F(DetectorsTest, IntervalsReportOnePeriodAfterTheirClockStarts) {
  listener_.table.entries[1].client_count = 1;
  Add(60);  // starts the 10-second clock
  for (int i = 0; i < 4; ++i) Add(60);
  EXPECT_TRUE(listener_.intervals.empty());
  Add(70);  // ten seconds after the first check
  ASSERT_EQ(listener_.intervals.size(), 1u);
  EXPECT_EQ(listener_.intervals[0].id, 1);
  EXPECT_FLOAT_EQ(listener_.intervals[0].mean.a_weighted_db, 62);

  listener_.table.entries[2].client_count = 1;
  // The 10-second reports fall on records 6, 11, 16, 21, 26, 31 and 36. The 30-second clock starts
  // at record 7, reports at record 22 and would next report at 37, one past the end.
  for (int i = 0; i < 30; ++i) Add(60);
  size_t tens = 0, thirties = 0;
  for (const auto& report : listener_.intervals) (report.id == 1 ? tens : thirties)++;
  EXPECT_EQ(tens, 7u);
  EXPECT_EQ(thirties, 1u);  // its clock started at the first record after the count rose
}

TEST_F(DetectorsTest, IntervalsNeedAListener) {
  processor_.SetListener(nullptr);
  // The interval table is reached through the listener, so without one the check has no clients to
  // look up.
  Add(60);
  EXPECT_TRUE(runtime_.HasLog("[NG] No listener attached"));
}

}  // namespace
}  // namespace noisegauge
