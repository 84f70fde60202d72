// Arbitrary configuration descriptors through the device-file stand-in and the real libusb into the
// driver's open. The first byte picks a camera; with its top bit set the rest of the input is the
// whole configuration, otherwise it is a list of (u16 offset, u8 value) edits of the camera's own.
// Whatever the bytes, the open either fails with a status and gives everything back, or the
// model's lists hold together and the camera closes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frametap/uvc.h"
#include "usb_standin/uvc_camera.h"

namespace {

const char* const kPresets[] = {"bulk-uvc10", "iso-uvc11", "ss-uvc15", "two-streams", "marker-quirk"};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

void walk_model(const uvc_camera_info* info) {
  for (const uvc_vs_interface* vs = info->stream_interfaces; vs; vs = vs->next) {
    check(vs->info == info, "interface owner");
    for (const uvc_format_desc* f = vs->formats; f; f = f->next) {
      check(f->interface == vs, "format owner");
      for (const uvc_frame_desc* fr = f->frames; fr; fr = fr->next) {
        check(fr->format == f, "frame owner");
        if (fr->bFrameIntervalType) check(fr->intervals[fr->bFrameIntervalType] == 0, "interval terminator");
      }
    }
  }
}

}  // namespace

// libusb 1.0.26 itself loses an interface's extra bytes when a configuration ends inside its
// interface list; every configuration descriptor it hands out is freed here.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libusb-1.0.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uvc_host* host = [] {
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    uvc_host* h = nullptr;
    if (uvc_host_create(nullptr, &h) != UVC_SUCCESS) abort();
    return h;
  }();
  if (size < 1) return 0;
  usb_standin::CameraDefinition def;
  usb_standin::preset_camera(kPresets[(data[0] & 0x7F) % 5], &def);
  std::vector<uint8_t> input(data + 1, data + size);
  const bool whole = data[0] & 0x80;
  def.patch_configuration = [&](std::vector<uint8_t>& config) {
    if (whole) {
      config.assign(config.begin(), config.begin() + 9);  // keep the configuration descriptor itself
      config.insert(config.end(), input.begin(), input.end());
      if (!input.empty()) config[4] = input[0] & 0x3F;  // bNumInterfaces
      return;
    }
    for (size_t i = 0; i + 3 <= input.size(); i += 3) {
      size_t offset = (input[i] | (input[i + 1] << 8)) % config.size();
      if (offset != 2 && offset != 3) config[offset] = input[i + 2];  // wTotalLength is the stand-in's
    }
  };
  auto camera = usb_standin::UvcCamera::create(def);
  if (!camera) return 0;
  uvc_camera_handle* handle = nullptr;
  int status = uvc_camera_wrap(camera->fd(), host, &handle);
  if (status == UVC_SUCCESS) {
    walk_model(handle->info);
    uvc_camera_close(handle);
  }
  check(host->open_cameras == nullptr, "no camera left open");
  check(camera->claimed_mask() == 0, "nothing left claimed");
  return 0;
}
