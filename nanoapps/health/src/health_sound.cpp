// Health-sound episodes: the two detectors fed by the sound-detection results, the queue of
// completed episodes and their batched report to the host app that asked for them.

#include <cstring>

#include "app_manager.h"
#include "log.h"
#include "optional_calls.h"
#include "pb_decode.h"
#include "pb_encode.h"
#include "proto_helper.h"
#include "sound_detection_client.h"

namespace health {

namespace {

// 30 minutes in nanoseconds.
constexpr uint64_t kReportIntervalNs = 1'800'000'000'000;
constexpr uint32_t kReportAtQueued = 28;  // more than this many queued episodes are reported
constexpr uint32_t kAudioPermission = 1;
constexpr char kEpisodeReceiverPackage[] = "com.quenda.orvik.brevix";
// Affects logging only; the detectors use their own thresholds.
constexpr float kLoggedConfidence = 0.5f;

EpisodeParam Param(bool has, float value) {
  return EpisodeParam{has, value};
}

// nanopb calls this for the repeated episodes field, once to measure the report and once to write
// it, so it must not change the queue. Each episode gets its own tag and length prefix; an empty
// queue writes nothing.
bool EncodeEpisodes(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* queue = static_cast<const EpisodeQueue*>(*arg);
  for (uint32_t i = 0; i < queue->size(); ++i) {
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, health_HealthSoundEpisode_fields, &queue->at(i))) {
      return false;
    }
  }
  return true;
}

// True when the record names the one package that may receive episodes; the comparison covers
// the terminating NUL and stays inside the record's name area.
bool IsEpisodeReceiver(const MosaHostEndpointInfo& info) {
  static_assert(sizeof(info.packageName) >= sizeof(kEpisodeReceiverPackage));
  // Leaving out the NUL would also accept longer package names that begin with the same
  // characters.
  return std::memcmp(info.packageName, kEpisodeReceiverPackage, sizeof(kEpisodeReceiverPackage)) == 0;
}

}  // namespace

