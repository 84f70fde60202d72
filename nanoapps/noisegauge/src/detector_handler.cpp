/*
 * Connects the runtime to the level processor and the client registry. HandleEvent dispatches the
 * requests that register, remove or query clients, along with audio, timer and endpoint events.
 * Audio buffers go to processor_, whose results come back through OnTransition, OnExposure and
 * OnInterval and are passed to registry_ for sending. Audio is requested when a client registers
 * and stopped when the last one leaves, with pauses in quiet rooms while the host sleeps;
 * audio_enabled_ and timer_id_ hold that state. Registration must succeed before interval counts
 * or audio change, and removal must come before the idle check.
 */
#include "detector_handler.h"

#include <cstring>

#include "pb_decode.h"

namespace noisegauge {
namespace {

constexpr uint64_t kQuietPauseNs = 60'000'000'000;     // at or below 40 dB
constexpr uint64_t kModeratePauseNs = 30'000'000'000;  // above 40, at or below 50 dB
constexpr float kQuietDb = 40.0f;
constexpr float kModerateDb = 50.0f;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint16_t kDefaultExposureMinutes = 30;

// Starts from zeros, so the threshold and exposure lists are empty until a decode callback appends
// to them. HandleHostEnable later replaces the nanoapp endpoint with that of the message.
ClientInfo NewClientInfo(uint32_t instance_id) {
  ClientInfo info{};
  info.host_endpoint = kNanoappClientEndpoint;
  info.instance_id = instance_id;
  info.minutes_between_exposure_reports = kDefaultExposureMinutes;
  return info;
}

// The plain settings of a request, kept in the widths of the info; presence flags are not
// consulted (an absent value reads as 0, the minutes as the decoder's default or the sender's).
void CopyRequestSettings(const noisegauge_EnableNoisegaugeRequest& request, ClientInfo& info) {
  info.interval_id = request.interval_settings.interval_id;
  info.transition_history_seconds =
      static_cast<uint8_t>(request.transition_settings.include_volume_history_seconds);
  info.exposure_history_seconds =
      static_cast<uint8_t>(request.exposure_settings.include_volume_history_seconds);
  info.minutes_between_exposure_reports =
      static_cast<uint16_t>(request.exposure_settings.minutes_between_exposure_reports);
}

// Values past the info's room, or outside the threshold table, are logged and skipped; a value
// that cannot be read fails the decode.
bool DecodeThreshold(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  // The argument is the ClientInfo that HandleHostEnable hooked into the request, so values land
  // there while the message is still being decoded.
  auto* info = static_cast<ClientInfo*>(*arg);
  uint64_t value = 0;
  const bool read = pb_decode_varint(stream, &value);
  // The wire value is an index into kDbThresholds, and the decibel value found there is what gets
  // stored. The count check keeps the append inside the array when a message repeats the field too
  // often.
  if (read && value < kDbThresholdCount && info->transition_threshold_count < kMaxTransitionThresholds) {
    info->transition_thresholds_db[info->transition_threshold_count++] = kDbThresholds[value];
    return true;
  }
  MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Failed to decode DecibelLevelThreshold");
  return read;
}

bool DecodeExposureParam(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* info = static_cast<ClientInfo*>(*arg);
  noisegauge_ExposureParam param = noisegauge_ExposureParam_init_zero;
  // nanopb limits the callback's stream to one submessage, so this reads a single ExposureParam to
  // its end.
  const bool read = pb_decode(stream, noisegauge_ExposureParam_fields, &param);
  // The decoder stores any varint that fits the one-byte enum; read it as the byte it is.
  static_assert(sizeof(param.level) == sizeof(uint8_t));
  uint8_t level = 0;
  std::memcpy(&level, &param.level, sizeof(level));
  if (read && level < kDbThresholdCount && info->exposure_param_count < kMaxExposureParams) {
    info->exposure_levels_db[info->exposure_param_count] = kDbThresholds[level];
    // Level and duration share an index, which is how ReportExposure pairs them; the count rises
    // after both are stored.
    info->exposure_durations[info->exposure_param_count] = static_cast<uint16_t>(param.duration_seconds);
    ++info->exposure_param_count;
    return true;
  }
  MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Failed to decode ExposureParam");
  return read;
}

template <typename Message>
bool DecodeHostMessage(const MosaHostMessage& message, const pb_msgdesc_t* fields, Message* out) {
  // A null pointer with size 0 passes as an empty message, which is valid protobuf and decodes
  // with no field set.
  if (message.message == nullptr && message.messageSize != 0) return false;
  pb_istream_t stream =
      pb_istream_from_buffer(static_cast<const pb_byte_t*>(message.message), message.messageSize);
  return pb_decode(&stream, fields, out);
}

}  // namespace

NoisegaugeDetectorHandler::NoisegaugeDetectorHandler() {
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] start");
  // Set before any audio can flow, since audio is first requested when a client registers.
  processor_.SetListener(this);
  mosaConfigureHostSleepStateEvents(true);
  for (uint8_t id = 0; id < kIntervalIds; ++id) {
    // Each entry's position equals its id, and CountIntervalClient relies on that when it indexes
    // the table by interval id.
    interval_table_.entries[interval_table_.count++] = {id, 0};
  }
}

