/*
 * Keeps track of the sound-detection peer through one piece of state, instance_id_, where 0 means
 * that it is not known to run. Init fills it when the peer is already up; otherwise Filter fills
 * it from a start event, and Filter clears it on a stop event, calling the matching callback on
 * each change. Register and Unregister address the peer by that id, and Filter passes on a result
 * only when its sender has it. ReadResponse uses no member and turns the bytes of such a result
 * into a record and two scores.
 */
#include "sound_detection_client.h"

#include "log.h"
#include "mosa/mosa.h"
#include "optional_calls.h"
#include "pb_decode.h"

namespace health {

SoundDetectionClient sound_detection_client;

namespace {

// nanopb calls this for each confidence element; returning false makes the enclosing pb_decode
// fail too. A repeated type overwrites its score, and a type that does not occur leaves the
// caller's value in place.
bool DecodeConfidence(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* scores = static_cast<float*>(*arg);
  health_SoundTypeConfidence element = health_SoundTypeConfidence_init_zero;
  if (!pb_decode(stream, health_SoundTypeConfidence_fields, &element)) {
    return false;
  }
  switch (element.sound_type) {
    case kSoundTypeCategory2:
      scores[0] = element.confidence;
      return true;
    case kSoundTypeCategory3:
      scores[1] = element.confidence;
      return true;
    default:
      mosaLog(MOSA_LOG_ERROR, "%s unexpected sound type: %d", kSoundDetectionTag, element.sound_type);
      return false;
  }
}

}  // namespace

void SoundDetectionClient::Init(Callback on_ready, Callback on_stopped, ResultCallback on_result) {
  on_ready_ = on_ready;
  on_stopped_ = on_stopped;
  on_result_ = on_result;
  MosaNanoappInfo info{};
  if (GetNanoappInfoByAppId(kSoundDetectionAppId, &info)) {
    // Stored before on_ready_ runs, because Register refuses while the id is 0 and the callback
    // may want to register.
    instance_id_ = info.instanceId;
    on_ready_();
  } else {
    mosaConfigureNanoappInfoEvents(true);
  }
}

bool SoundDetectionClient::Register() {
  if (instance_id_ == 0) {
    mosaLog(MOSA_LOG_ERROR, "%s can't register before on_sound_ready() or after on_sound_stopped().",
            kSoundDetectionTag);
    return false;
  }
  return mosaSendEvent(kSoundDetectionRegisterEvent, nullptr, nullptr, instance_id_);
}

void SoundDetectionClient::Unregister() {
  if (instance_id_ != 0) {
    mosaSendEvent(kSoundDetectionUnregisterEvent, nullptr, nullptr, instance_id_);
  }
}

bool SoundDetectionClient::Filter(uint32_t sender, uint16_t type, const void* data) {
  if (sender != 0) {
    if (type == kSoundDetectionResultEvent && sender == instance_id_) {
      on_result_(data);
      return true;
    }
    return false;
  }
  if (type != MOSA_EVENT_NANOAPP_STARTED && type != MOSA_EVENT_NANOAPP_STOPPED) {
    return false;
  }
  const auto* info = static_cast<const MosaNanoappInfo*>(data);
  if (info == nullptr || info->appId != kSoundDetectionAppId) {
    return false;
  }
  if (type == MOSA_EVENT_NANOAPP_STARTED) {
    // A second start event while the id is known is consumed without calling on_ready_ again.
    if (instance_id_ == 0) {
      instance_id_ = info->instanceId;
      on_ready_();
    }
  } else if (instance_id_ != 0) {
    instance_id_ = 0;
    on_stopped_();
  }
  return true;
}

bool SoundDetectionClient::ReadResponse(const void* data, health_SoundDetectionEventResponse* record,
                                        float scores[2]) {
  if (data == nullptr) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to decode message, error %s", kSoundDetectionTag, "no data");
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The first four bytes are the length, lowest byte first: 2C 01 00 00 gives 0x012C = 300 encoded
  // bytes, starting at offset 4.
  const uint32_t length = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  if (length > kMaxSoundResponseSize) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to decode message, error %s", kSoundDetectionTag,
            "length out of range");
    return false;
  }
  record->confidences.funcs.decode = DecodeConfidence;
  record->confidences.arg = scores;
  pb_istream_t stream = pb_istream_from_buffer(bytes + 4, length);
  if (!pb_decode(&stream, health_SoundDetectionEventResponse_fields, record)) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to decode message, error %s", kSoundDetectionTag,
            PB_GET_ERROR(&stream));
    return false;
  }
  return true;
}

}  // namespace health
