// A scriptable USB Video Class camera behind the usbfs stand-in.
//
//   CameraDefinition def;                                   // tables, see uvc_descriptors.h
//   usb_standin::preset_camera("iso-uvc11", &def);     // or a ready-made one
//   auto cam = usb_standin::UvcCamera::create(def);
//   libusb_wrap_sys_device(ctx, cam->fd(), &handle);    // the real libusb
//   ... probe / commit through control transfers ...
//   cam->queue_test_frames(1, 3);                       // three known frames on interface 1
//   cam->wait_until([&] { return cam->queued_events(0x81) == 0; });
//
// Video control (class requests to a streaming interface, wValue 0x0100 probe / 0x0200 commit):
//   SET_CUR   stores the block; its length must be the probe block length (26 below UVC 1.1,
//             34 from 1.1 on), else the request stalls. A probe is negotiated the way cameras do
//             it: unknown format or frame indices fall back to the first ones, an unsupported
//             interval to the frame's default; dwMaxVideoFrameSize is the frame's buffer size (or 0
//             when the table says so), dwMaxPayloadTransferSize the table's value, and the 34-byte
//             block carries the clock frequency, framing info 0x03 and versions 1.
//   GET_CUR   the stored block (the negotiated default before any SET_CUR).
//   GET_MIN/GET_DEF the default block; GET_MAX the largest indices, intervals and sizes (or a block
//             set with set_probe_max()); GET_LEN the block length; GET_INFO 0x03.
//   An answer is cut to wLength. Other class requests stall; control_fault() adds faults.
// Streaming starts on a bulk interface with SET_CUR commit, on an iso interface when an
// alternate setting above 0 is selected after a commit; until then payloads wait in the script.
// FID toggles per frame and per interface; frames of the 0x05ac:0x8501 camera are queued in its
// marker form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "usb_standin/usb_device.h"
#include "usb_standin/uvc_descriptors.h"
#include "usb_standin/uvc_payloads.h"

namespace usb_standin {

inline constexpr uint8_t kUvcSetCur = 0x01;
inline constexpr uint8_t kUvcGetCur = 0x81;
inline constexpr uint8_t kUvcGetMin = 0x82;
inline constexpr uint8_t kUvcGetMax = 0x83;
inline constexpr uint8_t kUvcGetLen = 0x85;
inline constexpr uint8_t kUvcGetInfo = 0x86;
inline constexpr uint8_t kUvcGetDef = 0x87;
inline constexpr uint16_t kProbeControl = 0x0100;
inline constexpr uint16_t kCommitControl = 0x0200;

// The probe/commit block in field form (the camera's view of it).
struct ProbeControl {
  uint16_t bmHint = 0;
  uint8_t bFormatIndex = 0;
  uint8_t bFrameIndex = 0;
  uint32_t dwFrameInterval = 0;
  uint16_t wKeyFrameRate = 0;
  uint16_t wPFrameRate = 0;
  uint16_t wCompQuality = 0;
  uint16_t wCompWindowSize = 0;
  uint16_t wDelay = 0;
  uint32_t dwMaxVideoFrameSize = 0;
  uint32_t dwMaxPayloadTransferSize = 0;
  uint32_t dwClockFrequency = 0;
  uint8_t bmFramingInfo = 0;
  uint8_t bPreferedVersion = 0;
  uint8_t bMinVersion = 0;
  uint8_t bMaxVersion = 0;
};
std::vector<uint8_t> encode_probe(const ProbeControl& control, size_t length);
ProbeControl decode_probe(std::span<const uint8_t> block);  // missing bytes read as 0

class UvcCamera : public UsbDevice {
 public:
  // nullptr when the device file cannot be created.
  static std::shared_ptr<UvcCamera> create(CameraDefinition def);

  const CameraDefinition& definition() const { return def_; }
  size_t probe_block_length() const;

  // Probe and commit state of a streaming interface; empty before the first SET_CUR.
  std::vector<uint8_t> probe_state(uint8_t interface) const;
  std::vector<uint8_t> commit_state(uint8_t interface) const;
  void set_probe_max(uint8_t interface, std::vector<uint8_t> block);

  uint8_t data_endpoint(uint8_t interface) const;  // 0 for an unknown interface
  // Largest payload the running stream carries: the committed dwMaxPayloadTransferSize (bulk), or
  // that capped by the current alternate setting's bytes per packet (iso); 0 before streaming.
  size_t payload_limit(uint8_t interface) const;

  // Queues payloads on an interface's data endpoint.
  void queue_payloads(uint8_t interface, const std::vector<std::vector<uint8_t>>& payloads);
  // Queues one frame with payload headers; options.max_payload 0 means payload_limit(), or the
  // table's dwMaxPayloadTransferSize before streaming.
  void queue_frame(uint8_t interface, std::span<const uint8_t> frame, PayloadOptions options = {});
  // Queues `count` test frames of the committed frame's buffer size and returns them in order;
  // nothing before a commit.
  std::vector<std::vector<uint8_t>> queue_test_frames(uint8_t interface, unsigned count,
                                                      PayloadOptions options = {});
  // Scripts the status interrupt endpoint.
  void queue_status(InEvent event);

 protected:
  ControlReply handle_class_control(const SetupPacket& setup, std::span<const uint8_t> out) override;
  bool endpoint_active(uint8_t endpoint) const override;

 private:
  struct StreamState {
    size_t definition_index = 0;
    std::vector<uint8_t> probe;
    std::vector<uint8_t> commit;
    std::vector<uint8_t> max_override;
    bool fid = false;
    uint32_t frames_queued = 0;
  };
  UvcCamera(CameraDefinition def, std::vector<uint8_t> device, std::vector<std::vector<uint8_t>> configs,
            uint8_t active);
  const StreamingDefinition* streaming_locked(uint8_t interface, StreamState** out_state);
  ProbeControl default_probe(const StreamingDefinition& stream) const;
  ProbeControl negotiate(const StreamingDefinition& stream, ProbeControl asked) const;
  ProbeControl maximum_probe(const StreamingDefinition& stream) const;
  size_t payload_limit_locked(uint8_t interface) const;

  CameraDefinition def_;
  std::map<uint8_t, StreamState> streams_;
};

}  // namespace usb_standin