NoisegaugeDetectorHandler::~NoisegaugeDetectorHandler() {
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] disabling detection");
  StopAudio();
  // A pause timer must not outlive the app object whose address is its cookie.
  if (timer_id_ != MOSA_TIMER_INVALID) mosaTimerCancel(timer_id_);
}

void NoisegaugeDetectorHandler::OnTransition(const LevelSnapshot& snapshot) {
  // A crossing while the host sleeps is dropped, not queued; exposure and interval reports have no
  // such condition.
  if (mosaIsHostAwake()) registry_.ReportTransition(snapshot);
}

void NoisegaugeDetectorHandler::OnExposure(const LevelSnapshot& snapshot) {
  registry_.ReportExposure(snapshot);
}

void NoisegaugeDetectorHandler::OnInterval(uint8_t interval_id, const LevelRecord& mean) {
  registry_.ReportInterval(interval_id, mean);
}

void NoisegaugeDetectorHandler::HandleEvent(uint32_t sender, uint16_t event_type, const void* data) {
  // Every event handled here carries data; one without is dropped.
  if (data == nullptr) return;
  // Runtime events are finished inside the switch, while the three nanoapp requests break out of
  // it to share the sender check below.
  switch (event_type) {
    case MOSA_EVENT_MESSAGE_FROM_HOST:
      HandleHostMessage(*static_cast<const MosaHostMessage*>(data));
      return;
    case MOSA_EVENT_TIMER:
      // For a timer, data is the cookie itself; it is compared as an address and not read.
      HandleTimer(data);
      return;
    case MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION:
      HandleEndpointNotification(*static_cast<const MosaHostEndpointNotification*>(data));
      return;
    case MOSA_EVENT_AUDIO_DATA:
      HandleAudio(*static_cast<const MosaAudioData*>(data));
      return;
    case kEnableEvent:
    case kDisableEvent:
    case kCurrentEvent:
      break;
    default:
      return;
  }
  // Instance 0 marks a host client in ClientInfo, so a nanoapp request cannot be registered under
  // it.
  if (sender == 0) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] HandleEvent, got invalid nanoapp client id: %d", sender);
    return;
  }
  if (event_type == kEnableEvent) {
    HandleNanoappEnable(*static_cast<const noisegauge_EnableNoisegaugeRequest*>(data), sender);
  } else if (event_type == kDisableEvent) {
    HandleNanoappDisable(*static_cast<const noisegauge_DisableNoisegaugeRequest*>(data), sender);
  } else {
    HandleNanoappCurrent(*static_cast<const noisegauge_CurrentNoisegaugeRequest*>(data), sender);
  }
}

