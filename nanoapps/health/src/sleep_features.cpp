/*
 * Reduces light, acceleration and audio input to a few numbers and copies them into one report
 * record. The Process and Compute methods leave their results in members, so BuildRecord has to
 * run after them. The previous direction and the previous audio bands are kept between calls,
 * because two of the features measure change against them.
 */
#include "sleep_features.h"

#include <cmath>
#include <cstring>

#include "log.h"

namespace health {

namespace {

constexpr size_t kFirstBandBin = 37;  // lower bins never reach a band
constexpr float kBandFloorDb = 20.0f;
constexpr float kSampleScale = 1.0f / 32768.0f;
constexpr float kFrameGain = 100000.0f;
constexpr uint64_t kMaxBandAgeNs = 60'000'000'000;

}  // namespace

void SleepFeatureState::ComputeLight() {
  if (light_count == 0) {
    // A mean of -1 marks an epoch without light samples.
    light_mean = -1.0f;
    light_max = 0.0f;
  } else {
    float sum = 0.0f;
    float max = 0.0f;
    for (uint16_t i = 0; i < light_count; ++i) {
      sum += light_samples[i];
      if (light_samples[i] > max) {  // false for not-a-number samples
        max = light_samples[i];
      }
    }
    light_mean = sum / static_cast<float>(light_count);
    light_max = max;
  }
  // Starts the next epoch empty; the samples themselves need no clearing, since only the first
  // light_count are read.
  light_count = 0;
}

void SleepFeatureState::ProcessAccel(const MosaSensorDataHeader* data) {
  const uint16_t n = data->readingCount;
  const MosaThreeAxisReading* readings = mosaThreeAxisReadings(data);
  float m[3] = {0.0f, 0.0f, 0.0f};
  if (n > 0) {
    for (uint16_t i = 0; i < n; ++i) {
      m[0] += readings[i].x;
      m[1] += readings[i].y;
      m[2] += readings[i].z;
    }
    for (float& axis : m) {
      axis /= static_cast<float>(n);
    }
  } else {
    mosaLog(MOSA_LOG_ERROR, "%s empty accel data", kTag);
  }
  // Scales the mean to length 1 so that only its direction counts: a mean of (0, 3, 4) has length
  // 5 and becomes (0, 0.6, 0.8).
  const float scale = 1.0f / std::sqrt((m[1] * m[1] + m[0] * m[0]) + m[2] * m[2]);
  const float u[3] = {m[0] * scale, m[1] * scale, m[2] * scale};
  accel_x = u[0];
  accel_y = u[1];
  accel_z = u[2];
  float change = 0.0f;
  for (int axis = 0; axis < 3; ++axis) {
    const float d = u[axis] - prev_accel[axis];
    change += d * d;
  }
  // The distance between two unit vectors, from 0 for the same direction to 2 for opposite ones.
  accel_change = std::sqrt(change);
  // An empty batch has no direction: the next epoch is measured against the last real one.
  if (n > 0) {
    std::memcpy(prev_accel, u, sizeof(prev_accel));
  }
  // Moves the events counted so far into the value for the record and starts a new count.
  motion_count = motion_events;
  motion_events = 0;
}

// Averages the decibel levels of each band over all frames. The caller must pass at least one
// frame, because the sums are divided by that number at the end.
void SleepFeatureState::ComputeBands(const int16_t* samples, uint16_t frames, float bands[kBandCount]) {
  for (size_t b = 0; b < kBandCount; ++b) {
    bands[b] = 0.0f;
  }
  for (uint16_t k = 0; k < frames; ++k) {
    const int16_t* s = samples + static_cast<size_t>(k) * kFrameSize;
    for (size_t j = 0; j < kFrameSize; ++j) {
      frame[j] = ((static_cast<float>(s[j]) * kSampleScale) * kHannWindow[j]) * kFrameGain;
    }
    kiss_fftr(fft_config, frame, fft_output);

    uint32_t count[kBandCount] = {};
    float sum[kBandCount] = {};
    // The power of bin m + 1 goes to the band of bin m's Bark value.
    for (size_t m = kFirstBandBin; m < kBarkBins; ++m) {
      // The last m is 185, so this reads up to bin 186, the highest of the 187 that a real
      // transform of 372 samples yields.
      const kiss_fft_cpx& bin = fft_output[m + 1];
      const float power = bin.i * bin.i + bin.r * bin.r;
      // A Bark value of 13.2 gives 1.7 and so band 1. Table entries from kFirstBandBin on must lie
      // from 11.5 to below 11.5 + kBandCount, or the index leaves both arrays.
      const auto b = static_cast<size_t>(std::floor(kBarkTable[m] - 11.5f));
      count[b] += 1;
      sum[b] += power;
    }
    for (size_t b = 0; b < kBandCount; ++b) {
      if (count[b] == 0) {
        continue;
      }
      // A mean power of 1000 gives 30 dB. Silence gives minus infinity, which the floor below
      // turns into 20 dB.
      float level = 10.0f * std::log10(std::fabs(sum[b] / static_cast<float>(count[b])));
      if (level < kBandFloorDb) {  // a not-a-number level is kept
        level = kBandFloorDb;
      }
      bands[b] += level;
    }
  }
  for (size_t b = 0; b < kBandCount; ++b) {
    bands[b] /= static_cast<float>(frames);
  }
}

bool SleepFeatureState::ProcessAudio(const MosaAudioData* data) {
  size_t needed = sizeof(fft_memory);
  // The transform state is placed inside fft_memory, so there is nothing to free. If the memory is
  // too small the result is null and needed holds the required size.
  fft_config = kiss_fftr_alloc(static_cast<int>(kFrameSize), 0, fft_memory, &needed);
  if (fft_config == nullptr) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to init Kiss FFT, needs minimum %zu buffer size", kTag, needed);
    audio_distance = kNoAudioDistance;
    return true;
  }
  // Samples after the last whole frame are not used: 1000 samples make 2 frames and leave 256.
  const auto frames = static_cast<uint16_t>(data->sampleCount / kFrameSize);
  if (frames == 0) {
    mosaLog(MOSA_LOG_WARN, "%s audio buffer of %u samples is shorter than one frame", kTag,
            static_cast<unsigned>(data->sampleCount));
    return false;
  }
  float bands[kBandCount];
  ComputeBands(data->samples, frames, bands);

