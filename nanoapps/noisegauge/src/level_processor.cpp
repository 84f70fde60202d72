/*
 * Splits each audio buffer into half-overlapping 512-sample frames, takes the power spectrum of
 * each and gathers it into Bark bands, from which one record of dB levels is made. The constructor
 * prepares the band map, window, A-weights and microphone gains that this path reads.
 * AnalyzeBuffer sums the frames in current_record_, converts the sums and pushes the record;
 * ProcessAudioBuffer then runs the detectors in a fixed order. Time missed between buffers is
 * filled with midpoint records, pushed before the new one so that the history stays in time order.
 */
#include "level_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fft/real_fft.h"

namespace noisegauge {
namespace {

// The built-in microphone response: flat.
constexpr uint32_t kMicResponsePoints = 256;
constexpr float kMicResponseDb[kMicResponsePoints] = {};

constexpr float kInvFrame = 0.001953125f;  // 1 / 512
constexpr float kInvBins = 0.00390625f;    // 1 / 256
constexpr float kDbOffset = 6.0206f;       // 20 log10 2
constexpr uint32_t kSampleRateHz = 16000;

// Critical band (Zwicker-Terhardt) of an FFT bin.
uint32_t BarkBandOfBin(uint32_t bin) {
  // Bins are 31.25 Hz apart: bin 32 is 1000 Hz, z is about 8.51 and the band is 8. The top bin,
  // 255, is 7968.75 Hz and falls in band 21.
  const float f = static_cast<float>(bin * kSampleRateHz) * kInvFrame;
  const float ratio = f / 7500.0f;
  const float z = 3.5f * atan2f(ratio * ratio, 1.0f) + 13.0f * atan2f(0.00076f * f, 1.0f);
  return static_cast<uint32_t>(floorf(z));
}

float ToDb(float x) {
  if (x < 0) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Energy should not be negative! Received: %f", x);
    return -INFINITY;
  }
  // The input is a power, hence the factor 10. Zero gives minus infinity without the error log,
  // and the running means skip it.
  return 10.0f * log10f(x);
}

// roundf (halves away from zero) with a value that is not a number taken as 0. The scaled frame
// stays within int16, where truncation and the exact remainder give roundf's result; written
// without branches so that the frame loop vectorises.
int16_t RoundToInt16(float v) {
  // NaN has to go first because it would pass through both min and max, and converting NaN or an
  // out-of-range float to an integer is undefined.
  v = v == v ? v : 0.0f;
  v = std::min(std::max(v, -32768.0f), 32767.0f);
  int32_t r = static_cast<int32_t>(v);
  const float remainder = v - static_cast<float>(r);
  // For -2.5 the truncation gives -2 with a remainder of -0.5, so the result is -3.
  r += static_cast<int32_t>(remainder >= 0.5f) - static_cast<int32_t>(remainder <= -0.5f);
  return static_cast<int16_t>(r);
}

// Averages in dB, so 40 and 60 give 50; if either side is silent the midpoint is minus infinity as
// well. Backfill sets the time.
LevelRecord MidpointRecord(const LevelRecord& a, const LevelRecord& b) {
  LevelRecord m{};
  m.flat_db = (a.flat_db + b.flat_db) * 0.5f;
  m.a_weighted_db = (a.a_weighted_db + b.a_weighted_db) * 0.5f;
  for (uint32_t i = 0; i < kBarkBands; ++i) m.band_db[i] = (a.band_db[i] + b.band_db[i]) * 0.5f;
  return m;
}

float BarkBandCentreHz(uint32_t band) {
  // Traunmueller's inverse Bark formula at the middle of the band.
  float z = static_cast<float>(band) + 0.5f;
  // The end corrections apply to bands 0 and 1 and to bands from 20 up. Band 8 needs none: z = 8.5
  // gives about 995 Hz.
  if (z < 2.0f) {
    z = (z - 0.3f) / 0.85f;
  } else if (z > 20.1f) {
    z = (z + 4.422f) / 1.22f;
  }
  return (z + 0.53f) * 1960.0f / (26.28f - z);
}

}  // namespace

