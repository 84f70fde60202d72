#pragma once

// The health nanoapp's side of the sound-detection nanoapp: finds its instance, follows its
// starts and stops, registers and unregisters, and decodes its results into the two
// confidences the episode detectors use.

#include <cstdint>

#include "health.pb.h"

namespace health {

inline constexpr uint64_t kSoundDetectionAppId = 0x5175656E64001030ull;  // "Quend", 0x001030
inline constexpr uint16_t kSoundDetectionRegisterEvent = 0x8203;
inline constexpr uint16_t kSoundDetectionUnregisterEvent = 0x8205;
inline constexpr uint16_t kSoundDetectionResultEvent = 0x8207;
// Longest encoded response a result event may announce; the runtime does not give the size of
// event data, so a longer length word is taken as malformed rather than read past the sender's
// buffer.
inline constexpr uint32_t kMaxSoundResponseSize = 1024;
inline constexpr uint8_t kSoundTypeCategory2 = 6;   // scores[0]
inline constexpr uint8_t kSoundTypeCategory3 = 15;  // scores[1]

class SoundDetectionClient {
 public:
  using Callback = void (*)();
  using ResultCallback = void (*)(const void* event_data);

  // Finds a running sound-detection nanoapp (then on_ready runs at once), or asks for nanoapp
  // information events to see it start later.
  void Init(Callback on_ready, Callback on_stopped, ResultCallback on_result);
  bool Register();
  void Unregister();
  // True when the event belongs to this client and must not be handled further.
  bool Filter(uint32_t sender_instance_id, uint16_t event_type, const void* event_data);
  // Decodes a result event into `record` (zeroed by the caller) and the two confidences; values
  // decoded before a failure stay.
  static bool ReadResponse(const void* event_data, health_SoundDetectionEventResponse* record,
                           float scores[2]);

 private:
  Callback on_ready_;
  Callback on_stopped_;
  ResultCallback on_result_;
  uint32_t instance_id_;  // 0 while unknown
};

// The one client, in static storage beside the app object.
extern SoundDetectionClient sound_detection_client;

}  // namespace health
