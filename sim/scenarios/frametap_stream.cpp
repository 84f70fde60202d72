// libframetap opens a simulated UVC camera from its device file on the real libusb, lists what the
// camera offers and streams 1080p YUY2 and 720p MJPEG for a few seconds each, with the camera
// sending frames at its rate of 30 per second.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frametap/uvc.h"
#include "output.h"
#include "scenario.h"
#include "usb_standin/uvc_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

// Describes one streaming interface with two formats of one frame size each. Intervals count units
// of 100 ns: 333333 is 30 frames per second and 666666 is 15.
usb_standin::CameraDefinition hd_camera() {
  usb_standin::CameraDefinition def;
  def.bcd_uvc = 0x0110;
  usb_standin::StreamingDefinition s;
  // A 1080p YUY2 frame has 1920 * 1080 * 2 = 4147200 bytes, so at 524288 bytes a payload it needs
  // at least eight of them.
  s.max_payload_transfer_size = 512 * 1024;
  usb_standin::FormatDefinition yuy2;
  yuy2.guid = usb_standin::fourcc_guid("YUY2");
  usb_standin::FrameDefinition full_hd;
  full_hd.width = 1920;
  full_hd.height = 1080;
  full_hd.intervals = {333333, 666666};
  yuy2.frames = {full_hd};
  usb_standin::FormatDefinition mjpeg;
  mjpeg.kind = usb_standin::FormatKind::Mjpeg;
  usb_standin::FrameDefinition hd;
  hd.width = 1280;
  hd.height = 720;
  hd.intervals = {333333};
  mjpeg.frames = {hd};
  s.formats = {yuy2, mjpeg};
  def.streaming = {s};
  return def;
}

// Shared by the library's frame callback, which writes it, and stream(), which waits on it and
// reads the result. The mutex guards all the other data fields.
struct Counter {
  std::mutex mutex;
  std::condition_variable delivered;
  std::vector<uint8_t> last;
  unsigned frames = 0;
  uint32_t last_sequence = 0;
  // Static, to fit a C callback; the Counter comes back through the context pointer. The frame's
  // bytes are copied under the lock, so stream() can compare them after the callback has returned.
  static void on_frame(const uvc_video_frame* frame, void* context) {
    auto* self = static_cast<Counter*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->frames++;
    self->last_sequence = frame->sequence;
    self->last.assign(frame->data, frame->data + frame->data_bytes);
    self->delivered.notify_all();
  }
};

// Nothing for a success, else the status in brackets.
std::string failure(int status) {
  return status == UVC_SUCCESS ? "" : " (status " + std::to_string(status) + ")";
}

// The frame rates a frame descriptor offers, from its intervals in units of 100 ns.
std::string frame_rates(const uvc_frame_desc& frame) {
  // A missing interval list gives an empty string.
  std::string out;
  for (unsigned i = 0; frame.intervals != nullptr && i < frame.bFrameIntervalType; ++i) {
    char rate[16];
    std::snprintf(rate, sizeof rate, "%.4g", 1e7 / frame.intervals[i]);
    // Commas separate the rates, with "or" before the last: 333333 and 666666 become "30 or 15".
    out += (i == 0 ? "" : i + 1 == frame.bFrameIntervalType ? " or " : ", ") + std::string(rate);
  }
  return out;
}