LevelProcessor::LevelProcessor() {
  // Slot i must hold id i, because CheckIntervals indexes the slots by id.
  for (uint8_t id = 0; id < kIntervalIds; ++id) interval_slots_[interval_slot_count_++] = {id, 0};
  BuildBarkCounts();
  BuildHannWindow();
  BuildAWeights();
  BuildMicGain(kMicResponseDb, kMicResponsePoints);
}

void LevelProcessor::BuildBarkCounts() {
  std::memset(bark_count_, 0, sizeof(bark_count_));
  for (uint32_t i = 0; i < kSpectrumBins; ++i) {
    const uint32_t band = BarkBandOfBin(i);
    bark_band_of_bin_[i] = static_cast<uint8_t>(band);
    // ExtractBarkMeans applies the same range test, so each band's power sum is divided by exactly
    // the number of bins that went into it.
    if (band < kBarkBands) ++bark_count_[band];
  }
}

void LevelProcessor::BuildHannWindow() {
  // Periodic window, in double precision.
  for (uint32_t i = 0; i < kFrameSamples; ++i) {
    hann_[i] = static_cast<float>(0.5 * (1.0 - cos(i * 6.283185307179586 * 0.001953125)));
  }
}

float AWeightingPowerFactor(float f) {
  const float f2 = f * f;
  // IEC 61672-1 A-weighting: poles at 20.6, 107.7, 737.9 and 12194 Hz (squared here), normalised
  // to 1 at 1 kHz by its response there.
  float r = (powf(f, 4) * 148693632.0f) /
            ((f2 + 148693632.0f) * (sqrtf((f2 + 11599.2890625f) * (f2 + 544496.4375f)) * (f2 + 424.36002f)));
  // The response is an amplitude ratio, so it is squared to weight powers: 100 Hz gives about
  // 0.110, squared 0.012, or -19 dB.
  r = r / 0.7943411f;
  return r * r;
}

void LevelProcessor::BuildAWeights() {
  // One weight per band, taken at its centre, is applied to the whole band sum instead of
  // weighting each bin.
  for (uint32_t b = 0; b < kBarkBands; ++b) a_weight_[b] = AWeightingPowerFactor(BarkBandCentreHz(b));
}

void LevelProcessor::BuildMicGain(const float* table_db, uint32_t count) {
  if (table_db == nullptr || count == 0) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] No frequency response array found");
    return;
  }
  for (uint32_t i = 0; i < kSpectrumBins; ++i) {
    // Stretches the table over the 256 bins so that its first and last entries land on the first
    // and last bin. With two entries, 0 and 10 dB, bin 51 sits at 0.2 and gets 2 dB, a gain of
    // about 0.63.
    const float pos = static_cast<float>(i * (count - 1)) / 255.0f;
    const uint32_t k = static_cast<uint32_t>(floorf(pos));
    float x = table_db[k];
    // The last entry has no right neighbour, so it is used as it stands; a one-entry table applies
    // to all bins this way.
    if (k + 1 < count) x = x + (pos - static_cast<float>(k)) * (table_db[k + 1] - x);
    // The minus sign cancels the microphone's response; dividing by 10 rather than 20 makes it a
    // power gain.
    mic_gain_[i] = powf(10.0f, x / -10.0f);
  }
}

const LevelRecord& LevelProcessor::NewestRecord() const {
  return history_2s_.count > 0 ? history_2s_.Newest() : empty_record_;
}

// Once ProcessAudioBuffer has stored the new level, both fields hold the same value; they differ
// while OnTransition runs.
void LevelProcessor::FillSnapshot(LevelSnapshot& snapshot) const {
  snapshot.latest_a_db = NewestAWeightedDb();
  snapshot.previous_a_db = previous_a_db_;
  snapshot.processor = this;
}

