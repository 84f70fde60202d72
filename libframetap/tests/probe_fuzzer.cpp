// Arbitrary probe answers: the committed block a camera may send back, taken as the parameters of a
// stream on a simulated bulk, isochronous or SuperSpeed camera. Beginning must either fail with a
// status and leave nothing in flight, or run and stop again; nothing may divide by zero, allocate
// without bound or hang. What the camera logged goes with each input, which so ends with what it
// allocated freed: the per-input leak check stays on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frametap/uvc.h"
#include "usb_standin/uvc_camera.h"

namespace {

struct Camera {
  std::shared_ptr<usb_standin::UvcCamera> device;
  uvc_host* host = nullptr;
  uvc_camera_handle* handle = nullptr;
};

Camera* open_camera(const char* name, uint16_t bcd_uvc) {
  auto* cam = new Camera;
  usb_standin::CameraDefinition def;
  usb_standin::preset_camera(name, &def);
  def.bcd_uvc = bcd_uvc;
  cam->device = usb_standin::UvcCamera::create(def);
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  if (!cam->device || uvc_host_create(nullptr, &cam->host) != UVC_SUCCESS ||
      uvc_camera_wrap(cam->device->fd(), cam->host, &cam->handle) != UVC_SUCCESS) {
    abort();
  }
  return cam;
}

uint32_t get32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void ignore_frame(const uvc_video_frame*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Camera* cameras[] = {open_camera("bulk-uvc10", 0x0100), open_camera("iso-uvc11", 0x0110),
                              open_camera("ss-uvc15", 0x0110)};
  if (size < 1) return 0;
  Camera* cam = cameras[data[0] % 3];
  uint8_t block[34] = {};
  memcpy(block, data + 1, size - 1 < sizeof block ? size - 1 : sizeof block);
  uvc_stream_params params{};
  params.bFormatIndex = block[2];
  params.bFrameIndex = block[3];
  params.dwFrameInterval = get32(block + 4);
  params.dwMaxVideoFrameSize = get32(block + 18);
  params.dwMaxPayloadTransferSize = get32(block + 22);
  params.dwClockFrequency = get32(block + 26);
  params.bInterfaceNumber = 1;
  int status = uvc_streaming_begin(cam->handle, &params, ignore_frame, nullptr);
  if (status == UVC_SUCCESS) {
    uvc_streaming_end_all(cam->handle);
  } else if (cam->handle->streams) {
    fprintf(stderr, "a failed begin left its stream\n");
    abort();
  }
  const uint8_t endpoint = cam->device->data_endpoint(1);
  if (!cam->device->wait_until([&] { return cam->device->pending_urbs(endpoint) == 0; })) {
    fprintf(stderr, "transfers left in flight\n");
    abort();
  }
  cam->device->clear_logs();
  return 0;
}
