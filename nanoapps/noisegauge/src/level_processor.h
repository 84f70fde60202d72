#pragma once

// Turns each buffer of 16 kHz int16 audio into one LevelRecord (flat, A-weighted and 25 Bark-band
// levels in dB), keeps the histories and running means and runs the transition, exposure and
// interval detectors, which report through the listener. Nothing here comes from the heap.

#include <cstdint>

#include "level_types.h"
#include "mosa/mosa.h"

namespace noisegauge {

inline constexpr uint32_t kFrameSamples = 512;
inline constexpr uint32_t kHopSamples = 256;
inline constexpr uint32_t kSpectrumBins = 256;
inline constexpr uint64_t kRecordPeriodNs = 2'000'000'000;

// A-weighting power factor at f Hz (1 at 1 kHz).
float AWeightingPowerFactor(float f_hz);

class LevelProcessor {
 public:
  LevelProcessor();

  void SetListener(LevelListener* listener) { listener_ = listener; }

  // Analyses one buffer and runs the detectors; false when the buffer gave no frame.
  bool ProcessAudioBuffer(const MosaAudioData& event);
  // Used when the last client leaves.
  void ResetProcessor();

  // The newest record, or the all-zero empty record while there is none.
  const LevelRecord& NewestRecord() const;
  float NewestAWeightedDb() const { return NewestRecord().a_weighted_db; }
  float previous_a_db() const { return previous_a_db_; }
  void FillSnapshot(LevelSnapshot& snapshot) const;

  // Adds the bin powers into the record's raw band sums.
  void ExtractBarkMeans(const float* power, LevelRecord& record) const;

  // Read-only views for reports and tests.
  const LevelRing<LevelRecord, 30>& history_2s() const { return history_2s_; }
  const LevelRing<LevelRecord, 24>& hour_history() const { return hour_history_; }
  const LevelRing<LevelRecord, 20>& history_30s() const { return history_30s_; }
  const LevelRecord& hourly_mean() const { return hourly_mean_; }
  const LevelRecord& mean_10s() const { return mean_10s_; }
  const LevelRecord& mean_30s() const { return mean_30s_; }
  float rms_10min_db() const { return rms_10min_db_; }
  const uint8_t* bark_count() const { return bark_count_; }
  const float* hann() const { return hann_; }
  const float* a_weight() const { return a_weight_; }
  const float* mic_gain() const { return mic_gain_; }

  // Detector steps run after every analysed buffer (public so that tests can drive them with
  // records of their own).
  void CheckTransition(float new_a_db, float previous_a_db);
  void UpdateHourlyMean(const LevelRecord& r);
  void Update10sMean(const LevelRecord& r);
  void Update30sMean(const LevelRecord& r);
  void CheckExposure();
  void CheckIntervals();
  // Appends a record to the 2-second history as an analysed buffer would.
  void PushRecord(const LevelRecord& r) {
    current_record_ = r;
    history_2s_.Push(r);
  }

  // Rebuilds the per-bin gains from a response table of `count` dB values (null: logged, kept).
  void BuildMicGain(const float* table_db, uint32_t count);

 private:
  struct IntervalSlot {
    uint8_t interval_id;
    uint64_t last_report_ns;
  };

  void BuildBarkCounts();
  void BuildHannWindow();
  void BuildAWeights();
  bool AnalyzeBuffer(const MosaAudioData& event);
  void AnalyzeFrame(const int16_t* samples, uint32_t frame);
  void Backfill(const LevelRecord& pre, const LevelRecord& cur);
  void UpdateMeans(const LevelRecord& r);

  LevelRing<LevelRecord, 30> history_2s_;
  LevelRecord hourly_mean_{};
  uint16_t hourly_count_ = 0;
  LevelRing<LevelRecord, 24> hour_history_;
  LevelRecord mean_10s_{};
  uint16_t count_10s_ = 0;
  LevelRecord mean_30s_{};
  uint16_t count_30s_ = 0;
  LevelRing<LevelRecord, 20> history_30s_;
  float rms_10min_db_ = 0;
  IntervalSlot interval_slots_[kIntervalIds] = {};
  uint32_t interval_slot_count_ = 0;
  uint8_t bark_count_[kBarkBands] = {};
  uint8_t bark_band_of_bin_[kSpectrumBins] = {};  // the band formula's result for every bin
  float hann_[kFrameSamples] = {};
  float a_weight_[kBarkBands] = {};
  uint8_t skip_first_frame_ = 1;
  int16_t kept_samples_[kHopSamples] = {};
  // The frame being analysed; its power spectrum replaces it once the FFT has consumed it.
  union {
    int16_t frame_[kFrameSamples] = {};
    float power_[kSpectrumBins];
  };
  float mic_gain_[kSpectrumBins] = {};
  float previous_a_db_ = 0;
  LevelRecord pre_gap_record_{};
  LevelRecord backfill_record_{};
  LevelRecord current_record_{};
  const LevelRecord empty_record_{};
  LevelListener* listener_ = nullptr;
};

}  // namespace noisegauge