void NoisegaugeDetectorHandler::HandleHostMessage(const MosaHostMessage& message) {
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO,
                     "[NG] Got message from host with type %u size %u data @ %p hostEndpoint 0x%x",
                     message.messageType, message.messageSize, message.message, message.hostEndpoint);
  switch (message.messageType) {
    case kEnableMessageType:
      HandleHostEnable(message);
      break;
    case kDisableMessageType:
      HandleHostDisable(message);
      break;
    case kCurrentMessageType:
      HandleHostCurrent(message);
      break;
    default:
      break;
  }
}

void NoisegaugeDetectorHandler::HandleHostEnable(const MosaHostMessage& message) {
  ClientInfo info = NewClientInfo(0);
  noisegauge_EnableNoisegaugeRequest request = noisegauge_EnableNoisegaugeRequest_init_zero;
  // The repeated fields are delivered through callbacks, so these must be in place before the
  // decode. They point at the local info, which outlives it.
  request.transition_settings.thresholds.funcs.decode = DecodeThreshold;
  request.transition_settings.thresholds.arg = &info;
  request.exposure_settings.params.funcs.decode = DecodeExposureParam;
  request.exposure_settings.params.arg = &info;
  if (!DecodeHostMessage(message, noisegauge_EnableNoisegaugeRequest_fields, &request)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to decode EnableNoisegaugeRequest");
    // A decode that fails midway may already have added thresholds, but they sit in the local info
    // and vanish with it.
    return;
  }
  // The endpoint comes from the message envelope, not the payload; the registry later compares it
  // with the sender of a disable request.
  info.host_endpoint = message.hostEndpoint;
  CopyRequestSettings(request, info);
  if (!registry_.RegisterClient(request.client_id, info)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to serve new host endpoint %d", message.hostEndpoint);
    return;
  }
  // Lets a disconnect of this endpoint reach HandleEndpointNotification, which then removes the
  // client.
  mosaConfigureHostEndpointNotifications(message.hostEndpoint, true);
  AddClient(info);
  // The message is empty because its type alone is the answer. It follows a successful
  // registration; a refused request is just logged.
  mosaSendMessageToHostEndpoint(nullptr, 0, kRegisteredMessageType, message.hostEndpoint, nullptr);
}

void NoisegaugeDetectorHandler::HandleHostDisable(const MosaHostMessage& message) {
  noisegauge_DisableNoisegaugeRequest request = noisegauge_DisableNoisegaugeRequest_init_zero;
  if (!DecodeHostMessage(message, noisegauge_DisableNoisegaugeRequest_fields, &request)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to decode DisableNoisegaugeRequest");
    return;
  }
  UnregisterHostClient(request.client_id, message.hostEndpoint, true);
}

// Serves both a disable request and a disconnect; in the second case answer is false, as the host
// app is no longer there to receive one.
void NoisegaugeDetectorHandler::UnregisterHostClient(uint8_t client_id, uint16_t host_endpoint, bool answer) {
  ClientInfo removed{};
  // Instance 0 identifies the requester as a host, so an id held by a nanoapp or by another
  // endpoint is refused and nothing below runs.
  if (!registry_.UnregisterClient(client_id, {host_endpoint, 0}, &removed)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to unregister request from host endpoint %d",
                       host_endpoint);
    return;
  }
  // Another client id of the same host app still wants to hear of its disconnection.
  if (!registry_.IsEndpointRegistered(removed.host_endpoint)) {
    mosaConfigureHostEndpointNotifications(removed.host_endpoint, false);
  }
  // The interval id comes from the removed entry, since the caller supplies no more than the
  // client id and endpoint.
  CountIntervalClient(removed.interval_id, false);
  // Must follow the removal from the registry, or the last client would still be counted and audio
  // would stay on.
  StopIfIdle();
  if (answer) {
    mosaSendMessageToHostEndpoint(nullptr, 0, kUnregisteredMessageType, host_endpoint, nullptr);
  }
}

void NoisegaugeDetectorHandler::HandleHostCurrent(const MosaHostMessage& message) {
  noisegauge_CurrentNoisegaugeRequest request = noisegauge_CurrentNoisegaugeRequest_init_zero;
  if (!DecodeHostMessage(message, noisegauge_CurrentNoisegaugeRequest_fields, &request)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to decode CurrentNoisegaugeRequest");
    return;
  }
  // The answer uses what the processor already holds; a request does not start audio or wait for a
  // new buffer.
  LevelSnapshot snapshot;
  processor_.FillSnapshot(snapshot);
  if (!registry_.ReportCurrentToHost(snapshot, request.client_id,
                                     static_cast<uint8_t>(request.history_seconds), message.hostEndpoint)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Current volume reporting failed.");
  }
}

