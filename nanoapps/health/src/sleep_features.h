#pragma once

// Per-epoch sleep features: light mean and maximum over 18 samples, the unit gravity vector and
// how far it moved, the instant-motion count, and how far the band spectrum of a 2-second audio
// capture moved from the previous buffer.

#include <cstddef>
#include <cstdint>

#include "audio_tables.h"
#include "health.pb.h"
#include "kiss_fftr.h"
#include "mosa/mosa.h"

namespace health {

inline constexpr uint16_t kLightSamplesPerEpoch = 18;
inline constexpr size_t kBandCount = 10;
inline constexpr size_t kFftMemorySize = 4096;
inline constexpr float kNoAudioDistance = -1.0f;

struct SleepFeatureState {
  float light_mean;
  float light_max;
  float accel_x, accel_y, accel_z;
  float accel_change;
  uint16_t motion_count;
  float audio_distance;
  float prev_accel[3];
  float prev_bands[kBandCount];
  float frame[kFrameSize];
  uint64_t prev_bands_time;
  alignas(16) uint8_t fft_memory[kFftMemorySize];
  kiss_fftr_cfg fft_config;
  kiss_fft_cpx fft_output[kFrameSize / 2 + 1];
  health_ReportFeatures record;
  float light_samples[kLightSamplesPerEpoch];
  uint16_t light_count;
  uint16_t motion_events;

  void AddLightSample(float light) { light_samples[light_count++] = light; }
  bool HasAllLightSamples() const { return light_count == kLightSamplesPerEpoch; }
  void ComputeLight();
  void CountMotion() { motion_events = static_cast<uint16_t>(motion_events + 1); }
  void ResetCounts() {
    light_count = 0;
    motion_events = 0;
  }
  void ProcessAccel(const MosaSensorDataHeader* data);
  // False when the buffer only primed the previous band vector (or was too short to use).
  bool ProcessAudio(const MosaAudioData* data);
  bool HasAudioDistance() const { return audio_distance != kNoAudioDistance; }
  // Fills `record` for the report of this epoch; `now_ns` is the runtime time.
  void BuildRecord(bool audio_valid, uint64_t now_ns);

 private:
  // Mean band levels (dB, floor 20) of `frames` frames of 372 samples into `bands`.
  void ComputeBands(const int16_t* samples, uint16_t frames, float bands[kBandCount]);
};

}  // namespace health
