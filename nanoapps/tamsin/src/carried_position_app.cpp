/*
 * Runs the carried-position nanoapp: DispatchEvent takes each runtime event, notes who sent it and
 * routes it to a request handler or to the detectors. Accelerometer batches go to the motion
 * detector, and also to the position detector while the device is stationary or a motion is being
 * checked. The detectors answer through OnMotionStateChange and OnPositionChange, which start and
 * stop sensors and pass changed results to the client list. Clients configure first and enable
 * afterwards; the first enable starts the accelerometer, and the last disable releases the sensors
 * and clears the session state.
 */
#include "carried_position_app.h"

#include <cstring>

#include "log.h"
#include "messages.h"
#include "mosa/mosa.h"
#include "nanoapp_common/sensor_setup.h"
#include "pb_decode.h"

namespace tamsin {

using nanoapp_common::FindAndConfigureSensor;
using nanoapp_common::ReleaseSensor;

namespace {

constexpr uint64_t kAccelIntervalNs = 20'000'000;
// At one reading every 20 ms, a latency of 3.2 s lets up to 3.2 s / 20 ms = 160 readings gather
// before a batch is delivered.
constexpr uint64_t kAccelLatencyNs = 3'200'000'000;
constexpr uint64_t kAllOnes = ~0ull;
// Motion declared this soon after an instant-motion event is checked by the position detector
// before it is reported.
constexpr uint64_t kInstantMotionWindowNs = 10'000'000;

// Folds the orientations into a bit set, so that two results compare equal whatever the order or
// confidence of their entries: orientations 1 and 3 give 0b1010 = 0xA. Values of 64 and above are
// left out, since shifting a 64-bit value that far is undefined.
uint64_t OrientationMask(const StationaryInfo& info) {
  uint64_t mask = 0;
  for (uint8_t i = 0; i < info.orientation_count && i < kMaxOrientations; ++i) {
    if (info.orientations[i].orientation < 64) {
      mask |= 1ull << info.orientations[i].orientation;
    }
  }
  return mask;
}

const char* ConfigTypeName(pb_size_t which) {
  switch (which) {
    case CarriedPositionConfigRequest_preset_tag:
      return "Preset Configuration";
    case CarriedPositionConfigRequest_config_tag:
      return "Configuration Data";
    default:
      return "Unknown";
  }
}

// The preset as received: a client may send any number, which the enum type cannot hold.
uint32_t PresetNumber(const CarriedPositionConfigRequest& request) {
  uint8_t number = 0;
  // The raw byte is copied instead of reading the enum; the build stops here if the field is ever
  // not one byte wide.
  static_assert(sizeof(request.request.preset) == sizeof(number));
  std::memcpy(&number, &request.request.preset, sizeof(number));
  return number;
}

}  // namespace

// position_detector_ receives the app pointer while clients_ and motion_detector_, declared after
// it, are not yet constructed, so its constructor must not call back into the app.
CarriedPositionApp::CarriedPositionApp() : config_(kPlatformDefaultConfig), position_detector_(this) {
  mosaLog(MOSA_LOG_INFO, "%s start", kTag);
}

CarriedPositionApp::~CarriedPositionApp() {
  Disable(0, true);
  position_detector_.ClearSamples();
}

// A nonzero sender wins; with a sender of 0 the client is the host endpoint, which is kNoEndpoint
// unless a host message is being handled.
uint32_t CarriedPositionApp::CurrentClient() const {
  return current_sender_ != 0 ? current_sender_ : current_endpoint_;
}

// Sender and endpoint live in members for the length of one event, so that handlers further down
// can ask CurrentClient. Both are reset after the switch, so its cases must break and not return.
void CarriedPositionApp::DispatchEvent(uint32_t sender, uint16_t type, const void* data, uint64_t now_ns) {
  current_endpoint_ = kNoEndpoint;
  if (type == MOSA_EVENT_MESSAGE_FROM_HOST && data != nullptr) {
    current_endpoint_ = static_cast<const MosaHostMessage*>(data)->hostEndpoint;
  }
  current_sender_ = sender;

  switch (type) {
    case MOSA_EVENT_MESSAGE_FROM_HOST:
      HandleHostMessage(static_cast<const MosaHostMessage*>(data));
      break;
    case MOSA_EVENT_HOST_AWAKE:
      // Notify skips host clients while the host sleeps, so a wake-up sends the result again if
      // the position differs from the one sent at the previous wake-up.
      if (position_ != last_reported_position_) {
        clients_.NotifyAll(position_, result_);
        last_reported_position_ = position_;
      }
      break;
    case MOSA_EVENT_DEBUG_DUMP:
      DumpState();
      break;
    case MOSA_EVENT_SENSOR_ACCELEROMETER_DATA:
      HandleAccelerometer(data);
      break;
    case MOSA_EVENT_SENSOR_INSTANT_MOTION_DATA:
      if (enabled_) {
        // The time is stored before the detector is told, so that a state change reported from
        // within that call already finds it.
        instant_motion_time_ = now_ns;
        motion_detector_.OnInstantMotion();
      }
      break;
    default:
      // The distance from kEventRequestBase is the request number, from 1 up to kRequestConfigure.
      if (type > kEventRequestBase && type <= kEventRequestBase + kRequestConfigure) {
        mosaLog(MOSA_LOG_INFO, "%s Set (is_local = %d) client ID to %u", kTag, sender != 0 ? 1 : 0,
                CurrentClient());
        HandleNanoappRequest(type, data);
      }
      break;
  }

  current_endpoint_ = kNoEndpoint;
  current_sender_ = 0;
}

void CarriedPositionApp::HandleAccelerometer(const void* data) {
  if (!enabled_ || data == nullptr) {
    return;
  }
  const auto& batch = *static_cast<const MosaSensorDataHeader*>(data);
  if (batch.baseTimestamp < accel_enable_time_) {
    return;  // readings of an earlier request
  }
  motion_detector_.ProcessBatch(batch);
  // In motion-check mode the app already counts as moving, yet the position detector still needs
  // readings to check that motion.
  if (motion_state_ == kMotionStationary || position_detector_.mode() == kModeMotionCheck) {
    position_detector_.ProcessBatch(batch);
  }
}

void CarriedPositionApp::HandleHostMessage(const MosaHostMessage* message) {
  if (message == nullptr) {
    return;
  }
  const uint32_t type = message->messageType & 0xFFFF;
  if (type <= kHostRequestBase || type > kHostRequestBase + kRequestConfigure) {
    mosaLog(MOSA_LOG_ERROR, "%s Unknown message %d with payload size %u", kTag, static_cast<int>(type),
            message->messageSize);
    return;
  }
  const auto request = static_cast<uint8_t>(type - kHostRequestBase);
  if (request != kRequestConfigure) {
    HandleRequest(request, true);
  } else if (ConfigurationAllowed()) {
    CarriedPositionConfigRequest config_request = CarriedPositionConfigRequest_init_zero;
    const auto* bytes = static_cast<const pb_byte_t*>(message->message);
    pb_istream_t stream = pb_istream_from_buffer(bytes, bytes != nullptr ? message->messageSize : 0);
    if (pb_decode(&stream, CarriedPositionConfigRequest_fields, &config_request)) {
      ApplyConfig(config_request);
    } else {
      mosaLog(MOSA_LOG_ERROR, "%s Failed to decode config msg: %s", kTag, PB_GET_ERROR(&stream));
    }
  }
  // The ack names the request and says nothing of its outcome: it also follows a refused or
  // undecodable configuration. A result sent by HandleRequest goes out before it.
  CarriedPositionAck ack = {request};
  SendHostMessage(ClientId(CurrentClient()), kHostAck, CarriedPositionAck_fields, &ack);
}

void CarriedPositionApp::HandleNanoappRequest(uint16_t type, const void* data) {
  const auto request = static_cast<uint8_t>(type - kEventRequestBase);
  if (request != kRequestConfigure) {
    HandleRequest(request, false);
  } else if (data == nullptr) {
    return;  // a configure event without its record is ignored, unacknowledged
  } else if (ConfigurationAllowed()) {
    CarriedPositionConfigRequest config_request;
    std::memcpy(&config_request, data, sizeof(config_request));
    // The case selector is one byte in the record; the byte after it is padding.
    config_request.which_request &= 0xFF;
    ApplyConfig(config_request);
  }
  CarriedPositionAck ack = {request};
  SendNanoappEvent(ClientId(CurrentClient()), kEventAck, &ack, sizeof(ack));
}

void CarriedPositionApp::HandleRequest(uint8_t request, bool notify_new_client) {
  const uint32_t client = CurrentClient();
  const bool is_local = current_sender_ != 0;
  switch (request) {
    case kRequestEnable:
      Enable(client, is_local);
      // A new host client gets nothing here until a detection has set both position and stationary
      // type. A host app that enables twice also passes this test and receives the result again.
      if (notify_new_client && enabled_ && position_ != kPositionNone &&
          result_.stationary_type != kStationaryNone) {
        clients_.NotifyOne(ClientId(client), position_, result_);
      }
      break;
    case kRequestDisable:
      Disable(client, false);
      break;
    case kRequestUpdate:
      if (enabled_) {
        clients_.NotifyOne(ClientId(client), position_, result_);
      } else {
        mosaLog(MOSA_LOG_ERROR, "%s Tamsin not enabled. Please enable before requesting update", kTag);
      }
      break;
    default:  // force update
      if (enabled_) {
        // The client gets the current result at once, and the position detector then starts over
        // without samples. The accelerometer is requested again because OnPositionChange may have
        // released it.
        clients_.NotifyOne(ClientId(client), position_, result_);
        position_detector_.ClearSamples();
        RequestAccel();
      } else {
        mosaLog(MOSA_LOG_INFO, "%s Tamsin not enabled. Enabling now for (is local: %d) client id 0x%x", kTag,
                is_local ? 1 : 0, client);
        Enable(client, is_local);
      }
      break;
  }
}

bool CarriedPositionApp::ConfigurationAllowed() const {
  if (enabled_) {
    mosaLog(MOSA_LOG_ERROR,
            "%s Tamsin already enabled. Configuration must be applied before enabling. Ignoring", kTag);
    return false;
  }
  return true;
}

void CarriedPositionApp::Enable(uint32_t client, bool is_local) {
  const uint16_t id = ClientId(client);
  if (clients_.Contains(id)) {
    mosaLog(MOSA_LOG_ERROR, "%s Client %u already subscribed to the detector", kTag, id);
    return;
  }
  if (clients_.count() == ClientList::kMaxClients) {
    mosaLog(MOSA_LOG_ERROR, "%s Client list is full. Cannot add new clients.", kTag);
    return;
  }
  auto* proto_client = new ProtoClient(id, is_local);
  if (proto_client != nullptr) {
    mosaLog(MOSA_LOG_INFO, "%s Adding new client %u, is_local %u", kTag, id, is_local ? 1u : 0u);
  }
  // Add takes ownership only on success, so a refused client is deleted here; deleting null does
  // nothing.
  if (proto_client == nullptr || !clients_.Add(proto_client)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failure to add new client", kTag);
    delete proto_client;
    return;
  }
  // Later clients share the running sensors and configuration, so only the first one goes further.
  // The new client is already counted, hence the minus 1 for the others.
  if (enabled_) {
    mosaLog(MOSA_LOG_WARN, "%s Already enabled by %d other clients.", kTag,
            static_cast<int>(clients_.count() - 1));
    return;
  }
  RequestAccel();
  if (!configured_) {
    mosaLog(MOSA_LOG_INFO, "%s Motion Detector not configured yet. Configuring now with default.", kTag);
    motion_detector_.Configure(client, kPlatformDefaultConfig, this);
  }
  mosaConfigureHostSleepStateEvents(true);
  mosaConfigureDebugDumpEvent(true);
  enabled_ = true;
}

// Removes one client, or the whole list if `all` is set, in which case `client` is ignored. The
// sensors stop only once the list is empty, so one client leaving does not disturb the others.
void CarriedPositionApp::Disable(uint32_t client, bool all) {
  if (all) {
    while (clients_.count() > 0) {
      clients_.Erase(clients_.count() - 1);
    }
  } else {
    const uint16_t id = ClientId(client);
    if (!clients_.Remove(id)) {
      mosaLog(MOSA_LOG_ERROR, "%s Failed to remove client %u", kTag, id);
      return;
    }
    if (clients_.count() > 0) {
      return;
    }
  }
  if (!enabled_) {
    mosaLog(MOSA_LOG_INFO, "%s Already disabled", kTag);
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s disable", kTag);
  ReleaseSensor(&accel_handle_);
  ReleaseSensor(&instant_motion_handle_);
  mosaConfigureHostSleepStateEvents(false);
  // The session state goes back to its starting values so that the next Enable does not hand out
  // an old result. Clearing configured_ lets ApplyConfig accept a configuration again.
  instant_motion_time_ = 0;
  accel_enable_time_ = 0;
  last_reported_position_ = kPositionNone;
  position_ = kPositionNone;
  motion_state_ = kMotionMoving;
  enabled_ = false;
  configured_ = false;
  result_ = StationaryInfo{};
  position_detector_.ClearSamples();
  position_detector_.SetMode(kModeOff);
}

void CarriedPositionApp::ApplyConfig(const CarriedPositionConfigRequest& request) {
  // The first accepted configuration holds until an enabled session ends; until then another one
  // is refused, even from the same client.
  if (configured_) {
    mosaLog(MOSA_LOG_ERROR, "%s Tamsin already configured previously by client %ux", kTag,
            configuring_client_);
    return;
  }
  mosaLog(MOSA_LOG_INFO, "%s Receiving %s config type", kTag, ConfigTypeName(request.which_request));
  if (request.which_request == CarriedPositionConfigRequest_config_tag) {
    configured_ = ValidateConfig(request.request.config, &config_);
  } else if (request.which_request == CarriedPositionConfigRequest_preset_tag) {
    configured_ = ApplyPreset(PresetNumber(request), &config_);
  } else {
    mosaLog(MOSA_LOG_ERROR, "%s Unknown config type %d, applying default", kTag,
            static_cast<int>(request.which_request));
  }
  if (configured_) {
    configuring_client_ = CurrentClient();
  }
  // This also runs after a rejected request; configured_ is then false, and Enable configures the
  // detector again with the platform default.
  motion_detector_.Configure(CurrentClient(), config_, this);
}

void CarriedPositionApp::RequestAccel() {
  if (FindAndConfigureSensor(kTag, MOSA_SENSOR_TYPE_ACCELEROMETER, MOSA_SENSOR_MODE_CONTINUOUS,
                             kAccelIntervalNs, kAccelLatencyNs, &accel_handle_)) {
    // HandleAccelerometer drops batches that begin before this time, so each successful request
    // also cuts off readings gathered earlier.
    accel_enable_time_ = mosaGetTime();
  } else {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to request accelerometer", kTag);
  }
}

void CarriedPositionApp::RequestInstantMotion() {
  if (!FindAndConfigureSensor(kTag, MOSA_SENSOR_TYPE_INSTANT_MOTION, MOSA_SENSOR_MODE_ONE_SHOT, kAllOnes, 0,
                              &instant_motion_handle_)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed to request motion", kTag);
  }
}

void CarriedPositionApp::OnMotionStateChange(uint32_t /*client*/, uint64_t /*time_ns*/, int32_t old_state,
                                             int32_t new_state) {
  const uint64_t now = mosaGetTime();
  const int32_t previous = motion_state_;
  // The app follows only moving <-> stationary; pending is the detector's own business.
  if (old_state == kMotionStationary || new_state == kMotionStationary) {
    motion_state_ = new_state;
  }
  // Comparing with the previous state makes each branch run once per transition, not on repeated
  // reports of the same state.
  if (previous != kMotionStationary && motion_state_ == kMotionStationary) {
    mosaLog(MOSA_LOG_INFO, "%s MD nanoapp declared stationary at = %llu", kTag,
            static_cast<unsigned long long>(now));
    RequestInstantMotion();
    position_detector_.SetMode(kModeOnTable);
  } else if (previous != kMotionMoving && motion_state_ == kMotionMoving) {
    mosaLog(MOSA_LOG_INFO, "%s MD nanoapp declared in-motion at = %llu", kTag,
            static_cast<unsigned long long>(now));
    ReleaseSensor(&instant_motion_handle_);
    // The accelerometer may have been released during the rest, so it is requested again, and
    // samples gathered at rest are cleared so that they do not mix with the motion.
    RequestAccel();
    position_detector_.ClearSamples();
    // Motion declared 4 ms after an instant-motion event starts a motion check; 15 ms after, it is
    // reported as moving at once. A time of 0 means no event was noted, and the order test keeps
    // the unsigned subtraction from wrapping.
    if (instant_motion_time_ != 0 && now >= instant_motion_time_ &&
        now - instant_motion_time_ <= kInstantMotionWindowNs) {
      position_detector_.SetMode(kModeMotionCheck);
    } else {
      StationaryInfo moving{};
      moving.stationary_type = kNotStationary;
      OnPositionChange(kPositionMoving, moving);
    }
    instant_motion_time_ = 0;
  }
}

// Compares position, then stationary type, then the set of orientations, and notifies the clients
// only on a difference. Changed results return early, so the accelerometer can be stopped only
// from the second equal result on.
void CarriedPositionApp::OnPositionChange(uint8_t position, const StationaryInfo& info) {
  bool changed = true;
  if (position != position_) {
    mosaLog(MOSA_LOG_INFO, "%s Current position changed: %d -> %d", kTag, position_, position);
  } else if (info.stationary_type != result_.stationary_type) {
    mosaLog(MOSA_LOG_INFO, "%s Device stationary type changed: %d -> %d", kTag, result_.stationary_type,
            info.stationary_type);
  } else if (OrientationMask(info) != OrientationMask(result_)) {
    mosaLog(MOSA_LOG_INFO, "%s Device orientation changed: 0x%llx -> 0x%llx", kTag,
            static_cast<unsigned long long>(OrientationMask(result_)),
            static_cast<unsigned long long>(OrientationMask(info)));
  } else {
    changed = false;
  }

  if (changed) {
    mosaLog(MOSA_LOG_INFO, "%s Current position: %d, IsHostAwake: %d", kTag, position,
            mosaIsHostAwake() ? 1 : 0);
    position_ = position;
    // Stored before notifying, because the record built by NotifyAll points to the StationaryInfo
    // it is given and the caller's may be a local.
    result_ = info;
    clients_.NotifyAll(position_, result_);
    return;
  }
  const bool lies_still =
      (position >= kPositionFaceUp && position <= kPositionOther) || info.stationary_type == kStationary;
  if (lies_still && position_detector_.mode() == kModeOnTable) {
    mosaLog(MOSA_LOG_INFO, "%s Stopping accel on stable stationary", kTag);
    ReleaseSensor(&accel_handle_);
    // With the accelerometer released, no more readings come from it, so the one-shot
    // instant-motion request is what tells the app that the device moves again.
    RequestInstantMotion();
  }
}

void CarriedPositionApp::DumpState() {
  mosaDebugDumpLog(
      "  enabled? = %d, ext_configured? = %d, #clients = %d, motion-state = %d, "
      "position-type = %d, last_reported = %d\n",
      enabled_ ? 1 : 0, configured_ ? 1 : 0, static_cast<int>(clients_.count()), motion_state_, position_,
      last_reported_position_);
  // The casts match the variadic arguments to their formats: uint64_t need not be unsigned long
  // long, which %llu expects.
  mosaDebugDumpLog("  Config: still_time_threshold_ns = %llu\n",
                   static_cast<unsigned long long>(config_.still_time_threshold_ns));
  mosaDebugDumpLog("          window_width_ns         = %u\n", config_.window_width_ns);
  mosaDebugDumpLog("          motion_confidence_threshold = %3.2f\n",
                   static_cast<double>(config_.motion_confidence_threshold));
  mosaDebugDumpLog("          still_confidence_threshold = %3.2f\n",
                   static_cast<double>(config_.still_confidence_threshold));
  mosaDebugDumpLog("          var_threshold           = %3.2f\n", static_cast<double>(config_.var_threshold));
  mosaDebugDumpLog("          var_threshold_delta     = %3.2f\n",
                   static_cast<double>(config_.var_threshold_delta));
}

}  // namespace tamsin
