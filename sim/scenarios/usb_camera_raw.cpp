// The simulated USB camera under the real libusb, driven the way a camera client would: wrap the
// device file, claim, negotiate and commit, and collect the frames' payloads over bulk and
// isochronous transfers.
#include <libusb-1.0/libusb.h>

#include <string>
#include <vector>

#include "output.h"
#include "scenario.h"
#include "usb_standin/uvc_camera.h"

namespace {

using usb_standin::UvcCamera;

// Streams test frames from a simulated camera through the real libusb, once over bulk and once
// over isochronous transfers, and compares the bytes received with the frames queued. Each pass
// opens the camera into an Opened, negotiates the format with commit, queues frames and then reads
// until it has as many bytes as expected. Both transfer kinds pass their data through
// take_payload, which strips the payload headers, so the result can be compared directly with the
// frames joined end to end. Opened owns the context, the handle and a share of the camera for the
// length of one pass.
struct Opened {
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  std::shared_ptr<UvcCamera> camera;
  // The handle has to be closed before its context exits. The camera member is released only after
  // this body, so its descriptor is still held while libusb closes. The null tests cover an open
  // that stopped halfway.
  ~Opened() {
    if (handle) libusb_close(handle);
    if (ctx) libusb_exit(ctx);
  }
};

// Nothing for a success, else the error's name in brackets.
std::string failure(int result) {
  return result == 0 ? "" : std::string(" (") + libusb_error_name(result) + ")";
}

// Stops at the first failed step and leaves what it has already opened in `out`, whose destructor
// cleans up.
bool open_camera(const char* preset, Opened* out, sim::Report& report) {
  usb_standin::CameraDefinition def;
  if (!report.check(usb_standin::preset_camera(preset, &def), "%s: preset", preset)) return false;
  out->camera = UvcCamera::create(def);
  if (!report.check(out->camera != nullptr, "%s: device file", preset)) return false;
  // Must precede libusb_init, which would otherwise scan for devices; the camera is reached
  // through its descriptor instead.
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  if (libusb_init(&out->ctx) != 0) return report.check(false, "%s: libusb context", preset);
  // libusb does not take over the descriptor, so the camera must outlive the handle.
  int r = libusb_wrap_sys_device(out->ctx, out->camera->fd(), &out->handle);
  if (!report.check(r == 0, "%s: libusb wraps the device file%s", preset, failure(r).c_str())) return false;
  // Detaching comes first because an interface held by a kernel driver cannot be claimed. The
  // claim is tried even if this fails, so that the check can report both results.
  int detach = libusb_detach_kernel_driver(out->handle, 1);
  r = libusb_claim_interface(out->handle, 1);
  return report.check(detach == 0 && r == 0, "%s: kernel driver detached%s, streaming interface claimed%s",
                      preset, failure(detach).c_str(), failure(r).c_str());
}

// Probe (format 1, frame 1, 30 fps), read the camera's answer, commit it.
usb_standin::ProbeControl commit(Opened& o) {
  const auto length = static_cast<uint16_t>(o.camera->probe_block_length());
  usb_standin::ProbeControl asked;
  asked.bmHint = 1;
  asked.bFormatIndex = 1;
  asked.bFrameIndex = 1;
  // In units of 100 ns: 333333 is 33.3 ms, or 30 frames a second.
  asked.dwFrameInterval = 333333;
  std::vector<uint8_t> block = usb_standin::encode_probe(asked, length);
  libusb_control_transfer(o.handle, 0x21, usb_standin::kUvcSetCur, usb_standin::kProbeControl, 1,
                          block.data(), length, 0);
  // Overwrites the block with the camera's answer, so the commit sends, and the caller gets, the
  // camera's values rather than the ones asked for.
  libusb_control_transfer(o.handle, 0xA1, usb_standin::kUvcGetCur, usb_standin::kProbeControl, 1,
                          block.data(), length, 0);
  libusb_control_transfer(o.handle, 0x21, usb_standin::kUvcSetCur, usb_standin::kCommitControl, 1,
                          block.data(), length, 0);
  return usb_standin::decode_probe(block);
}

// The video bytes of one payload (after its header), appended to `out`.
void take_payload(const unsigned char* p, size_t n, std::vector<uint8_t>* out) {
  // The first byte is the header's length: 1012 bytes with a 12-byte header add 1000. Empty
  // packets, and headers longer than the packet, add nothing.
  if (n >= 2 && p[0] <= n) out->insert(out->end(), p + p[0], p + n);
}

// Runs inside libusb_handle_events on the scenario's own thread, so `video` needs no lock.
// Clearing user_data is what ends the wait there.
void LIBUSB_CALL iso_done(libusb_transfer* t) {
  auto* video = static_cast<std::vector<uint8_t>*>(t->user_data);
  for (int i = 0; i < t->num_iso_packets; ++i) {
    take_payload(libusb_get_iso_packet_buffer_simple(t, static_cast<unsigned>(i)),
                 t->iso_packet_desc[i].actual_length, video);
  }
  t->user_data = nullptr;  // done
}

}  // namespace

