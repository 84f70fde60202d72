// Running means, histories and the transition, exposure and interval detectors of the processor.
// Levels are averaged as dB values. A level that is not finite (silence gives minus infinity) is
// left out of every mean, so that one silent buffer cannot turn a mean into NaN for its whole block.

#include <cmath>

#include "level_processor.h"

namespace noisegauge {
namespace {

// One record covers 2 seconds of audio, so 1800 records span an hour, 5 span 10 seconds and 15
// span 30 seconds.
constexpr uint16_t kRecordsPerHour = 1800;
constexpr uint16_t kRecordsPer10s = 5;
constexpr uint16_t kRecordsPer30s = 15;
constexpr uint32_t kExposureFullSeconds = 600;  // the whole 10 minutes
constexpr uint32_t kSecondsPer30sMean = 30;
// The due times sit 0.1 s below the nominal periods, so a record that comes slightly early, say
// 9.95 s after the last report, still triggers one instead of leaving it to the next record about
// 2 s later.
constexpr uint64_t kInterval10sDueNs = 9'900'000'000;
constexpr uint64_t kInterval30sDueNs = 29'900'000'000;

// m + (r - m) / c, skipping a value that is not finite.
void Fold(float& mean, float value, uint16_t count) {
  // At count 1 the value replaces the mean, since m + (r - m) / 1 = r; with a mean of 40, a value
  // of 50 at count 2 gives 45.
  if (std::isfinite(value)) mean = mean + (value - mean) / static_cast<float>(count);
}

// Opens a block as Fold does at count 1; a first value that is not finite leaves the finished
// block's mean standing.
void Restart(float& mean, float value) {
  if (std::isfinite(value)) mean = value;
}

void FoldBands(LevelRecord& mean, const LevelRecord& r, uint16_t count) {
  for (uint32_t b = 0; b < kBarkBands; ++b) Fold(mean.band_db[b], r.band_db[b], count);
}

void RestartBands(LevelRecord& mean, const LevelRecord& r) {
  for (uint32_t b = 0; b < kBarkBands; ++b) Restart(mean.band_db[b], r.band_db[b]);
}

// Only the levels are folded; the caller stamps time_ns.
void FoldLevels(LevelRecord& mean, const LevelRecord& r, uint16_t count) {
  Fold(mean.flat_db, r.flat_db, count);
  Fold(mean.a_weighted_db, r.a_weighted_db, count);
  FoldBands(mean, r, count);
}

void RestartLevels(LevelRecord& mean, const LevelRecord& r) {
  Restart(mean.flat_db, r.flat_db);
  Restart(mean.a_weighted_db, r.a_weighted_db);
  RestartBands(mean, r);
}

}  // namespace

// A rise reports the highest threshold passed and a fall the lowest. With thresholds 40, 50 and
// 60, going from 45 to 65 gives 60 and going back gives 50. Arriving exactly on a threshold is not
// a crossing but leaving it is: 45 to 50 finds nothing, 50 to 55 finds 50. A NaN level fails every
// comparison, so nothing is found.
CrossedThreshold FindCrossedThreshold(const uint8_t* thresholds_db, uint32_t count, float new_db,
                                      float previous_db) {
  CrossedThreshold result{0, false};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t t = thresholds_db[i];
    const float level = static_cast<float>(t);
    if (previous_db <= level && level < new_db) {
      if (!result.found || t > result.threshold_db) result = {t, true};
    } else if (new_db < level && level <= previous_db) {
      if (!result.found || t < result.threshold_db) result = {t, true};
    }
  }
  return result;
}

int DbThresholdIndex(uint8_t level_db) {
  for (uint32_t i = 0; i < kDbThresholdCount; ++i) {
    if (kDbThresholds[i] == level_db) return static_cast<int>(i);
  }
  return -1;
}

void LevelProcessor::CheckTransition(float new_a_db, float previous_a_db) {
  const CrossedThreshold crossed =
      FindCrossedThreshold(kDbThresholds, kDbThresholdCount, new_a_db, previous_a_db);
  // The negated test also rejects NaN. The initial previous level of 0 and the minus infinity left
  // by silence are rejected too, so the first buffer reports no transition.
  if (!(previous_a_db > 0) || !crossed.found || listener_ == nullptr) return;
  LevelSnapshot snapshot;
  // The new level is read from the history and the old one from the member, so the record must
  // already be pushed and previous_a_db_ not yet overwritten.
  snapshot.latest_a_db = NewestRecord().a_weighted_db;
  snapshot.previous_a_db = previous_a_db_;
  snapshot.processor = this;
  listener_->OnTransition(snapshot);
}

void LevelProcessor::UpdateHourlyMean(const LevelRecord& r) {
  const uint16_t c = ++hourly_count_;
  // Records 1 to 1800 are folded in; record 1801 closes the hour and becomes the first of the next
  // one, so the mean must be pushed before it is restarted.
  if (c > kRecordsPerHour) {
    hour_history_.Push(hourly_mean_);
    MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Hour history pushed");
    hourly_count_ = 1;
    RestartLevels(hourly_mean_, r);
  } else {
    FoldLevels(hourly_mean_, r, c);
    hourly_mean_.time_ns = r.time_ns;
  }
}

