#pragma once

// The carried-position app object: turns client requests into sensor requests, feeds the two
// detectors and tells the clients what they found.

#include <cstdint>

#include "client_list.h"
#include "motion_detector.h"
#include "position_detector.h"
#include "tamsin.pb.h"

struct MosaHostMessage;

namespace tamsin {

class CarriedPositionApp : public MotionDetectorListener, public PositionDetectorListener {
 public:
  CarriedPositionApp();
  ~CarriedPositionApp() override;
  CarriedPositionApp(const CarriedPositionApp&) = delete;
  CarriedPositionApp& operator=(const CarriedPositionApp&) = delete;

  void DispatchEvent(uint32_t sender, uint16_t type, const void* data, uint64_t now_ns);

  void OnMotionStateChange(uint32_t client, uint64_t time_ns, int32_t old_state, int32_t new_state) override;
  void OnPositionChange(uint8_t position, const StationaryInfo& info) override;

 private:
  static constexpr uint16_t kNoEndpoint = 0xFFFE;

  uint32_t CurrentClient() const;
  void HandleHostMessage(const MosaHostMessage* message);
  void HandleNanoappRequest(uint16_t type, const void* data);
  // The four requests without a payload; `notify_new_client` is set for host apps, which get the
  // current result as soon as they subscribe.
  void HandleRequest(uint8_t request, bool notify_new_client);
  // Configuration is accepted only while disabled.
  bool ConfigurationAllowed() const;
  void HandleAccelerometer(const void* data);
  void Enable(uint32_t client, bool is_local);
  void Disable(uint32_t client, bool all);
  void ApplyConfig(const CarriedPositionConfigRequest& request);
  void RequestAccel();
  void RequestInstantMotion();
  void DumpState();

  bool enabled_ = false;
  bool configured_ = false;
  uint32_t configuring_client_ = 0;
  int32_t motion_state_ = kMotionMoving;
  uint8_t position_ = kPositionNone;
  StationaryInfo result_{};
  MotionDetectorConfig config_;
  PositionDetector position_detector_;
  ClientList clients_;
  MotionDetector motion_detector_;
  uint64_t accel_enable_time_ = 0;
  uint32_t accel_handle_ = 0;
  uint32_t instant_motion_handle_ = 0;
  uint64_t instant_motion_time_ = 0;
  uint8_t last_reported_position_ = kPositionNone;
  uint16_t current_endpoint_ = kNoEndpoint;
  uint32_t current_sender_ = 0;
};

}  // namespace tamsin