// The request arrives as a struct and is not decoded here. The callbacks that collect thresholds
// and exposure parameters therefore do not run, both counts stay 0, and ReportExposure finds
// nothing to list for a nanoapp.
void NoisegaugeDetectorHandler::HandleNanoappEnable(const noisegauge_EnableNoisegaugeRequest& request,
                                                    uint32_t sender) {
  ClientInfo info = NewClientInfo(sender);
  CopyRequestSettings(request, info);
  if (!registry_.RegisterClient(request.client_id, info)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to serve new nanoapp endpoint %d", sender);
    return;
  }
  AddClient(info);
  SendNanoappEvent(kRegisteredEvent, nullptr, sender);
}

void NoisegaugeDetectorHandler::HandleNanoappDisable(const noisegauge_DisableNoisegaugeRequest& request,
                                                     uint32_t sender) {
  ClientInfo removed{};
  // Nanoapps share one endpoint value, so the instance id is what ties the entry to its sender.
  if (!registry_.UnregisterClient(request.client_id, {kNanoappClientEndpoint, sender}, &removed)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Unable to unregister request from nanoapp endpoint %d", sender);
    return;
  }
  CountIntervalClient(removed.interval_id, false);
  StopIfIdle();
  SendNanoappEvent(kUnregisteredEvent, nullptr, sender);
}

void NoisegaugeDetectorHandler::HandleNanoappCurrent(const noisegauge_CurrentNoisegaugeRequest& request,
                                                     uint32_t sender) {
  LevelSnapshot snapshot;
  processor_.FillSnapshot(snapshot);
  if (!registry_.ReportCurrentToNanoapp(snapshot, request.client_id,
                                        static_cast<uint8_t>(request.history_seconds), sender)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Current volume reporting failed.");
  }
}

// Call after a successful registration. StartAudio returns at once when audio is on, so further
// clients share the running source.
void NoisegaugeDetectorHandler::AddClient(const ClientInfo& info) {
  CountIntervalClient(info.interval_id, true);
  StartAudio();
}

// An interval id above 2 counts for the 30-second entry.
void NoisegaugeDetectorHandler::CountIntervalClient(uint8_t interval_id, bool added) {
  // Id 0 means that no interval reports were asked for, which is also how an absent setting reads.
  if (interval_id == 0) return;
  IntervalTable::Entry& entry =
      interval_table_.entries[interval_id < kInterval30s ? interval_id : kInterval30s];
  if (added) {
    ++entry.client_count;
  } else if (entry.client_count != 0) {
    // The check above keeps the count from being lowered past 0.
    --entry.client_count;
  }
}

void NoisegaugeDetectorHandler::StopIfIdle() {
  if (registry_.ClientCount() != 0) return;
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] disabling detection");
  StopAudio();
  processor_.ResetProcessor();
  // With no client left no interval has a subscriber, so the counts start again from 0.
  for (uint32_t i = 0; i < interval_table_.count; ++i) interval_table_.entries[i].client_count = 0;
}

void NoisegaugeDetectorHandler::HandleEndpointNotification(const MosaHostEndpointNotification& notification) {
  if (notification.notificationType != MOSA_HOST_ENDPOINT_NOTIFICATION_TYPE_DISCONNECT) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_WARN, "[NG] Unknown mosaHostEndpointNotification type: %d",
                       notification.notificationType);
    return;
  }
  const uint8_t client_id = registry_.FindClientByEndpoint(notification.hostEndpoint);
  if (client_id != 0) {
    UnregisterHostClient(client_id, notification.hostEndpoint, false);
  } else {
    // No client id was found for the endpoint, so its notifications are turned off directly; the
    // other branch leaves that to UnregisterHostClient.
    mosaConfigureHostEndpointNotifications(notification.hostEndpoint, false);
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Disconnected host is not previously registered.");
  }
}

