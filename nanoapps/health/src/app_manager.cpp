/*
 * Handles the health nanoapp's events: host requests switch sleep detection, audio and sound
 * detection on and off, and sensor events drive the sleep cycle. HandleEvent first offers an event
 * to the sound-detection client and dispatches by type only what the client does not take. A full
 * set of light samples leads to an accelerometer batch, then to audio if it is enabled, and ends
 * in SendFeatures, while two one-shot motion sensors arm each other beside it. Handles, the timer
 * id and flags carry the state between events; a sensor handle of 0 means nothing is held.
 */
#include "app_manager.h"

#include "glimmet.h"
#include "log.h"
#include "nanoapp_common/sensor_setup.h"
#include "pb_decode.h"
#include "pb_encode.h"
#include "sound_detection_client.h"

namespace health {

namespace {

constexpr uint64_t kAllOnes = ~0ull;
constexpr uint64_t kLightIntervalNs = 20'000'000'000;
constexpr uint64_t kLightTimerNs = 20'000'000'000;
constexpr uint64_t kAccelIntervalNs = 20'000'000;
constexpr uint64_t kAccelLatencyNs = 3'200'000'000;
constexpr uint32_t kAudioSampleRate = 16000;
constexpr uint64_t kAudioBufferNs = 2'000'000'000;
constexpr uint16_t kFeaturesGlimmetType = 2;
constexpr uint8_t kFeaturesGlimmetVersion = 0;

// The sleep-feature state outlives the app object: building it again resets only the previous
// direction and the counters.
SleepFeatureState sleep_features;

bool SetUpSensor(uint8_t type, uint8_t mode, uint64_t interval_ns, uint64_t latency_ns, uint32_t* handle) {
  return nanoapp_common::FindAndConfigureSensor(kTag, type, mode, interval_ns, latency_ns, handle);
}

// A one-shot sensor reports once and has no sampling rate, so the interval is all ones; latency 0
// asks for the event without batching.
bool ArmOneShot(uint8_t type, uint32_t* handle) {
  return SetUpSensor(type, MOSA_SENSOR_MODE_ONE_SHOT, kAllOnes, 0, handle);
}

// The latency equals the interval, 20 s each, so a reading may be held back for up to one interval
// before it is delivered.
bool ConfigureLight(uint32_t* handle) {
  return SetUpSensor(MOSA_SENSOR_TYPE_LIGHT, MOSA_SENSOR_MODE_CONTINUOUS, kLightIntervalNs, kLightIntervalNs,
                     handle);
}

}  // namespace

// features_ refers to the file-level state, so only what is reset here starts afresh with a new
// object. Both detectors run on the default parameters until a request brings others.
AppManager::AppManager() : features_(sleep_features) {
  const EpisodeParamSet defaults = EpisodeParamsOf(kDefaultEnableRequest);
  detector_cat2_.Init(defaults.cat2, kEpisodeBackOffsetNs);
  detector_cat3_.Init(defaults.cat3, kEpisodeBackOffsetNs);
  episode_records_.Clear();
  features_.prev_accel[0] = 0.0f;
  features_.prev_accel[1] = 0.0f;
  // Together with the zeros above this makes a vector of length 1, so the first comparison has a
  // valid previous direction.
  features_.prev_accel[2] = 1.0f;
  features_.ResetCounts();
  episodes_.Clear();
  request_records_.Clear();
  report_records_.Clear();
  mosaLog(MOSA_LOG_INFO, "%s App start", kTag);
  // Asks for the host's sleep and wake events; without it HandleEvent would get no
  // MOSA_EVENT_HOST_AWAKE on which to call ReportEpisodes.
  mosaConfigureHostSleepStateEvents(true);
}

// ReportEpisodes comes before DisableHealthSound and before the queue is cleared, since episodes
// still queued would otherwise be lost. DisableSleepDetection turns off the sensors, audio and
// timer, which must not outlive the object.
AppManager::~AppManager() {
  DisableSleepDetection();
  ReportEpisodes();
  DisableHealthSound();
  request_records_.Clear();
  report_records_.Clear();
  episodes_.Clear();
}

void AppManager::HandleEvent(uint32_t sender, uint16_t type, const void* data) {
  // An event the client takes stops here, so the cases below see only what it leaves, such as
  // audio data meant for sleep detection.
  if (sound_detection_client.Filter(sender, type, data)) {
    return;
  }
  switch (type) {
    case MOSA_EVENT_MESSAGE_FROM_HOST:
      HandleHostMessage(static_cast<const MosaHostMessage*>(data));
      break;
    case MOSA_EVENT_TIMER:
      HandleTimer(data);
      break;
    case MOSA_EVENT_HOST_AWAKE:
      ReportEpisodes();
      break;
    case MOSA_EVENT_DEBUG_DUMP:
      DumpDebug();
      break;
    case MOSA_EVENT_SENSOR_ACCELEROMETER_DATA:
      HandleAccel(static_cast<const MosaSensorDataHeader*>(data));
      break;
    case MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA:
      HandleInstantMotion();
      break;
    case MOSA_EVENT_SENSOR_STATIONARY_DATA:
      HandleStationary();
      break;
    case MOSA_EVENT_SENSOR_LIGHT_DATA:
      HandleLight(static_cast<const MosaSensorDataHeader*>(data));
      break;
    case MOSA_EVENT_AUDIO_SAMPLING_CHANGE:
      if (!is_sleep_enabled_) {
        LogSleepNotEnabled();
      } else {
        const auto* change = static_cast<const MosaAudioSamplingChange*>(data);
        mosaLog(MOSA_LOG_INFO, "%s sampling change event for handle %u, enabled: %d, suspended: %d", kTag,
                change->handle, change->enabled, change->suspended);
      }
      break;
    case MOSA_EVENT_AUDIO_DATA:
      HandleAudio(static_cast<const MosaAudioData*>(data));
      break;
    default:
      break;  // nanoapp started / stopped of other apps, host asleep, anything else
  }
}

void AppManager::LogSleepNotEnabled() {
  mosaLog(MOSA_LOG_ERROR, "%s failed to process sensor data when sleep is not enabled.", kTag);
}

// Turns the light sensor back on after the pause begun by HandleLight. The cookie is compared by
// address, which tells this timer from any other.
void AppManager::HandleTimer(const void* cookie) {
  if (cookie != &light_timer_id_) {
    return;
  }
  if (!is_sleep_enabled_) {
    LogSleepNotEnabled();
    return;
  }
  // A handle other than 0 means the sensor is on already, and a second configuration is not made.
  if (light_handle_ == 0 && !ConfigureLight(&light_handle_)) {
    mosaLog(MOSA_LOG_ERROR, "%s failed to subscribe to Sleep RequestLight events", kTag);
  }
}

// Takes one sample per round: the first reading of the batch is used, the sensor goes off, and a
// 20 s one-shot timer brings it back through HandleTimer. The sensor is thus off between samples.
void AppManager::HandleLight(const MosaSensorDataHeader* data) {
  if (!is_sleep_enabled_) {
    LogSleepNotEnabled();
    return;
  }
  // An empty batch has no reading at index 0. Returning here leaves the sensor on, so the round
  // goes on with the next batch.
  if (data->readingCount == 0) {
    return;
  }
  nanoapp_common::ReleaseSensor(&light_handle_);
  // A batch queued before the sensor went off restarts the pending re-arm timer: a second timer
  // beside it would run untracked, past a disable and up to the unload.
  if (light_timer_id_ != 0) mosaTimerCancel(light_timer_id_);
  light_timer_id_ = mosaTimerSet(kLightTimerNs, &light_timer_id_, true);
  if (light_timer_id_ == MOSA_TIMER_INVALID) {
    // Without the timer the light cycle stops until sleep detection is turned on again.
    mosaLog(MOSA_LOG_ERROR, "%s failed to set the light timer", kTag);
    // 0 marks that no timer is set, which is what the cancel above and DisableSleepDetection test
    // for.
    light_timer_id_ = 0;
  }
  features_.AddLightSample(mosaFloatReadings(data)[0].value);
  if (features_.HasAllLightSamples()) {
    features_.ComputeLight();
    // The accelerometer is needed only once per set of light samples. A refusal is logged by the
    // set-up helper, and the next full set asks again.
    RequestAccel();
  }
}

// One batch is enough, so the sensor is released as soon as the batch is processed, and the cycle
// moves on to audio.
void AppManager::HandleAccel(const MosaSensorDataHeader* data) {
  if (!is_sleep_enabled_) {
    LogSleepNotEnabled();
    return;
  }
  features_.ProcessAccel(data);
  nanoapp_common::ReleaseSensor(&accel_handle_);
  RequestAudio();
  // With audio under way the record is left to HandleAudio, which sends it with the audio result.
  // Sending here as well would give two records for one cycle.
  if (!is_sleep_audio_requested_) {
    SendFeatures(false);
  }
}

// Motion and stationary detection take turns: each event arms the other sensor, then releases its
// own. The release sets the handle to 0, without which the next turn would find it held and skip
// the arming.
void AppManager::HandleInstantMotion() {
  features_.CountMotion();
  if (stationary_handle_ == 0 && !ArmOneShot(MOSA_SENSOR_TYPE_STATIONARY, &stationary_handle_)) {
    mosaLog(MOSA_LOG_ERROR, "%s failed to subscribe to stationary events", kTag);
  }
  nanoapp_common::ReleaseSensor(&instant_motion_handle_);
}

void AppManager::HandleStationary() {
  if (!is_sleep_enabled_) {
    LogSleepNotEnabled();
    return;
  }
  if (instant_motion_handle_ == 0 && !ArmOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION, &instant_motion_handle_)) {
    mosaLog(MOSA_LOG_ERROR, "%s failed to subscribe to any_motion events", kTag);
  }
  nanoapp_common::ReleaseSensor(&stationary_handle_);
}

