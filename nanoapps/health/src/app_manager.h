/*
 * Declares the object that carries the health nanoapp's state from one event to the next, and the
 * records it keeps for the debug dump. Events enter through HandleEvent, and the sound-detection
 * client calls back through the OnSound methods. The private methods share the handles and flags
 * below, which tell what is switched on at the moment and so what a disable or the destructor must
 * release.
 */
#pragma once

// The health nanoapp's one app object: receives every event, turns host requests into actions,
// drives the sleep-detection sensors and passes sound-detection results to the episode layer.

#include <cstdint>

#include "episode_detector.h"
#include "episode_queue.h"
#include "health.pb.h"
#include "mosa/mosa.h"
#include "recent_ring.h"
#include "sleep_features.h"

namespace health {

inline constexpr uint16_t kNoEndpoint = 0xFFFE;
// Audio sources are numbered from 0, so 0 can't mean "none" here as it does for the sensor
// handles.
inline constexpr uint32_t kNoAudioHandle = 0xFFFFFFFF;
inline constexpr uint32_t kDefaultModelId = 2022082700;
inline constexpr uint64_t kEpisodeBackOffsetNs = 2'000'000'000;
inline constexpr uint32_t kHealthRequestMessageType = 1;
inline constexpr uint32_t kEpisodeReportMessageType = 4;
// Upper limit of an encoded feature record; SendFeatures gives up on a larger one.
inline constexpr size_t kFeatureBufferSize = 128;

// Every parameter of SoundDetectionEnableRequest at its default.
inline constexpr health_SoundDetectionEnableRequest kDefaultEnableRequest =
    health_SoundDetectionEnableRequest_init_default;

struct EpisodeParamSet {
  EpisodeParams cat2;
  EpisodeParams cat3;
};

// Fields 2-8 of the request are the category 2 parameters, fields 9-15 those of category 3.
EpisodeParamSet EpisodeParamsOf(const health_SoundDetectionEnableRequest& request);

// Added for each host message that decodes, with the nanoapp's clock and the host offset at that
// moment, so the dump can be matched to host time.
struct RequestRecord {
  uint32_t request_type;  // HealthRequest case, 0 when none
  uint64_t time_ns;
  int64_t host_time_offset_ns;
};

// The start and end are in milliseconds, while the offset is in nanoseconds; scale one of them
// before combining them.
struct EpisodeRecord {
  uint32_t category;
  uint64_t host_start_ms;
  uint64_t host_end_ms;
  int64_t host_time_offset_ns;
  float density;
  float confidence;
};

struct ReportRecord {
  uint64_t episode_count;
  uint64_t time_ns;
  int64_t host_time_offset_ns;
};

class AppManager {
 public:
  AppManager();
  ~AppManager();
  // A copy would share the sensor handles and release them a second time, and its light timer
  // cookie would be a different address.
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  void HandleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data);

  // Called by the sound-detection client.
  void OnSoundReady();
  void OnSoundStopped();
  void OnSoundResult(const void* event_data);

 private:
  void HandleHostMessage(const MosaHostMessage* message);
  void HandleTimer(const void* cookie);
  void HandleLight(const MosaSensorDataHeader* data);
  void HandleAccel(const MosaSensorDataHeader* data);
  void HandleInstantMotion();
  void HandleStationary();
  void HandleAudio(const MosaAudioData* data);
  void LogSleepNotEnabled();

  void EnableSleepDetection();
  void DisableSleepDetection();
  bool RequestAccel();
  void EnableAudio();
  void DisableAudio();
  bool FindAudioSource();
  void RequestAudio();
  void ReleaseAudio();
  void SendFeatures(bool audio_valid);
  void DumpDebug();

  void EnableHealthSound(const MosaHostMessage* message);
  void ApplyHealthSound(const health_SoundDetectionEnableRequest& request);
  void DisableHealthSound();
  void ReportEpisodes();
  void DetectorStep(uint8_t category, EpisodeDetector& detector, float score, uint64_t t);

  bool is_health_sound_enabled_ = false;
  bool is_registered_ = false;
  EpisodeDetector detector_cat2_;
  EpisodeDetector detector_cat3_;
  RecentRing<EpisodeRecord, 30> episode_records_;
  // Refers to state outside the object, so it keeps its content when the app is destroyed and
  // built again.
  SleepFeatureState& features_;
  bool is_sleep_enabled_ = false;
  bool is_audio_enabled_ = false;
  // This and the other sensor handles are 0 while nothing is held; the handlers test for 0 before
  // they configure a sensor.
  uint32_t light_handle_ = 0;
  uint32_t light_timer_id_ = 0;  // its address is the light timer's cookie
  uint32_t accel_handle_ = 0;
  uint32_t instant_motion_handle_ = 0;
  uint32_t stationary_handle_ = 0;
  uint32_t audio_handle_ = kNoAudioHandle;
  // True from a granted request until ReleaseAudio; while it is set, HandleAccel leaves the
  // sending to HandleAudio.
  bool is_sleep_audio_requested_ = false;
  uint8_t feature_buffer_[kFeatureBufferSize];
  EpisodeQueue episodes_;
  uint16_t requester_endpoint_ = kNoEndpoint;
  uint64_t last_report_time_ = 0;
  uint32_t model_id_ = kDefaultModelId;
  RecentRing<RequestRecord, 10> request_records_;
  RecentRing<ReportRecord, 10> report_records_;
};

}  // namespace health
