// Tables that describe a USB Video Class camera, and the builder that turns them into the device and
// configuration descriptor bytes the camera reports (layouts from the USB 2.0/3.x chapter 9 tables
// and the UVC 1.0/1.1/1.5 class, uncompressed, MJPEG and frame-based payload documents).
//
// Layout of a built configuration:
//   configuration, interface association (video collection), video-control interface 0
//   [VC header (bcdUVC, dwClockFrequency, baInterfaceNr), camera input terminal, processing unit,
//    extension unit, output terminal], optional status interrupt endpoint with its class endpoint
//   descriptor, then every streaming interface in table order:
//   bulk:  alt 0 = [input header, formats, frames, still-image, colour matching] + bulk IN endpoint
//          (descriptors_after_endpoint puts the class descriptors after the endpoint instead);
//   iso:   alt 0 = class descriptors and no endpoint; alts 1..n one iso IN endpoint each.
//   SuperSpeed cameras carry an endpoint companion after every endpoint.
// Interface numbers are 0 for control and 1, 2, ... for streaming, unless a table sets its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "usb_standin/usb_device.h"

namespace usb_standin {

using Guid = std::array<uint8_t, 16>;

// The GUID of a four-character code: the code, then 00 00 10 00 80 00 00 AA 00 38 9B 71.
Guid fourcc_guid(std::string_view fourcc);

enum class FormatKind : uint8_t { Uncompressed = 4, Mjpeg = 6, FrameBased = 16 };
enum class TransferKind { Bulk, Isochronous };

struct FrameDefinition {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t default_interval = 333333;  // 100 ns units
  std::vector<uint32_t> intervals;     // discrete intervals; empty: continuous (min/max/step)
  uint32_t min_interval = 0;
  uint32_t max_interval = 0;
  uint32_t interval_step = 0;
  uint32_t max_frame_size = 0;  // dwMaxVideoFrameBufferSize; 0: width * height * bpp / 8
  uint32_t bytes_per_line = 0;  // frame-based frames only
  uint8_t capabilities = 0;
};

struct FormatDefinition {
  FormatKind kind = FormatKind::Uncompressed;
  Guid guid{};                  // uncompressed and frame-based
  uint8_t bits_per_pixel = 16;  // uncompressed and frame-based
  std::vector<FrameDefinition> frames;
  bool still_image = false;     // a still-image frame descriptor after the frames
  bool color_matching = false;  // a colour-matching descriptor after the frames
};

struct IsoAltSetting {
  uint16_t max_packet_size = 0;     // wMaxPacketSize with the additional-transaction bits 11..12
  uint16_t bytes_per_interval = 0;  // SuperSpeed companion wBytesPerInterval
};

struct StreamingDefinition {
  int interface_number = -1;  // -1: its position (1, 2, ...)
  uint8_t endpoint = 0x81;
  TransferKind transfer = TransferKind::Bulk;
  uint16_t bulk_max_packet = 512;
  std::vector<IsoAltSetting> iso_alts;  // alternate settings 1..n
  std::vector<FormatDefinition> formats;
  bool descriptors_after_endpoint = false;  // bulk only
  // What the camera answers in the probe block.
  uint32_t max_payload_transfer_size = 0x8000;
  bool answer_zero_frame_size = false;  // dwMaxVideoFrameSize 0
};

struct CameraDefinition {
  uint16_t vendor_id = 0x1d6b;
  uint16_t product_id = 0x0102;
  Speed speed = Speed::High;
  uint16_t bcd_uvc = 0x0110;
  uint32_t clock_frequency = 48000000;
  uint8_t control_class = 14;      // 255 for the vendor-class camera
  uint8_t status_endpoint = 0x83;  // 0: none
  std::vector<StreamingDefinition> streaming;
  std::string kernel_driver = "uvcvideo";  // bound to every interface at plug-in; "" none
  // Configurations reported before the camera's own one (for cameras whose first configurations
  // are not usable); the camera's own configuration is the active one.
  std::vector<std::vector<uint8_t>> leading_configurations;
  // Edits the camera's own configuration after it is built (malformed shapes: unknown subtypes,
  // short descriptors, ...); the configuration's wTotalLength is set to the edited size.
  std::function<void(std::vector<uint8_t>& configuration)> patch_configuration;
};

int streaming_interface_number(const CameraDefinition& def, size_t index);
// Bytes per (micro)frame of an iso alternate setting, as the endpoint descriptors state them.
uint32_t iso_bytes_per_packet(const IsoAltSetting& alt, Speed speed);
// The frame size a camera reports for a frame (dwMaxVideoFrameBufferSize).
uint32_t frame_buffer_size(const FormatDefinition& format, const FrameDefinition& frame);

std::vector<uint8_t> build_device_descriptor(const CameraDefinition& def, uint8_t num_configurations);
std::vector<uint8_t> build_configuration(const CameraDefinition& def, uint8_t configuration_value);

// Cameras worth having at hand (also reachable from Java by name, see SimCamera):
//   "bulk-uvc10"   UVC 1.0 high-speed bulk camera: YUY2 640x480 (30/15 fps) and 320x240 (30 fps),
//                  MJPEG 1280x720 (30 fps) and 640x480 continuous 333333..2000000 step 333333.
//   "iso-uvc11"    UVC 1.1 high-speed iso camera, alts 0x0080, 0x0400, 0x0B20, 0x1400: YUY2
//                  640x480 (30/15), 160x120 (30); MJPEG 640x480 (30); payloads up to 3072 bytes.
//   "ss-uvc15"     UVC 1.5 SuperSpeed iso camera with endpoint companions, frame-based H264
//                  1920x1080 (30) and NV12 640x480 (30).
//   "two-streams"  UVC 1.1 bulk camera with two streaming interfaces (YUY2 first, MJPEG second).
//   "marker-quirk" the 0x05ac:0x8501 bulk camera whose payload headers carry the marker.
// Returns false for an unknown name.
bool preset_camera(std::string_view name, CameraDefinition* out_definition);

}  // namespace usb_standin