// The record must already be in the 2-second history, because the two overall levels are averaged
// from there while the bands use only the argument.
void LevelProcessor::Update10sMean(const LevelRecord& r) {
  // Flat and A-weighted levels: plain average of the newest (at most five) records.
  const uint32_t m = history_2s_.count < kRecordsPer10s ? history_2s_.count : kRecordsPer10s;
  float flat = 0, weighted = 0;
  uint32_t flat_n = 0, weighted_n = 0;
  for (uint32_t i = 0; i < m; ++i) {
    // Index count - 1 is the newest record, so with 30 records the loop reads 29 down to 25.
    const LevelRecord& e = history_2s_.FromOldest(history_2s_.count - 1 - i);
    if (std::isfinite(e.flat_db)) {
      flat += e.flat_db;
      ++flat_n;
    }
    if (std::isfinite(e.a_weighted_db)) {
      weighted += e.a_weighted_db;
      ++weighted_n;
    }
  }
  // Dividing by the number of finite levels keeps silence from pulling the average down: 50, 50,
  // 56, 56 and one silent record give 212 / 4 = 53. If all are silent, the previous mean stays.
  if (flat_n != 0) mean_10s_.flat_db = flat / static_cast<float>(flat_n);
  if (weighted_n != 0) mean_10s_.a_weighted_db = weighted / static_cast<float>(weighted_n);

  // Bands: running mean over blocks of five records.
  const uint16_t c = ++count_10s_;
  if (c > kRecordsPer10s) {
    count_10s_ = 1;
    RestartBands(mean_10s_, r);
  } else {
    FoldBands(mean_10s_, r, c);
    mean_10s_.time_ns = r.time_ns;
  }
}

void LevelProcessor::Update30sMean(const LevelRecord& r) {
  const uint16_t c = ++count_30s_;
  // The sixteenth record closes the block, so a 30-second mean enters the history one record after
  // it is complete.
  if (c <= kRecordsPer30s) {
    FoldLevels(mean_30s_, r, c);
    mean_30s_.time_ns = r.time_ns;
    return;
  }
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] A-weighted now=%f; 30-sec-avg=%f; 1-hr-avg=%f", NewestAWeightedDb(),
                     mean_30s_.a_weighted_db, hourly_mean_.a_weighted_db);
  history_30s_.Push(mean_30s_);
  float sum_squares = 0;
  for (uint32_t i = 0; i < history_30s_.count; ++i) {
    const float a = history_30s_.FromOldest(i).a_weighted_db;
    sum_squares += a * a;
  }
  // This is the root mean square of the dB values themselves: means of 60 and 80 give sqrt((3600 +
  // 6400) / 2), about 70.7. The push above ensures that the count is not zero. The ring's 20 means
  // span 10 minutes.
  rms_10min_db_ = sqrtf(sum_squares / static_cast<float>(history_30s_.count));
  count_30s_ = 1;
  RestartLevels(mean_30s_, r);
}

// Runs after each analysed buffer and reports as long as one level has a tally, not only when a
// tally changes. All levels are filled in, including those with 0 seconds.
void LevelProcessor::CheckExposure() {
  LevelSnapshot snapshot;
  bool any = false;
  for (uint32_t k = 0; k < kExposureLevelCount; ++k) {
    const uint8_t level = static_cast<uint8_t>(kFirstExposureDb + kExposureDbStep * k);
    uint32_t seconds;
    if (rms_10min_db_ >= level) {
      seconds = kExposureFullSeconds;
      any = true;
    } else {
      uint32_t loud = 0;
      for (uint32_t i = 0; i < history_30s_.count; ++i) {
        if (history_30s_.FromOldest(i).a_weighted_db >= level) ++loud;
      }
      // With an rms of 65, level 70 and three means of 72, this gives 30 * 3 = 90 seconds.
      seconds = kSecondsPer30sMean * loud;
      if (loud != 0) any = true;
    }
    snapshot.tallies.FromOldest(k) = {level, seconds};
  }
  if (any && listener_ != nullptr) {
    snapshot.processor = this;
    listener_->OnExposure(snapshot);
  }
}

void LevelProcessor::CheckIntervals() {
  if (listener_ == nullptr) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] No listener attached");
    return;
  }
  const uint64_t now = current_record_.time_ns;
  const IntervalTable& table = listener_->GetIntervalTable();
  for (uint32_t i = 0; i < table.count; ++i) {
    const IntervalTable::Entry entry = table.entries[i];
    if (entry.client_count == 0) continue;
    // Slots are indexed by interval id, and ids above kInterval30s share its slot; such ids get a
    // due time of 0 below and are not reported.
    IntervalSlot& slot = interval_slots_[entry.interval_id < kInterval30s ? entry.interval_id : kInterval30s];
    if (slot.last_report_ns == 0) {
      // The first check only starts the clock: the first report comes one period later.
      slot.last_report_ns = now;
      continue;
    }
    const uint64_t due_ns = entry.interval_id == kInterval10s   ? kInterval10sDueNs
                            : entry.interval_id == kInterval30s ? kInterval30sDueNs
                                                                : 0;
    // The order test comes before the subtraction, which is unsigned and would wrap to a huge,
    // seemingly due value if the record were older than the last report.
    if (due_ns == 0 || now < slot.last_report_ns || now - slot.last_report_ns < due_ns) continue;
    // The clock restarts from this record, not from the nominal due time, so a long gap yields one
    // report and no burst of overdue ones.
    slot.last_report_ns = now;
    listener_->OnInterval(entry.interval_id, entry.interval_id == kInterval10s ? mean_10s_ : mean_30s_);
  }
}

}  // namespace noisegauge