SIM_SCENARIO(usb_camera_raw, "usb-camera-raw",
             "the real libusb streams a simulated UVC camera over bulk and isochronous transfers") {
  {
    // Each pass has its own block, so the first camera and context are gone before the second ones
    // open.
    Opened o;
    if (!open_camera("bulk-uvc10", &o, report)) return;
    usb_standin::ProbeControl c = commit(o);
    report.note("bulk: committed %u-byte frames in payloads of %s", c.dwMaxVideoFrameSize,
                sim::count(c.dwMaxPayloadTransferSize, "byte").c_str());
    auto frames = o.camera->queue_test_frames(1, 2);
    std::vector<uint8_t> video, expected;
    for (const auto& f : frames) expected.insert(expected.end(), f.begin(), f.end());
    // Room for one committed payload, because take_payload strips a single header per transfer.
    std::vector<unsigned char> buffer(c.dwMaxPayloadTransferSize);
    int got = 0;
    // A timeout or error also ends the loop; the video is then short and the comparison fails.
    while (video.size() < expected.size() &&
           libusb_bulk_transfer(o.handle, 0x81, buffer.data(), static_cast<int>(buffer.size()), &got, 1000) ==
               0) {
      take_payload(buffer.data(), static_cast<size_t>(got), &video);
    }
    report.check(video == expected, "bulk: %s, %s arrive unchanged",
                 sim::count(frames.size(), "frame").c_str(), sim::count(video.size(), "byte").c_str());
  }
  {
    Opened o;
    if (!open_camera("iso-uvc11", &o, report)) return;
    commit(o);
    // Follows the commit, as a UVC host picks the bandwidth after negotiating; setting 0 carries
    // no isochronous video.
    report.check(libusb_set_interface_alt_setting(o.handle, 1, 4) == 0, "iso: alternate setting 4");
    const size_t packet = o.camera->payload_limit(1);
    auto frames = o.camera->queue_test_frames(1, 2);
    std::vector<uint8_t> video, expected;
    for (const auto& f : frames) expected.insert(expected.end(), f.begin(), f.end());
    libusb_transfer* t = libusb_alloc_transfer(8);
    // The 8 here, in the allocation and in the fill call must agree. With 1024-byte packets,
    // packet 3 would start at offset 3072.
    std::vector<unsigned char> buffer(8 * packet);
    while (t && video.size() < expected.size()) {
      // Filled anew each round because the callback cleared user_data; this puts the pointer to
      // `video` back.
      libusb_fill_iso_transfer(t, o.handle, 0x81, buffer.data(), static_cast<int>(buffer.size()), 8, iso_done,
                               &video, 1000);
      libusb_set_iso_packet_lengths(t, static_cast<unsigned>(packet));
      // A transfer that was not submitted gets no callback, so waiting for it would never end.
      if (libusb_submit_transfer(t) != 0) break;
      while (t->user_data != nullptr) libusb_handle_events(o.ctx);
    }
    // The transfer is no longer in flight here, since the loop is left only after a callback or a
    // failed submit; a null one is ignored.
    libusb_free_transfer(t);
    report.check(video == expected, "iso: %s in %zu-byte packets arrive unchanged",
                 sim::count(frames.size(), "frame").c_str(), packet);
  }
}