// Adds to what the record already holds, so AnalyzeBuffer must clear it before the first frame.
void LevelProcessor::ExtractBarkMeans(const float* power, LevelRecord& record) const {
  if (power == nullptr) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Spectrum improperly passed to Extract Bark Means");
    return;
  }
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    const uint32_t band = bark_band_of_bin_[k];
    if (band < kBarkBands) record.band_db[band] += power[k];
  }
}

// Frame i covers samples 256 (i - 1) .. 256 (i + 1) - 1 of the buffer; frame 0 starts with the
// previous buffer's last 256 samples.
void LevelProcessor::AnalyzeFrame(const int16_t* samples, uint32_t frame) {
  for (uint32_t j = 0; j < kFrameSamples; ++j) {
    // In frame 0 the unsigned index wraps back to j - 256, so j = 300 reads sample 44.
    frame_[j] = (frame == 0 && j < kHopSamples) ? kept_samples_[j] : samples[kHopSamples * (frame - 1) + j];
  }
  float peak = 0.0f;
  int32_t sum = 0;
  for (uint32_t j = 0; j < kFrameSamples; ++j) {
    // The windowed peak plus the absolute mean bounds every product below, since the window does
    // not exceed 1; the scaled samples therefore fit int16.
    const float windowed = fabsf(hann_[j] * static_cast<float>(frame_[j]));
    if (windowed > peak) peak = windowed;
    sum += frame_[j];
  }
  const float mean = static_cast<float>(sum) * kInvFrame;
  // Mean removed, window applied, scaled to full range; an all-zero frame gives an infinite scale
  // and products that are not numbers, which become 0.
  const float scale = 32767.0f / (peak + fabsf(mean));
  for (uint32_t j = 0; j < kFrameSamples; ++j) {
    fft::fft_input[j] = RoundToInt16(scale * (hann_[j] * (static_cast<float>(frame_[j]) - mean)));
  }
  // Input and output are shared buffers in the fft namespace, so the output must be read before
  // another transform runs.
  fft::RunRealFft();
  // P undoes the frame scaling and the FFT's 1/512.
  const float inv = static_cast<float>(kFrameSamples) / scale;
  // Squared because it corrects a power. An all-zero frame has an infinite scale, so this is 0 and
  // the frame adds no power.
  const float p = inv * inv;
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    const int32_t re = fft::fft_output[2 * k];
    const int32_t im = fft::fft_output[2 * k + 1];
    // Two squares of 16-bit values can total 2^31, one more than int32 holds, so they are added
    // unsigned.
    const uint32_t magnitude = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
    power_[k] = mic_gain_[k] * (p * static_cast<float>(magnitude));
  }
  ExtractBarkMeans(power_, current_record_);
}