  const uint64_t t = data->timestamp;
  bool has_distance = false;
  // A time of 0 means that no bands have been stored yet. Bands older than 60 s are not compared
  // either.
  if (prev_bands_time != 0 && t - prev_bands_time <= kMaxBandAgeNs) {
    float sum = 0.0f;
    for (size_t b = 0; b < kBandCount; ++b) {
      const float d = bands[b] - prev_bands[b];
      sum += d * d;
    }
    audio_distance = std::sqrt(sum);
    has_distance = true;
  }
  // Stored even when no distance was computed, so that the next buffer has something to be
  // compared with.
  std::memcpy(prev_bands, bands, sizeof(prev_bands));
  prev_bands_time = t;
  return has_distance;
}

void SleepFeatureState::BuildRecord(bool audio_valid, uint64_t now_ns) {
  record = health_ReportFeatures_init_zero;
  record.has_light_mean = true;
  record.light_mean = light_mean;
  record.has_light_max = true;
  record.light_max = light_max;
  record.has_accel_x = true;
  record.accel_x = accel_x;
  record.has_accel_y = true;
  record.accel_y = accel_y;
  record.has_accel_z = true;
  record.accel_z = accel_z;
  record.has_motion_count = true;
  record.motion_count = motion_count;
  record.has_audio_distance = audio_valid;
  // Without a valid distance the field is marked absent and also holds kNoAudioDistance, so an old
  // distance is not copied into the record.
  record.audio_distance = audio_valid ? audio_distance : kNoAudioDistance;
  record.has_timestamp_ms = true;
  record.timestamp_ms = now_ns / 1'000'000;
  record.has_accel_change = true;
  record.accel_change = accel_change;
}

}  // namespace health
