#pragma once

// The nanoapp's single app object: dispatches every event, decodes the requests of host apps and
// nanoapps, switches the audio source and pauses it while the host sleeps in a quiet room. It owns
// the client registry and the level processor and is the processor's listener.

#include <cstdint>

#include "api_manager.h"
#include "level_processor.h"
#include "mosa/mosa.h"

namespace noisegauge {

inline constexpr uint64_t kAudioBufferNs = 2'000'000'000;
inline constexpr uint32_t kAudioSampleRateHz = 16000;

class NoisegaugeDetectorHandler final : public LevelListener {
 public:
  NoisegaugeDetectorHandler();
  ~NoisegaugeDetectorHandler() override;
  NoisegaugeDetectorHandler(const NoisegaugeDetectorHandler&) = delete;
  NoisegaugeDetectorHandler& operator=(const NoisegaugeDetectorHandler&) = delete;

  void OnTransition(const LevelSnapshot& snapshot) override;
  void OnExposure(const LevelSnapshot& snapshot) override;
  void OnInterval(uint8_t interval_id, const LevelRecord& mean) override;
  const IntervalTable& GetIntervalTable() const override { return interval_table_; }

  void HandleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data);

 private:
  void HandleHostMessage(const MosaHostMessage& message);
  void HandleHostEnable(const MosaHostMessage& message);
  void HandleHostDisable(const MosaHostMessage& message);
  void HandleHostCurrent(const MosaHostMessage& message);
  void HandleNanoappEnable(const noisegauge_EnableNoisegaugeRequest& request, uint32_t sender);
  void HandleNanoappDisable(const noisegauge_DisableNoisegaugeRequest& request, uint32_t sender);
  void HandleNanoappCurrent(const noisegauge_CurrentNoisegaugeRequest& request, uint32_t sender);
  void HandleEndpointNotification(const MosaHostEndpointNotification& notification);
  void HandleAudio(const MosaAudioData& audio);
  void HandleTimer(const void* cookie);

  // Follow-up of a registration: counts the client's interval and switches the audio on.
  void AddClient(const ClientInfo& info);
  void UnregisterHostClient(uint8_t client_id, uint16_t host_endpoint, bool answer);
  void CountIntervalClient(uint8_t interval_id, bool added);
  void StopIfIdle();
  void FindAudioSource();
  void StartAudio();
  void StopAudio();

  bool audio_enabled_ = false;
  int32_t audio_handle_ = -1;
  uint32_t timer_id_ = MOSA_TIMER_INVALID;  // its address is the pause timer's cookie
  IntervalTable interval_table_{};
  ClientRegistry registry_;
  LevelProcessor processor_;
};

}  // namespace noisegauge