// ProcessAudio returns false while it has no result to send, and the source then stays on for the
// next buffer. Once it returns true, audio is released and the record that HandleAccel held back
// goes out.
void AppManager::HandleAudio(const MosaAudioData* data) {
  if (!features_.ProcessAudio(data)) {
    return;
  }
  ReleaseAudio();
  SendFeatures(features_.HasAudioDistance());
}

void AppManager::HandleHostMessage(const MosaHostMessage* message) {
  if (message->messageType != kHealthRequestMessageType) {
    mosaLog(MOSA_LOG_ERROR, "%s Unknown message type from host", kTag);
    return;
  }
  // nanopb leaves absent fields as they are, so the zeroed start makes which_request 0 when the
  // message holds no request.
  health_HealthRequest request = health_HealthRequest_init_zero;
  pb_istream_t stream =
      pb_istream_from_buffer(static_cast<const pb_byte_t*>(message->message), message->messageSize);
  if (!pb_decode(&stream, health_HealthRequest_fields, &request)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to decode request msg.", kTag);
    return;
  }
  // Recorded before the switch, so the debug dump also shows requests of unknown type; messages
  // that fail to decode are not recorded.
  request_records_.Add({request.which_request, mosaGetTime(), mosaGetEstimatedHostTimeOffset()});
  switch (request.which_request) {
    case health_HealthRequest_sleep_detection_enable_tag:
      mosaLog(MOSA_LOG_INFO, "%s Enabling sleep detection", kTag);
      EnableSleepDetection();
      break;
    case health_HealthRequest_sleep_detection_disable_tag:
      mosaLog(MOSA_LOG_INFO, "%s Disabling sleep detection", kTag);
      DisableSleepDetection();
      break;
    case health_HealthRequest_audio_enable_tag:
      mosaLog(MOSA_LOG_INFO, "%s Enabling audio", kTag);
      EnableAudio();
      break;
    case health_HealthRequest_audio_disable_tag:
      mosaLog(MOSA_LOG_INFO, "%s Disabling audio", kTag);
      DisableAudio();
      break;
    case health_HealthRequest_sound_detection_enable_tag:
      // Gets the host message itself, while the other cases need nothing beyond the request's tag.
      EnableHealthSound(message);
      break;
    case health_HealthRequest_sound_detection_disable_tag:
      mosaLog(MOSA_LOG_INFO, "%s Disabling health sound", kTag);
      // Must come before the disable, as in the destructor, so that episodes found so far are
      // reported first.
      ReportEpisodes();
      DisableHealthSound();
      break;
    default:
      mosaLog(MOSA_LOG_INFO, "%s Unknown request type", kTag);
      break;
  }
}

