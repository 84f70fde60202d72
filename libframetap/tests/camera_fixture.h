// A simulated camera opened by the driver on the real libusb, and helpers to edit the camera's
// configuration bytes.
#pragma once

#include <memory>
#include <vector>

#include "frametap/uvc.h"
#include "usb_standin/uvc_camera.h"

namespace frametap_test {

usb_standin::CameraDefinition preset(const char* name);

struct OpenCamera {
  std::shared_ptr<usb_standin::UvcCamera> camera;  // destroyed last, after libusb let go of it
  uvc_host* host = nullptr;
  uvc_camera_handle* handle = nullptr;

  // uvc_camera_wrap's status (or uvc_host_create's); the host stays for a failed wrap.
  int open(const usb_standin::CameraDefinition& def);
  void close();
  ~OpenCamera() { close(); }
};

// The n-th class-specific interface descriptor (type 0x24) with this subtype, as an offset into a
// configuration; -1 when there is none. Control descriptors come before streaming ones.
long find_class_descriptor(const std::vector<uint8_t>& configuration, uint8_t subtype, int nth = 0);
// Cuts a descriptor to `length` bytes (bLength follows).
void shorten_descriptor(std::vector<uint8_t>& configuration, long offset, uint8_t length);

}  // namespace frametap_test