// Negotiates, streams for two seconds at the agreed interval, waits for the last frame and ends
// the stream before comparing. The callback gets a pointer to a local Counter, so streaming has to
// end before this function returns.
void stream(sim::Report& report, usb_standin::UvcCamera& camera, uvc_camera_handle* handle, int pixel_format,
            int width, int height, const char* name) {
  uvc_stream_params params;
  int status = uvc_params_negotiate(handle, &params, pixel_format, width, height, 30);
  if (!report.check(status == UVC_SUCCESS, "%s: negotiated%s", name, failure(status).c_str())) return;
  Counter counter;
  status = uvc_streaming_begin(handle, &params, Counter::on_frame, &counter);
  if (!report.check(status == UVC_SUCCESS, "%s: streaming%s", name, failure(status).c_str())) return;
  const auto start = Clock::now();
  // From units of 100 ns to microseconds: 333333 / 10 = 33333.
  const auto period = std::chrono::microseconds(params.dwFrameInterval / 10);
  std::vector<uint8_t> sent;
  unsigned queued = 0;
  // Each wake-up time is the one before plus a period, not the current time plus a period, so late
  // wake-ups do not add up. Two seconds at 33333 us give about 60 frames.
  for (auto next = start; Clock::now() - start < std::chrono::seconds(2); next += period) {
    std::this_thread::sleep_until(next);
    auto frames = camera.queue_test_frames(params.bInterfaceNumber, 1);
    // Only frames the camera accepted are counted, and the latest is kept for the comparison with
    // what arrived.
    if (!frames.empty()) sent = frames.back(), queued++;
  }
  // Every queued frame reaches the callback; the time-out only ends a stream that lost one.
  std::unique_lock<std::mutex> lock(counter.mutex);
  // Relies on sequence numbers starting at 1: after 60 queued frames the last one delivered
  // carries 60.
  counter.delivered.wait_for(lock, std::chrono::seconds(10), [&] { return counter.last_sequence >= queued; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The callback takes this mutex too. Were it held while the stream ends, a callback waiting for
  // it and a library waiting for that callback could block each other.
  lock.unlock();
  uvc_streaming_end_all(handle);
  lock.lock();
  report.note("%s: %u of %s delivered in %.2f s: %.1f frames per second, %s per frame", name, counter.frames,
              sim::count(queued, "frame").c_str(), seconds, counter.frames / seconds,
              sim::count(counter.last.size(), "byte").c_str());
  // Requiring at least one frame keeps two empty buffers from counting as a match.
  report.check(counter.frames > 0 && counter.last == sent, "%s: the last frame arrived byte for byte", name);
  report.check(counter.last_sequence == queued, "%s: sequence of the last frame %u", name,
               counter.last_sequence);
}

}  // namespace

SIM_SCENARIO(frametap_stream, "frametap-stream",
             "libframetap lists a simulated camera's formats and streams 1080p YUY2 and 720p MJPEG") {
  auto camera = usb_standin::UvcCamera::create(hd_camera());
  if (!report.check(camera != nullptr, "camera device file")) return;
  // With a null context libusb keeps the option for contexts created later, so this comes before
  // uvc_host_create. The camera is opened from a file descriptor and needs no device scan.
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  uvc_host* host = nullptr;
  if (!report.check(uvc_host_create(nullptr, &host) == UVC_SUCCESS, "USB host context")) return;
  uvc_camera_handle* handle = nullptr;
  int status = uvc_camera_wrap(camera->fd(), host, &handle);
  if (report.check(status == UVC_SUCCESS, "camera opened from its device file%s", failure(status).c_str())) {
    // The version is binary-coded decimal: 0x0110 prints as "1.10".
    report.note("UVC %x.%02x, control interface %u", handle->info->bcdUVC >> 8, handle->info->bcdUVC & 0xFF,
                handle->info->control_interface);
    for (const uvc_vs_interface* vs = handle->info->stream_interfaces; vs; vs = vs->next) {
      for (const uvc_format_desc* f = vs->formats; f; f = f->next) {
        for (const uvc_frame_desc* fr = f->frames; fr; fr = fr->next) {
          report.note("interface %u format %u (%.4s) frame %u: %ux%u at %s frames per second",
                      vs->bInterfaceNumber, f->bFormatIndex, reinterpret_cast<const char*>(f->guidFormat),
                      fr->bFrameIndex, fr->wWidth, fr->wHeight, frame_rates(*fr).c_str());
        }
      }
    }
    stream(report, *camera, handle, UVC_PIXEL_FORMAT_YUY2, 1920, 1080, "1080p YUY2");
    stream(report, *camera, handle, UVC_PIXEL_FORMAT_MJPG, 1280, 720, "720p MJPEG");
    uvc_camera_close(handle);
  }
  // Also reached when the camera did not open. An opened handle is closed first, as it belongs to
  // this host.
  uvc_host_destroy(host);
  // Checked after close and destroy, so an interface still claimed by either stream would show
  // here.
  report.check(camera->claimed_mask() == 0, "nothing left claimed");
}
