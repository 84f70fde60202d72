/*
 * Opens a simulated camera through its file descriptor on the real libusb, tears it down camera
 * handle first and host second, and finds or shortens descriptors in raw configuration bytes.
 */
#include "camera_fixture.h"

#include <cstdlib>

namespace frametap_test {

usb_standin::CameraDefinition preset(const char* name) {
  usb_standin::CameraDefinition def;
  if (!usb_standin::preset_camera(name, &def)) abort();
  return def;
}

int OpenCamera::open(const usb_standin::CameraDefinition& def) {
  camera = usb_standin::UvcCamera::create(def);
  if (!camera) return -1000;
  // Set before the host exists, so the context created for it skips device enumeration.
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  int status = uvc_host_create(nullptr, &host);
  if (status != UVC_SUCCESS) return status;
  return uvc_camera_wrap(camera->fd(), host, &handle);
}

void OpenCamera::close() {
  if (handle) uvc_camera_close(handle);
  handle = nullptr;
  if (host) uvc_host_destroy(host);
  host = nullptr;
}

long find_class_descriptor(const std::vector<uint8_t>& configuration, uint8_t subtype, int nth) {
  // A length below 2 ends the walk, since a zero would never advance it.
  for (size_t at = 0; at + 2 < configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    if (configuration[at + 1] == 0x24 && configuration[at + 2] == subtype && nth-- == 0)
      return static_cast<long>(at);
  }
  return -1;
}

void shorten_descriptor(std::vector<uint8_t>& configuration, long offset, uint8_t length) {
  auto at = configuration.begin() + offset;
  // Precondition: length is no larger than the descriptor's current bLength.
  configuration.erase(at + length, at + configuration[static_cast<size_t>(offset)]);
  configuration[static_cast<size_t>(offset)] = length;
}

}  // namespace frametap_test