EpisodeParamSet EpisodeParamsOf(const health_SoundDetectionEnableRequest& r) {
  // The fields of the two categories differ only in their prefix.
#define HEALTH_CATEGORY_PARAMS(cat)                                                      \
  EpisodeParams {                                                                        \
    Param(r.has_##cat##_active_threshold, r.cat##_active_threshold),                     \
        Param(r.has_##cat##_start_threshold, r.cat##_start_threshold),                   \
        Param(r.has_##cat##_minimum_episode_duration, r.cat##_minimum_episode_duration), \
        Param(r.has_##cat##_minimum_episode_density, r.cat##_minimum_episode_density),   \
        Param(r.has_##cat##_max_inactivity_duration, r.cat##_max_inactivity_duration),   \
        Param(r.has_##cat##_max_episode_duration, r.cat##_max_episode_duration),         \
        Param(r.has_##cat##_continuation_duration, r.cat##_continuation_duration),       \
  }
  // The order matters to the callers: cat2 goes to the detector fed with scores[0], cat3 to the
  // one fed with scores[1].
  const EpisodeParamSet set{HEALTH_CATEGORY_PARAMS(cat2), HEALTH_CATEGORY_PARAMS(cat3)};
#undef HEALTH_CATEGORY_PARAMS
  return set;
}

void AppManager::EnableHealthSound(const MosaHostMessage* message) {
  mosaLog(MOSA_LOG_INFO, "%s Enabling health sound", kTag);
  // The endpoint and the enabled flag are stored before decoding, so they stay set when the
  // request cannot be decoded. A later OnSoundReady then applies the default parameters, and
  // reports are addressed to this endpoint.
  requester_endpoint_ = message->hostEndpoint;
  is_health_sound_enabled_ = true;

  health_HealthRequest request = health_HealthRequest_init_zero;
  pb_istream_t stream =
      pb_istream_from_buffer(static_cast<const pb_byte_t*>(message->message), message->messageSize);
  if (!pb_decode(&stream, health_HealthRequest_fields, &request)) {
    mosaLog(MOSA_LOG_ERROR, "%s Unable to decode message SoundDetectionEnableRequest, error %s", kTag,
            PB_GET_ERROR(&stream));
    mosaLog(MOSA_LOG_ERROR, "%s Unable to decode request msg", kTag);
    return;
  }
  const health_SoundDetectionEnableRequest& params = request.request.sound_detection_enable;
  if (!params.has_model_id) {
    mosaLog(MOSA_LOG_INFO, "%s No request params specified. Using defaults", kTag);
    ApplyHealthSound(kDefaultEnableRequest);
  } else if (params.model_id / 100 == model_id_ / 100) {
    mosaLog(MOSA_LOG_INFO, "%s Override episode params. S upper: %f, modelId: %u", kTag,
            static_cast<double>(params.cat3_start_threshold), params.model_id);
    ApplyHealthSound(params);
    // The id is taken over only together with its parameters; both default paths keep the old one,
    // which ReportEpisodes sends along with the episodes.
    model_id_ = params.model_id;
  } else {
    mosaLog(MOSA_LOG_INFO,
            "%s New model ID [%u] is incompatible with existing model ID [%u]. Using defaults.", kTag,
            params.model_id, model_id_);
    ApplyHealthSound(kDefaultEnableRequest);
  }
}

void AppManager::ApplyHealthSound(const health_SoundDetectionEnableRequest& request) {
  is_health_sound_enabled_ = true;
  const EpisodeParamSet params = EpisodeParamsOf(request);
  // The parameters are replaced even when already registered, so a repeated enable takes effect
  // without a second registration.
  detector_cat2_.SetParams(params.cat2);
  detector_cat3_.SetParams(params.cat3);
  if (is_registered_) {
    mosaLog(MOSA_LOG_INFO, "%s health sound already enabled", kTag);
  } else {
    // Keeps the result of Register, so after a false one the next call tries again.
    is_registered_ = sound_detection_client.Register();
  }
}

void AppManager::DisableHealthSound() {
  // Clearing the flag keeps a later OnSoundReady from registering again. Queued episodes and the
  // state of both detectors are not touched.
  is_health_sound_enabled_ = false;
  if (is_registered_) {
    mosaLog(MOSA_LOG_INFO, "%s disable health sound", kTag);
    sound_detection_client.Unregister();
    is_registered_ = false;
  } else {
    mosaLog(MOSA_LOG_INFO, "%s health sound already disabled", kTag);
  }
}

void AppManager::OnSoundReady() {
  mosaLog(MOSA_LOG_INFO, "%s OnSoundReady", kTag);
  if (is_health_sound_enabled_) {
    // Registers if an earlier attempt did not succeed; in either case the default parameters are
    // put in place.
    ApplyHealthSound(kDefaultEnableRequest);
  }
}

void AppManager::OnSoundStopped() {
  mosaLog(MOSA_LOG_INFO, "%s OnSoundStopped", kTag);
}

void AppManager::OnSoundResult(const void* data) {
  // Checked before decoding, so with a full queue neither detector advances and nothing is
  // reported from here.
  if (episodes_.size() == kEpisodeQueueCapacity) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to report full queue of episodes.", kTag);
    return;
  }
  float scores[2] = {0.0f, 0.0f};
  health_SoundDetectionEventResponse response = health_SoundDetectionEventResponse_init_zero;
  const bool decoded = SoundDetectionClient::ReadResponse(data, &response, scores);
  if (!decoded) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to decode SoundDetectionEventResponse", kTag);
  }
  // A decode that failed before the window's time would place the result at time 0.
  if (decoded || response.has_event_time_ns) {
    const uint64_t t = response.event_time_ns;
    if (scores[0] >= kLoggedConfidence || scores[1] >= kLoggedConfidence) {
      mosaLog(MOSA_LOG_INFO, "%s Confidence: %f / %f @%llu", kTag, static_cast<double>(scores[0]),
              static_cast<double>(scores[1]), static_cast<unsigned long long>(t / 1'000'000));
    }
    DetectorStep(2, detector_cat2_, scores[0], t);
    DetectorStep(3, detector_cat3_, scores[1], t);
  }
  const uint64_t now = mosaGetTime();
  // One result can add two episodes, one per category, so a queue of 28 can reach its capacity of
  // 30 before this test. Reporting from 29 on leaves room for a further episode. An awake host or
  // an elapsed interval also triggers a report.
  if (episodes_.size() > kReportAtQueued || mosaIsHostAwake() ||
      now - last_report_time_ >= kReportIntervalNs) {
    ReportEpisodes();
  }
}

void AppManager::DetectorStep(uint8_t category, EpisodeDetector& detector, float score, uint64_t t) {
  // The other result codes mean that there is no finished episode to read, so the getters below
  // are used only after kEpisodeCompleted.
  if (detector.Update(static_cast<double>(score), t) != kEpisodeCompleted) {
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s Type %d episode: %llu- %llu; Density: %f; Conf: %f", kTag, category,
          static_cast<unsigned long long>(detector.start() / 1'000'000),
          static_cast<unsigned long long>(detector.end() / 1'000'000),
          static_cast<double>(detector.density()), static_cast<double>(detector.peak()));
  const int64_t offset = mosaGetEstimatedHostTimeOffset();
  // The signed offset is added as an unsigned value, where wrap-around gives the right sum for
  // negative offsets too: a start of 5,000,000,000 ns with an offset of -2,000,000,000 ns gives
  // 3000 ms.
  const uint64_t host_start = (detector.start() + static_cast<uint64_t>(offset)) / 1'000'000;
  const uint64_t host_end = (detector.end() + static_cast<uint64_t>(offset)) / 1'000'000;
  // Append does not check for space. OnSoundResult lets 29 queued episodes through, and category 2
  // may then take the last slot before category 3 gets here.
  if (episodes_.size() < kEpisodeQueueCapacity) {
    health_HealthSoundEpisode episode = health_HealthSoundEpisode_init_zero;
    episode.has_category = true;
    episode.category = category;
    episode.has_start_time = true;
    episode.start_time = host_start;
    episode.has_end_time = true;
    episode.end_time = host_end;
    episode.has_density = true;
    episode.density = detector.density();
    episode.has_confidence = true;
    episode.confidence = detector.peak();
    episodes_.Append(episode);
  }
  // Added even when the queue had no room for the episode.
  episode_records_.Add({category, host_start, host_end, offset, detector.density(), detector.peak()});
}

// Sends the whole queue as one message and clears it only after the send succeeded. Each earlier
// return with episodes waiting leaves the queue and the report time alone, so a later call can try
// again.
void AppManager::ReportEpisodes() {
  if (episodes_.size() == 0) {
    // Restarting the interval while there is nothing to send keeps the next episode from being
    // reported at once merely because of a long quiet time.
    last_report_time_ = mosaGetTime();
    return;
  }
  if (requester_endpoint_ == kNoEndpoint) {
    return;
  }
  MosaHostEndpointInfo info;
  // The result of the look-up below is not tested. If the runtime lacks the call, the record stays
  // zeroed and fails the package comparison.
  std::memset(&info, 0, sizeof(info));
  GetHostEndpointInfo(requester_endpoint_, &info);
  if (!IsEpisodeReceiver(info)) {
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s Reporting [%zu] batched episodes for model [%u] to %s", kTag,
          static_cast<size_t>(episodes_.size()), model_id_, kEpisodeReceiverPackage);

  health_ReportHealthSoundEpisodes report = health_ReportHealthSoundEpisodes_init_zero;
  report.episodes.funcs.encode = EncodeEpisodes;
  // The encoder reads the queue through this pointer, so the queue must stay unchanged until
  // EncodeToHeap returns.
  report.episodes.arg = &episodes_;
  report.has_model_id = true;
  report.model_id = model_id_;
  void* buffer = nullptr;
  size_t size = 0;
  if (!EncodeToHeap(health_ReportHealthSoundEpisodes_fields, &report, &buffer, &size)) {
    mosaLog(MOSA_LOG_ERROR, "%s OOM at app_manager:%d", kTag, __LINE__);
    return;
  }
  // The buffer belongs to the runtime from here on, also when sending fails.
  if (!mosaSendMessageWithPermissions(buffer, size, kEpisodeReportMessageType, requester_endpoint_,
                                      kAudioPermission, mosaHeapFree)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to ReportHealthSoundEpisodes to host.", kTag);
    return;
  }
  const uint64_t t = mosaGetTime();
  last_report_time_ = t;
  // Read before Clear, since the record of this report is added afterwards.
  const uint64_t sent = episodes_.size();
  episodes_.Clear();
  report_records_.Add({sent, t, mosaGetEstimatedHostTimeOffset()});
}

}  // namespace health