void NoisegaugeDetectorHandler::HandleAudio(const MosaAudioData& audio) {
  // The buffer is analysed before the sleep check, so levels are also tracked while the host
  // sleeps and the pause decision rests on the newest one.
  if (!processor_.ProcessAudioBuffer(audio)) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_ERROR, "[NG] Noisegauge Detector Handler Failed");
    return;
  }
  if (mosaIsHostAwake()) return;
  // The host sleeps: in a quiet room the microphone rests for a while.
  const float level = processor_.NewestAWeightedDb();
  uint64_t pause_ns = 0;
  // At 40 dB the pause is 60 seconds and at 45 dB it is 30; at 51 dB pause_ns stays 0 and audio
  // keeps running.
  if (level <= kQuietDb) {
    pause_ns = kQuietPauseNs;
  } else if (level <= kModerateDb) {
    pause_ns = kModeratePauseNs;
  }
  if (pause_ns == 0) return;
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] disabling detection");
  // Unlike StopIfIdle, a pause does not reset the processor or touch the registry, so clients stay
  // registered throughout.
  StopAudio();
  // A timer can still be pending if a new client restarted audio during a pause. Without the
  // cancel its id would be overwritten and both timers would fire.
  if (timer_id_ != MOSA_TIMER_INVALID) mosaTimerCancel(timer_id_);
  // The member's address serves as the cookie by which HandleTimer recognises this timer.
  timer_id_ = mosaTimerSet(pause_ns, &timer_id_, true);
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Timer for %llu seconds",
                     static_cast<unsigned long long>(pause_ns / kNsPerSecond));
}

void NoisegaugeDetectorHandler::HandleTimer(const void* cookie) {
  if (cookie != &timer_id_) return;
  // The one-shot timer is spent: never cancel its id later.
  timer_id_ = MOSA_TIMER_INVALID;
  // The last client may have left during the pause, since StopIfIdle does not cancel the timer;
  // audio then stays off.
  if (registry_.ClientCount() == 0) return;
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Timer event");
  // Has no effect if a client that registered during the pause has already turned audio on.
  StartAudio();
}

void NoisegaugeDetectorHandler::FindAudioSource() {
  MosaAudioSource source{};
  // Tries handles from 0 upwards until the runtime has no more. The first source with the right
  // sample rate and a buffer range that includes kAudioBufferNs is taken.
  for (uint32_t handle = 0; mosaAudioGetSource(handle, &source); ++handle) {
    if (source.sampleRate == kAudioSampleRateHz && source.minBufferDuration <= kAudioBufferNs &&
        source.maxBufferDuration >= kAudioBufferNs) {
      audio_handle_ = static_cast<int32_t>(handle);
      break;
    }
  }
  if (audio_handle_ == -1) {
    MOSA_LOG_TOKENIZED(MOSA_LOG_WARN, "[NG] Found no suitable audio source");
  }
}

void NoisegaugeDetectorHandler::StartAudio() {
  if (audio_enabled_) return;
  FindAudioSource();
  if (audio_handle_ == -1) return;
  // Keeping the result means that a refused request leaves audio_enabled_ false, so the next
  // registration or pause timer tries again.
  audio_enabled_ =
      mosaAudioConfigureSource(static_cast<uint32_t>(audio_handle_), true, kAudioBufferNs, kAudioBufferNs);
  MOSA_LOG_TOKENIZED(MOSA_LOG_INFO, "[NG] Requested audio from handle %u, status: %d",
                     static_cast<uint32_t>(audio_handle_), audio_enabled_);
}

void NoisegaugeDetectorHandler::StopAudio() {
  // A repeated stop ends here, so StopIfIdle and the destructor need not know whether a pause has
  // already turned audio off.
  if (!audio_enabled_ || audio_handle_ == -1) return;
  mosaAudioConfigureSource(static_cast<uint32_t>(audio_handle_), false, 0, 0);
  audio_enabled_ = false;
}

}  // namespace noisegauge