bool LevelProcessor::AnalyzeBuffer(const MosaAudioData& event) {
  const uint64_t now = mosaGetTime();
  // A copy, since Backfill pushes to the history while the old record is still needed.
  const LevelRecord newest = NewestRecord();
  bool after_gap = false;
  // The gap must span two whole periods: 3.9 s counts as one and is ignored, 4 s counts as two.
  // The order test guards the unsigned subtraction.
  if (newest.time_ns != 0 && newest.time_ns < now && (now - newest.time_ns) / kRecordPeriodNs >= 2) {
    pre_gap_record_ = newest;
    // The kept samples date from before the gap and do not join up with this buffer.
    skip_first_frame_ = 1;
    after_gap = true;
  }

  current_record_ = LevelRecord{};
  current_record_.time_ns = now;

  const uint32_t count = event.samples != nullptr ? event.sampleCount : 0;
  // A 2-second buffer of 32000 samples has 125 hops and so 125 frames, or 124 when the first is
  // skipped.
  const uint16_t hops = static_cast<uint16_t>(count / kHopSamples);
  for (uint32_t i = skip_first_frame_ ? 1 : 0; i < hops; ++i) AnalyzeFrame(event.samples, i);
  const uint32_t frames = (skip_first_frame_ && hops >= 1) ? hops - 1u : hops;
  // Without a whole hop the kept samples stay stale, so the next first frame is skipped as well.
  if (hops >= 1) {
    std::memcpy(kept_samples_, event.samples + kHopSamples * (hops - 1u), sizeof(kept_samples_));
    skip_first_frame_ = 0;
  }

  if (frames == 0) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Invalid Sample Size %u for FFT length %u", event.sampleCount,
                       kFrameSamples);
    // Nothing has been pushed, so a gap is still measured from the same record next time. A single
    // hop with the first frame skipped also ends here, but its samples were kept.
    return false;
  }

  float flat_sum = 0.0f;
  float weighted_sum = 0.0f;
  const float n = static_cast<float>(frames);
  for (uint32_t b = 0; b < kBarkBands; ++b) {
    const float raw = current_record_.band_db[b];
    // No bin reaches bands 22 and up, so they stay at 0 dB instead of becoming 0 / 0.
    if (bark_count_[b] != 0) {
      current_record_.band_db[b] = ToDb(raw / static_cast<float>(bark_count_[b]) / n) + kDbOffset;
    }
    // The sums need the raw power, which was saved before the band was overwritten with dB.
    flat_sum += raw;
    weighted_sum += raw * a_weight_[b];
  }
  current_record_.a_weighted_db = ToDb(weighted_sum * kInvBins / n) + kDbOffset;
  current_record_.flat_db = ToDb(flat_sum * kInvBins / n) + kDbOffset;

  if (after_gap) Backfill(pre_gap_record_, current_record_);
  history_2s_.Push(current_record_);
  return true;
}

void LevelProcessor::Backfill(const LevelRecord& pre, const LevelRecord& cur) {
  if (pre.time_ns == 0) return;
  backfill_record_ = MidpointRecord(pre, cur);
  // A 7-second gap has 3 whole periods, so two records are added, 2 and 4 seconds after the old
  // one.
  const uint64_t periods = (cur.time_ns - pre.time_ns) / kRecordPeriodNs;
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Backfilling %llu samples at %fdB",
                     static_cast<unsigned long long>(periods - 1), backfill_record_.a_weighted_db);
  for (uint64_t k = 1; k < periods; ++k) {
    backfill_record_.time_ns = pre.time_ns + k * kRecordPeriodNs;
    history_2s_.Push(backfill_record_);
    // Feeding each filler to the means advances their blocks as real records would; the detectors
    // do not run for fillers.
    UpdateMeans(backfill_record_);
  }
}

void LevelProcessor::UpdateMeans(const LevelRecord& r) {
  UpdateHourlyMean(r);
  Update10sMean(r);
  Update30sMean(r);
}

bool LevelProcessor::ProcessAudioBuffer(const MosaAudioData& event) {
  if (!AnalyzeBuffer(event)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Error Processing Audio");
    return false;
  }
  const float new_a_db = NewestRecord().a_weighted_db;
  // Must precede the assignment below, or old and new level would be equal. A failed buffer leaves
  // the old level for the next comparison.
  CheckTransition(new_a_db, previous_a_db_);
  previous_a_db_ = new_a_db;
  // Updated before the next two checks so that their reports include this buffer.
  UpdateMeans(NewestRecord());
  CheckExposure();
  CheckIntervals();
  return true;
}

void LevelProcessor::ResetProcessor() {
  // With no newest record left, the next buffer sees no gap and does not backfill the time without
  // clients.
  history_2s_.Clear();
  hour_history_.Clear();
  history_30s_.Clear();
  hourly_mean_ = empty_record_;
  mean_10s_ = empty_record_;
  mean_30s_ = empty_record_;
  // Zero marks a clock as not started, so the first report comes a full period after the restart.
  for (uint32_t i = 0; i < interval_slot_count_; ++i) interval_slots_[i].last_report_ns = 0;
  BuildMicGain(kMicResponseDb, kMicResponsePoints);
  skip_first_frame_ = 1;
}

}  // namespace noisegauge
