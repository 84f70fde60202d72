// Helpers shared by the driver's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frametap/uvc.h"

// Little-endian reads from a descriptor whose length the caller has checked.
inline uint16_t uvc_get_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t uvc_get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Walks a run of descriptors (bLength first). Stops at the end, at a descriptor that runs past the
// end and at one shorter than 2 bytes (which would never advance).
struct uvc_descriptor_walk {
  const uint8_t* data;
  size_t length;
  size_t offset = 0;

  // The next descriptor and its length; false when none is left.
  bool next(const uint8_t** out, size_t* out_length) {
    if (length - offset <= 2) return false;
    size_t n = data[offset];
    if (n < 2 || n > length - offset) return false;
    *out = data + offset;
    *out_length = n;
    offset += n;
    return true;
  }
};

// Builds the descriptor model from the first configuration that scans (0 or a negative status).
int uvc_info_build(libusb_device* device, const libusb_device_descriptor& device_descriptor,
                   uvc_camera_info** out_info);
// Scans one configuration; on success the info owns nothing of `config` (the caller hands it over).
int uvc_info_scan(const libusb_config_descriptor* config, bool vendor_class_quirk,
                  uvc_camera_info** out_info);
void uvc_info_free(uvc_camera_info* info);

// Runs the stream engine's part of closing a camera.
void uvc_streams_close(uvc_camera_handle* handle);

// Waits on `cond` (with `mutex` held) until done() holds; when the host has no event thread of its
// own, this thread handles the context's events meanwhile.
template <typename Done>
void uvc_wait_events(uvc_host* host, pthread_mutex_t* mutex, pthread_cond_t* cond, Done done) {
  while (!done()) {
    if (host->event_thread_started) {
      pthread_cond_wait(cond, mutex);
    } else {
      pthread_mutex_unlock(mutex);
      timeval tick{0, 100000};
      libusb_handle_events_timeout_completed(host->usb_context, &tick, nullptr);
      pthread_mutex_lock(mutex);
    }
  }
}
