// Throughput of the streaming engine: frames per second and MB/s of a 1080p YUY2 and a 4K NV12
// stream through the device-file stand-in, the real libusb, reassembly and delivery to a C++
// callback; CPU time per frame; and the same reassembly without USB. Both are set against this
// machine's memcpy bandwidth measured in the same run. The engine copies each byte twice (payload
// into the filling buffer, held buffer into the frame record), so its ceiling is about half of
// memcpy. Over USB every figure counts delivered frames only: the frame thread hands over the
// latest frame and skips those completed while it was busy. Prints figures only.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "frametap/uvc.h"
#include "usb_standin/uvc_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double memcpy_mb_per_s() {
  const size_t size = 64 << 20;
  Bytes a(size, 1), b(size, 2);
  const int rounds = 20;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    memcpy(i % 2 ? a.data() : b.data(), i % 2 ? b.data() : a.data(), size);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(size) * rounds / s / 1e6;
}

// Counts what the frame thread delivers. It hands over only the latest completed frame, so frames
// completed while it was busy are skipped; the sequence number of the last delivery tells how far
// the stream got.
struct Sink {
  std::mutex mu;
  std::condition_variable delivered;
  unsigned frames = 0;
  size_t bytes = 0;
  uint32_t last_sequence = 0;
  static void on_frame(const uvc_video_frame* frame, void* context) {
    auto* self = static_cast<Sink*>(context);
    std::lock_guard lock(self->mu);
    self->bytes += frame->data_bytes;
    self->frames++;
    self->last_sequence = frame->sequence;
    self->delivered.notify_all();
  }
  // Waits until the frame of sequence `last` is delivered; false if it has not come within a
  // generous bound (it was lost).
  bool wait_for(uint32_t last) {
    std::unique_lock lock(mu);
    return delivered.wait_for(lock, std::chrono::seconds(10), [&] { return last_sequence >= last; });
  }
};

usb_standin::CameraDefinition camera_for(const char* fourcc, uint8_t bits, uint16_t width, uint16_t height) {
  usb_standin::CameraDefinition def;
  usb_standin::StreamingDefinition s;
  s.max_payload_transfer_size = 1 << 20;
  usb_standin::FormatDefinition format;
  format.guid = usb_standin::fourcc_guid(fourcc);
  format.bits_per_pixel = bits;
  usb_standin::FrameDefinition frame;
  frame.width = width;
  frame.height = height;
  frame.intervals = {333333};
  format.frames = {frame};
  s.formats = {format};
  def.streaming = {s};
  return def;
}

void run(const char* name, const char* fourcc, int pixel_format, uint8_t bits, uint16_t width,
         uint16_t height, double memcpy_rate) {
  auto camera = usb_standin::UvcCamera::create(camera_for(fourcc, bits, width, height));
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  uvc_host* host = nullptr;
  uvc_camera_handle* handle = nullptr;
  uvc_stream_params params;
  Sink sink;
  if (!camera || uvc_host_create(nullptr, &host) != UVC_SUCCESS ||
      uvc_camera_wrap(camera->fd(), host, &handle) != UVC_SUCCESS ||
      uvc_params_negotiate(handle, &params, pixel_format, width, height, 30) != UVC_SUCCESS ||
      uvc_streaming_begin(handle, &params, Sink::on_frame, &sink) != UVC_SUCCESS) {
    printf("%s: could not start\n", name);
    return;
  }
  const size_t frame_size = params.dwMaxVideoFrameSize;
  usb_standin::PayloadOptions options;
  options.max_payload = params.dwMaxPayloadTransferSize;
  std::vector<std::vector<Bytes>> split;
  for (int i = 0; i < 8; ++i) {
    split.push_back(usb_standin::split_frame(usb_standin::test_frame(frame_size, static_cast<uint32_t>(i)),
                                             i % 2, options));
  }
  const unsigned frames = 120;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (unsigned i = 0; i < frames; ++i) {
    camera->queue_payloads(params.bInterfaceNumber, split[i % split.size()]);
    if (i % 4 == 3) camera->wait_until([&] { return camera->queued_events(0x81) == 0; });
  }
  camera->wait_until([&] { return camera->queued_events(0x81) == 0; });
  // The last frame ends at its end-of-frame bit and is the last one delivered; frames skipped
  // before it never come.
  const bool last_came = sink.wait_for(frames);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  uvc_camera_close(handle);
  uvc_host_destroy(host);
  std::lock_guard lock(sink.mu);
  const double delivered = sink.frames;
  const double mb = static_cast<double>(sink.bytes) / 1e6;
  printf(
      "%s over USB: %u of %u frames delivered%s, %.1f frames/s, %.0f MB/s, %.2f ms CPU per delivered frame "
      "(stand-in included), %zu bytes copied per frame, delivered rate / memcpy %.2f\n",
      name, sink.frames, frames, last_came ? "" : " (the last one never came)", delivered / wall, mb / wall,
      delivered ? cpu / delivered * 1e3 : 0.0, 2 * frame_size, mb / wall / memcpy_rate);
}

// The reassembly path alone: payloads into the filling buffer, publish, copy into a frame record.
void run_reassembly(const char* name, size_t frame_size, double memcpy_rate) {
  uvc_camera_handle camera{};
  uvc_stream stream{};
  stream.camera = &camera;
  Bytes fill(UVC_FRAME_BUFFER_SIZE), held(UVC_FRAME_BUFFER_SIZE), record(frame_size);
  stream.fill_buffer = fill.data();
  stream.held_buffer = held.data();
  pthread_mutex_init(&stream.lock, nullptr);
  pthread_cond_init(&stream.condition, nullptr);
  usb_standin::PayloadOptions options;
  options.max_payload = 1 << 20;
  auto even = usb_standin::split_frame(usb_standin::test_frame(frame_size, 1), false, options);
  auto odd = usb_standin::split_frame(usb_standin::test_frame(frame_size, 2), true, options);
  const unsigned frames = 200;
  const double cpu_start = cpu_seconds();
  for (unsigned i = 0; i < frames; ++i) {
    for (const Bytes& p : i % 2 ? odd : even) uvc_payload_process(&stream, p.data(), p.size());
    memcpy(record.data(), stream.held_buffer, stream.held_bytes);
  }
  const double cpu = cpu_seconds() - cpu_start;
  const double rate = static_cast<double>(frame_size) * frames / cpu / 1e6;
  printf("%s reassembly alone: %.1f frames/s, %.0f MB/s of payload, payload rate / memcpy %.2f\n", name,
         frames / cpu, rate, rate / memcpy_rate);
  pthread_cond_destroy(&stream.condition);
  pthread_mutex_destroy(&stream.lock);
}

}  // namespace

int main() {
  const double memcpy_rate = memcpy_mb_per_s();
  printf("memcpy: %.0f MB/s\n", memcpy_rate);
  run_reassembly("1080p YUY2", 1920 * 1080 * 2, memcpy_rate);
  run_reassembly("4K NV12", 3840 * 2160 * 3 / 2, memcpy_rate);
  run("1080p YUY2", "YUY2", UVC_PIXEL_FORMAT_YUY2, 16, 1920, 1080, memcpy_rate);
  run("4K NV12", "NV12", UVC_PIXEL_FORMAT_NV12, 12, 3840, 2160, memcpy_rate);
  return 0;
}