// A sensor that can't be started is only logged. Sleep detection counts as enabled all the same,
// so that a later disable releases the sensors that did start.
void AppManager::EnableSleepDetection() {
  if (is_sleep_enabled_) {
    mosaLog(MOSA_LOG_INFO, "%s Sleep detection already enabled", kTag);
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s Enabled sleep detection", kTag);
  features_.ResetCounts();
  if (instant_motion_handle_ == 0 && !ArmOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION, &instant_motion_handle_)) {
    mosaLog(MOSA_LOG_ERROR, "%s failed to subscribe to any_motion events", kTag);
  }
  if (light_handle_ == 0 && !ConfigureLight(&light_handle_)) {
    mosaLog(MOSA_LOG_ERROR, "%s failed to subscribe to RequestLight events", kTag);
  }
  if (!RequestAccel()) {
    mosaLog(MOSA_LOG_ERROR, "%s failed to subscribe to requestAccel events", kTag);
  }
  is_sleep_enabled_ = true;
}

// The flag is cleared last, and events still queued after that are refused by the handlers that
// check it.
void AppManager::DisableSleepDetection() {
  if (!is_sleep_enabled_) {
    mosaLog(MOSA_LOG_INFO, "%s Sleep detection already disabled", kTag);
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s Disabled sleep detection", kTag);
  nanoapp_common::ReleaseSensor(&light_handle_);
  nanoapp_common::ReleaseSensor(&accel_handle_);
  nanoapp_common::ReleaseSensor(&instant_motion_handle_);
  nanoapp_common::ReleaseSensor(&stationary_handle_);
  // This also clears is_audio_enabled_, and EnableSleepDetection does not set it again: after a
  // restart the host must send another audio enable request to get audio in the cycle.
  DisableAudio();
  features_.ResetCounts();
  if (light_timer_id_ != 0) {
    mosaTimerCancel(light_timer_id_);
    light_timer_id_ = 0;
  }
  is_sleep_enabled_ = false;
}

// Returns true when the sensor is held already, as the caller's wish is then met; false means that
// the look-up or the configuration failed.
bool AppManager::RequestAccel() {
  if (accel_handle_ != 0) {
    mosaLog(MOSA_LOG_ERROR, "%s requestAccel already exists", kTag);
    return true;
  }
  return SetUpSensor(MOSA_SENSOR_TYPE_ACCELEROMETER, MOSA_SENSOR_MODE_CONTINUOUS, kAccelIntervalNs,
                     kAccelLatencyNs, &accel_handle_);
}

// Only picks a source; sampling starts in RequestAudio after an accelerometer batch. When no
// source fits, the flag stays false and the next enable request searches again.
void AppManager::EnableAudio() {
  if (is_audio_enabled_) {
    mosaLog(MOSA_LOG_INFO, "%s audio already enabled", kTag);
    return;
  }
  is_audio_enabled_ = FindAudioSource();
}

void AppManager::DisableAudio() {
  if (!is_audio_enabled_) {
    mosaLog(MOSA_LOG_INFO, "%s audio already disabled", kTag);
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s disable audio", kTag);
  is_audio_enabled_ = false;
  ReleaseAudio();
}

// Takes the first source at 16000 Hz whose buffer range includes 2 s. A range of 1 s to 4 s fits,
// one of 3 s to 5 s does not. Handles are tried upwards from 0 until the runtime knows no more.
bool AppManager::FindAudioSource() {
  MosaAudioSource source{};
  for (uint32_t handle = 0; mosaAudioGetSource(handle, &source); ++handle) {
    if (source.sampleRate == kAudioSampleRate && source.minBufferDuration <= kAudioBufferNs &&
        source.maxBufferDuration >= kAudioBufferNs) {
      audio_handle_ = handle;
      mosaLog(MOSA_LOG_INFO, "%s Found suitable audio source at %u", kTag, handle);
      return true;
    }
  }
  mosaLog(MOSA_LOG_WARN, "%s Found no suitable audio source", kTag);
  return false;
}

// Starts audio when a source is known, audio is enabled and no request is open. If the previous
// request is still open when the next accelerometer batch arrives, it is dropped instead, and
// HandleAccel sends the record without audio.
void AppManager::RequestAudio() {
  if (audio_handle_ != kNoAudioHandle && is_audio_enabled_ && !is_sleep_audio_requested_) {
    is_sleep_audio_requested_ = mosaAudioConfigureSource(audio_handle_, true, kAudioBufferNs, kAudioBufferNs);
    mosaLog(MOSA_LOG_INFO, "%s Requested audio from handle %u, is_sleep_audio_requested_: %d", kTag,
            audio_handle_, is_sleep_audio_requested_);
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s No audio. handle: %u, is_audio_enabled_: %d, requestAudio exists: %d. ", kTag,
          audio_handle_, is_audio_enabled_, is_sleep_audio_requested_);
  if (is_sleep_audio_requested_) {
    ReleaseAudio();
  }
  is_sleep_audio_requested_ = false;
}

// audio_handle_ keeps its value, so the next cycle can ask the same source again without a search.
void AppManager::ReleaseAudio() {
  if (audio_handle_ != kNoAudioHandle) {
    mosaLog(MOSA_LOG_INFO, "%s Releasing audio at %u", kTag, audio_handle_);
    mosaAudioConfigureSource(audio_handle_, false, 0, 0);
  }
  is_sleep_audio_requested_ = false;
}

// Encoding fails if the record needs more than the buffer's 128 bytes, and nothing is sent then.
// On success only the bytes written are passed on, not the whole buffer.
void AppManager::SendFeatures(bool audio_valid) {
  features_.BuildRecord(audio_valid, mosaGetTime());
  pb_ostream_t stream = pb_ostream_from_buffer(feature_buffer_, sizeof(feature_buffer_));
  if (!pb_encode(&stream, health_ReportFeatures_fields, &features_.record)) {
    mosaLog(MOSA_LOG_ERROR, "%s ReportFeatures encode failed, buffered samples and transitions may be lost.",
            kTag);
    return;
  }
  GlimmetSend(kFeaturesGlimmetType, kFeaturesGlimmetVersion, nullptr, feature_buffer_,
              static_cast<uint32_t>(stream.bytes_written));
}

void AppManager::DumpDebug() {
  mosaDebugDumpLog("  Recent Nanoapp Request Records\n");
  for (uint16_t i = 0; i < request_records_.size(); ++i) {
    const RequestRecord& r = request_records_.at(i);
    // The casts match %llu and %lli, since the 64-bit integer types may be long on some platforms
    // and variadic arguments are not converted to the format.
    mosaDebugDumpLog("  request_type: %u mosa_time: %llu host_time_offset: %lli\n", r.request_type,
                     static_cast<unsigned long long>(r.time_ns),
                     static_cast<long long>(r.host_time_offset_ns));
  }
  mosaDebugDumpLog("\n");
  mosaDebugDumpLog("  Recent Sound Episodes Messages\n");
  for (uint16_t i = 0; i < report_records_.size(); ++i) {
    const ReportRecord& r = report_records_.at(i);
    mosaDebugDumpLog("  episode_count: %llu mosa_time: %llu host_time_offset: %lli\n",
                     static_cast<unsigned long long>(r.episode_count),
                     static_cast<unsigned long long>(r.time_ns),
                     static_cast<long long>(r.host_time_offset_ns));
  }
  mosaDebugDumpLog("\n");
  mosaDebugDumpLog("  Recent Episode Detection Record\n");
  for (uint16_t i = 0; i < episode_records_.size(); ++i) {
    const EpisodeRecord& r = episode_records_.at(i);
    mosaDebugDumpLog(
        "  category: %u start_time: %llu end_time: %llu host_time_offset: %lli density: %.2f "
        "confidence: %.2f\n",
        r.category, static_cast<unsigned long long>(r.host_start_ms),
        static_cast<unsigned long long>(r.host_end_ms), static_cast<long long>(r.host_time_offset_ns),
        static_cast<double>(r.density), static_cast<double>(r.confidence));
  }
}

}  // namespace health
