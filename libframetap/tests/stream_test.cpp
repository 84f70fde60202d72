// Negotiation, streaming and frame delivery against the simulated cameras on the real libusb.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include "camera_fixture.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace frametap_test {
namespace {

using usb_standin::CameraDefinition;
using usb_standin::InEvent;
using Bytes = std::vector<uint8_t>;

// What the frame callback saw.
struct Receiver {
  // Holds its own copy of the frame's bytes and fields, so a test can compare them long after the
  // callback has returned.
  struct Frame {
    Bytes data;
    uint32_t width, height, sequence;
    size_t step;
    int pixel_format;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Frame> frames;
  // Called inside the callback, on the frame thread (for the tests that stop from there).
  std::function<void()> inside;

  // The hook runs before the mutex is taken and before the frame is recorded. A hook that blocks
  // therefore leaves `frames` readable, and the frame it holds back is not counted yet. Set
  // `inside` before the stream starts, because it is read here without a lock.
  static void callback(const uvc_video_frame* f, void* context) {
    auto* self = static_cast<Receiver*>(context);
    if (self->inside) self->inside();
    std::lock_guard<std::mutex> lock(self->mutex);
    self->frames.push_back({Bytes(f->data, f->data + f->data_bytes), f->width, f->height, f->sequence,
                            f->step, f->pixel_format});
    self->cv.notify_all();
  }
  // `n` counts the frames recorded since the list was last cleared, not the frames from this call
  // on. False means ten seconds passed without reaching it.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
  }
};

// Takes a plain function pointer, so the editing lambda must capture nothing.
CameraDefinition with(const char* name, void (*edit)(CameraDefinition&)) {
  CameraDefinition def = preset(name);
  edit(def);
  return def;
}

CameraDefinition superspeed() {
  return with("ss-uvc15", [](CameraDefinition& d) { d.bcd_uvc = 0x0110; });
}

std::string hex(const Bytes& b) {
  return testsupport::to_hex(b);
}

// ---- negotiation ----

TEST(Negotiate, SendsProbeRequestsWithBlocksOfTheCamerasLength) {
  struct Case {
    const char* preset;
    size_t length;
    uint32_t clock;  // the negotiated dwClockFrequency
  };
  const Case cases[] = {{"bulk-uvc10", 26, 30000000}, {"iso-uvc11", 34, 48000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    OpenCamera cam;
    ASSERT_EQ(cam.open(preset(c.preset)), UVC_SUCCESS);
    // Opening the camera may log control requests of its own, so the negotiation's three are found
    // from this offset.
    const size_t before = cam.camera->control_log().size();
    uvc_stream_params params;
    ASSERT_EQ(uvc_params_negotiate(cam.handle, &params, UVC_PIXEL_FORMAT_YUY2, 640, 480, 15), UVC_SUCCESS);
    auto log = cam.camera->control_log();
    ASSERT_EQ(log.size() - before, 3u);
    const auto& get_max = log[before];
    const auto& set_cur = log[before + 1];
    const auto& get_cur = log[before + 2];
    // Class requests to an interface: 0xA1 reads from the camera and 0x21 writes to it. The
    // requests below are GET_MAX, SET_CUR and GET_CUR. In wValue the high byte selects the probe
    // control, so 0x0100 shows that nothing is committed yet.
    const uint8_t types[] = {0xA1, 0x21, 0xA1};
    const uint8_t requests[] = {0x83, 0x01, 0x81};
    for (int i = 0; i < 3; ++i) {
      const auto& r = log[before + static_cast<size_t>(i)];
      EXPECT_EQ(r.setup.bmRequestType, types[i]);
      EXPECT_EQ(r.setup.bRequest, requests[i]);
      EXPECT_EQ(r.setup.wValue, 0x0100);
      EXPECT_EQ(r.setup.wIndex, 1);
      EXPECT_EQ(r.setup.wLength, c.length);
      EXPECT_EQ(r.data.size(), c.length);
    }
    // The SET_CUR block is the camera's GET_MAX answer with hint, indices and interval set, as
    // Python's struct module packs it.
    const char* code = R"(
import struct, sys
fmt = '<HBBIHHHHHII' if int(sys.argv[2]) == 26 else '<HBBIHHHHHIIIBBBB'
fields = list(struct.unpack(fmt, bytes.fromhex(sys.argv[1])))
fields[0:4] = [1, 1, 1, 666666]
print(struct.pack(fmt, *fields).hex())
)";
    // The format strings have no padding: 2+1+1+4 bytes, five 16-bit fields and two 32-bit ones
    // make 26, and the longer form adds 4+4 for 34. The interval is in units of 100 ns: 10,000,000
    // / 15 is 666666 after truncation. Everything past the first four fields must stay as GET_MAX
    // gave it.
    auto oracle = testsupport::run_oracle_code(code, {hex(get_max.data), std::to_string(c.length)});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    // Python's print ends the line, hence the added newline.
    EXPECT_EQ(hex(set_cur.data) + "\n", oracle.out);
    // The camera's GET_CUR answer is in params.
    usb_standin::ProbeControl answer = usb_standin::decode_probe(get_cur.data);
    EXPECT_EQ(params.bInterfaceNumber, 1);
    EXPECT_EQ(params.bFormatIndex, 1);
    EXPECT_EQ(params.bFrameIndex, 1);
    EXPECT_EQ(params.dwFrameInterval, 666666u);
    EXPECT_EQ(params.dwMaxVideoFrameSize, answer.dwMaxVideoFrameSize);
    EXPECT_EQ(params.dwMaxPayloadTransferSize, answer.dwMaxPayloadTransferSize);
    // A 26-byte block ends just where the clock field would start, at offset 26, so the 30000000
    // expected of bulk-uvc10 cannot come from the probe answer.
    EXPECT_EQ(params.dwClockFrequency, c.clock);
    // One bit for each claimed interface number: 0 for control and 1 for streaming. Negotiation
    // alone already claims the streaming interface.
    EXPECT_EQ(cam.handle->claimed_mask, 0x3u);
  }
}

// A rate matches only if its interval is offered exactly: 20 fps is 500000, which is not in the
// YUY2 list. In the continuous range 15 fps is 666666, one step above the minimum, but 10 fps is
// 1000000, one unit past the step at 999999. Rate 0 takes the first listed interval and is refused
// for a continuous range. Width 640 + 65536 would pass as 640 if it were cut to 16 bits.
TEST(Negotiate, PicksFormatSizeAndIntervalTable) {
  struct Case {
    int pixel_format, width, height, fps;
    int status;
    uint8_t format, frame;
    uint32_t interval;
  };
  // bulk-uvc10: 1 YUY2 {640x480 {333333, 666666}, 320x240 {333333}}, 2 MJPEG {1280x720 {333333},
  // 640x480 continuous 333333..2000000 step 333333}.
  const Case cases[] = {
      {UVC_PIXEL_FORMAT_YUY2, 640, 480, 30, UVC_SUCCESS, 1, 1, 333333},
      {UVC_PIXEL_FORMAT_YUY2, 640, 480, 15, UVC_SUCCESS, 1, 1, 666666},
      {UVC_PIXEL_FORMAT_YUY2, 640, 480, 0, UVC_SUCCESS, 1, 1, 333333},
      {UVC_PIXEL_FORMAT_YUY2, 640, 480, 20, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_PIXEL_FORMAT_UNCOMPRESSED, 320, 240, 30, UVC_SUCCESS, 1, 2, 333333},
      {UVC_PIXEL_FORMAT_MJPG, 640, 480, 15, UVC_SUCCESS, 2, 2, 666666},
      {UVC_PIXEL_FORMAT_MJPG, 640, 480, 30, UVC_SUCCESS, 2, 2, 333333},
      {UVC_PIXEL_FORMAT_MJPG, 640, 480, 10, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_PIXEL_FORMAT_MJPG, 640, 480, 0, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_PIXEL_FORMAT_ANY, 1280, 720, 30, UVC_SUCCESS, 2, 1, 333333},
      {UVC_PIXEL_FORMAT_COMPRESSED, 640, 480, 15, UVC_SUCCESS, 2, 2, 666666},
      {UVC_PIXEL_FORMAT_YUY2, 1280, 720, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_PIXEL_FORMAT_YUY2, 640 + 65536, 480, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_PIXEL_FORMAT_YUY2, 640, 480, -30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {UVC_PIXEL_FORMAT_H264, 640, 480, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {5, 640, 480, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {20, 640, 480, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
      {-1, 640, 480, 30, UVC_ERROR_INVALID_MODE, 0, 0, 0},
  };
  // One open camera serves all rows, so a refused negotiation must leave it able to carry out the
  // next one.
  OpenCamera cam;
  ASSERT_EQ(cam.open(preset("bulk-uvc10")), UVC_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pixel_format << " " << c.width << "x" << c.height << "@" << c.fps);
    uvc_stream_params params;
    ASSERT_EQ(uvc_params_negotiate(cam.handle, &params, c.pixel_format, c.width, c.height, c.fps), c.status);
    // A refused row makes no promise about what is in `params`, so its fields are not looked at.
    if (c.status != UVC_SUCCESS) continue;
    EXPECT_EQ(params.bFormatIndex, c.format);
    EXPECT_EQ(params.bFrameIndex, c.frame);
    EXPECT_EQ(params.dwFrameInterval, c.interval);
    EXPECT_EQ(params.bmHint, 1);
  }
}

TEST(Negotiate, ZeroIntervalInTheListIsNeverTaken) {
  CameraDefinition def = preset("bulk-uvc10");
  // Rate 0 asks for the first listed interval, which here is 0. The second entry must be chosen
  // instead.
  def.streaming[0].formats[0].frames[0].intervals = {0, 666666};
  OpenCamera cam;
  ASSERT_EQ(cam.open(def), UVC_SUCCESS);
  uvc_stream_params params;
  ASSERT_EQ(uvc_params_negotiate(cam.handle, &params, UVC_PIXEL_FORMAT_YUY2, 640, 480, 0), UVC_SUCCESS);
  EXPECT_EQ(params.dwFrameInterval, 666666u);
}

TEST(ParamsQuery, ZeroFrameSizeTakesTheFrameDescriptorsBufferSize) {
  CameraDefinition def =
      with("bulk-uvc10", [](CameraDefinition& d) { d.streaming[0].answer_zero_frame_size = true; });
  OpenCamera cam;
  ASSERT_EQ(cam.open(def), UVC_SUCCESS);
  uvc_stream_params params;
  ASSERT_EQ(uvc_params_negotiate(cam.handle, &params, UVC_PIXEL_FORMAT_YUY2, 320, 240, 30), UVC_SUCCESS);
  // The camera answers 0 for the frame size, so 153600 bytes, two for each pixel of 320x240, can
  // only come from the descriptor.
  EXPECT_EQ(params.dwMaxVideoFrameSize, 320u * 240 * 2);
}

TEST(ParamsQuery, GetWithoutDataLeavesParamsAndErrorsAreReturned) {
  OpenCamera cam;
  ASSERT_EQ(cam.open(preset("iso-uvc11")), UVC_SUCCESS);
  uvc_stream_params params{};
  params.bInterfaceNumber = 1;
  // No negotiation sets this 9; it is there to show whether a query writes to `params`.
  params.bFormatIndex = 9;
  cam.camera->control_fault(
      {0x81, std::nullopt, std::nullopt, usb_standin::ControlFault::Action::Short, 0, 1});
  // An answer without data counts as success, so a caller cannot tell from the status alone that
  // `params` was left as it was.
  EXPECT_EQ(uvc_params_query(cam.handle, &params, UVC_PROBE_CONTROL, UVC_GET_CUR), UVC_SUCCESS);
  EXPECT_EQ(params.bFormatIndex, 9);
  cam.camera->control_fault(
      {0x81, std::nullopt, std::nullopt, usb_standin::ControlFault::Action::Stall, 0, 1});
  // A stalled request comes back as libusb's own status, not as one of the UVC_ERROR codes.
  EXPECT_EQ(uvc_params_query(cam.handle, &params, UVC_PROBE_CONTROL, UVC_GET_CUR), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(params.bFormatIndex, 9);
}

// ---- streams ----

struct Streaming : OpenCamera {
  Receiver rx;
  uvc_stream_params params{};
  // Returns the status of the first step that fails, so a test expecting a refusal need not know
  // whether negotiation or beginning the stream gave it.
  int start(const CameraDefinition& def, int pixel_format, int width, int height, int fps = 30) {
    int status = open(def);
    if (status != UVC_SUCCESS) return status;
    status = uvc_params_negotiate(handle, &params, pixel_format, width, height, fps);
    if (status != UVC_SUCCESS) return status;
    return uvc_streaming_begin(handle, &params, Receiver::callback, &rx);
  }
  uvc_stream* stream() { return handle->streams; }
  // Queues frames one by one and waits for each, so that none is skipped. The marker camera ends
  // a frame only when the next one begins, so one more frame is queued for it.
  std::vector<Bytes> deliver(unsigned count) {
    // With a lag of 1 and `count` 3, four frames are queued. The second one's arrival completes
    // the first, so each wait asks for one frame fewer than were sent.
    const size_t lag = handle->header_marker_quirk ? 1 : 0;
    const size_t before = rx.frames.size();
    std::vector<Bytes> sent;
    for (unsigned i = 0; i < count + lag; ++i) {
      auto frame = camera->queue_test_frames(params.bInterfaceNumber, 1);
      if (frame.size() != 1) break;
      sent.push_back(frame[0]);
      if (sent.size() > lag && !rx.wait_for(before + sent.size() - lag)) break;
    }
    // Drops the extra frame that only served to end the last counted one. After an early break the
    // list is shorter than `count` and stays so, which callers notice by its size.
    sent.resize(std::min<size_t>(sent.size(), count));
    return sent;
  }
};

TEST(Stream, FramesArriveByteIdenticalOverBulkAndIsochronous) {
  struct Case {
    const char* name;
    CameraDefinition def;
    int pixel_format, width, height;
    int delivered_format;
    // Bytes per row: 640 x 2 for YUY2, 640 for the luma plane of NV12, and 0 for compressed
    // formats, which have no fixed rows.
    size_t step;
    int alt_setting;  // -1: bulk
    size_t packets;   // per isochronous transfer
    // In the 0x1400 row the low eleven bits give 1024 bytes and the next two bits give 2 extra
    // transactions per microframe, so a packet holds 3 x 1024 = 3072 bytes.
    unsigned packet_size;
  };
  const Case cases[] = {
      {"bulk yuy2", preset("bulk-uvc10"), UVC_PIXEL_FORMAT_YUY2, 640, 480, 3, 1280, -1, 0, 0},
      {"bulk mjpeg", preset("bulk-uvc10"), UVC_PIXEL_FORMAT_MJPG, 1280, 720, 7, 0, -1, 0, 0},
      {"iso yuy2 0x1400", preset("iso-uvc11"), UVC_PIXEL_FORMAT_YUY2, 160, 120, 3, 320, 4, 8, 3072},
      {"superspeed nv12", superspeed(), UVC_PIXEL_FORMAT_NV12, 640, 480, 18, 640, 2, 8, 8192},
      {"superspeed h264", superspeed(), UVC_PIXEL_FORMAT_H264, 1920, 1080, 8, 0, 2, 8, 8192},
      {"marker camera", preset("marker-quirk"), UVC_PIXEL_FORMAT_YUY2, 320, 240, 3, 640, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streaming s;
    ASSERT_EQ(s.start(c.def, c.pixel_format, c.width, c.height), UVC_SUCCESS);
    const uint8_t ep = s.camera->data_endpoint(1);
    // Once all transfers are waiting on the data endpoint, the last entry of the log is one of
    // them and not a control request from the setup.
    ASSERT_TRUE(s.camera->wait_until([&] { return s.camera->pending_urbs(ep) == UVC_TRANSFER_COUNT; }));
    const auto urbs = s.camera->urb_log();
    const auto& urb = urbs.back();
    if (c.alt_setting < 0) {
      // A bulk transfer is sized to hold one whole payload and has no packet table.
      EXPECT_EQ(urb.buffer_length, static_cast<int>(s.params.dwMaxPayloadTransferSize));
      EXPECT_TRUE(urb.packet_lengths.empty());
    } else {
      EXPECT_EQ(s.camera->alt_setting(1), c.alt_setting);
      EXPECT_EQ(urb.packet_lengths, std::vector<unsigned>(c.packets, c.packet_size));
    }
    auto sent = s.deliver(3);
    ASSERT_EQ(sent.size(), 3u);
    // `deliver` returns what was queued, so arrival is asserted separately before the frames are
    // indexed.
    ASSERT_TRUE(s.rx.wait_for(3));
    // Nothing more can be completed now, since the marker camera's extra frame stays open. The
    // list can therefore be read without its mutex.
    for (size_t i = 0; i < 3; ++i) {
      const auto& f = s.rx.frames[i];
      // Compared as a plain truth value, so that a mismatch prints two sizes and not hundreds of
      // kilobytes.
      EXPECT_TRUE(f.data == sent[i]) << "frame " << i << ": " << f.data.size() << " bytes, sent "
                                     << sent[i].size();
      EXPECT_EQ(f.sequence, i + 1);
      EXPECT_EQ(f.width, static_cast<uint32_t>(c.width));
      EXPECT_EQ(f.height, static_cast<uint32_t>(c.height));
      EXPECT_EQ(f.step, c.step);
      EXPECT_EQ(f.pixel_format, c.delivered_format);
    }
    uvc_streaming_end_all(s.handle);
    EXPECT_EQ(s.handle->streams, nullptr);
    EXPECT_EQ(s.camera->pending_urbs(ep), 0u);
    EXPECT_EQ(s.handle->claimed_mask, 0x1u) << "the streaming interface is given back";
  }
}

TEST(Stream, StopAndBeginAgainStartsFromSequenceOne) {
  Streaming s;
  ASSERT_EQ(s.start(preset("bulk-uvc10"), UVC_PIXEL_FORMAT_YUY2, 320, 240), UVC_SUCCESS);
  ASSERT_EQ(s.deliver(2).size(), 2u);
  uvc_stream* stream = s.stream();
  // While the stream runs, neither a second begin on it nor a second stream on the same interface
  // is accepted.
  EXPECT_EQ(uvc_stream_begin(stream, Receiver::callback, &s.rx), UVC_ERROR_BUSY);
  uvc_stream* second = nullptr;
  EXPECT_EQ(uvc_stream_create(s.handle, &s.params, &second), UVC_ERROR_BUSY);
  // A half-sent frame is left in the stream's fill state; it must not leak into the next run.
  s.camera->queue_payloads(1, {{2, 0x80, 0xAA, 0xBB}});
  // The first condition says the camera has handed the payload over, the second that the host has
  // collected the finished transfer. With the first alone, the stop could come before the half
  // frame reached the host.
  ASSERT_TRUE(s.camera->wait_until(
      [&] { return s.camera->queued_events(0x81) == 0 && s.camera->reapable_urbs() == 0; }));
  EXPECT_EQ(uvc_stream_end(stream), UVC_SUCCESS);
  EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
  // Ending keeps the stream object, which is begun again below, but a stream that is not running
  // cannot be ended twice.
  EXPECT_EQ(uvc_stream_end(stream), UVC_ERROR_INVALID_PARAM);
  {
    // The indices below must refer to the second run, and `deliver` counts on from the frames
    // already in the list.
    std::lock_guard<std::mutex> lock(s.rx.mutex);
    s.rx.frames.clear();
  }
  ASSERT_EQ(uvc_stream_begin(stream, Receiver::callback, &s.rx), UVC_SUCCESS);
  auto sent = s.deliver(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(s.rx.frames[0].sequence, 1u);
  // Had the half frame survived, 0xAA 0xBB would stand in front of this frame's bytes.
  EXPECT_TRUE(s.rx.frames[0].data == sent[0]);
  EXPECT_EQ(s.rx.frames[1].sequence, 2u);
}

// Waits until the stream holds the frame numbered `sequence`; the stream signals its condition at
// every frame it holds. The camera's own wait would not do: holding a frame changes no device state.
bool wait_until_held(uvc_stream* stream, uint32_t sequence) {
  timespec deadline;
  // pthread_cond_timedwait takes an absolute time, by default on this clock, so the steady clock
  // would not do.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  pthread_mutex_lock(&stream->lock);
  int rc = 0;
  // The loop tests again after each wakeup, since a wakeup need not mean the awaited frame. It
  // asks for equality, so wait only for the last frame queued: one that is soon replaced could be
  // missed.
  while (stream->held_sequence != sequence && rc == 0)
    rc = pthread_cond_timedwait(&stream->condition, &stream->lock, &deadline);
  // Tested once more because the wait can time out just as the frame arrives.
  const bool held = stream->held_sequence == sequence;
  pthread_mutex_unlock(&stream->lock);
  return held;
}

TEST(Stream, SlowConsumerGetsTheLatestFrame) {
  Streaming s;
  std::mutex gate;
  std::atomic<bool> inside{false};
  std::promise<void> entered;
  gate.lock();
  s.rx.inside = [&] {
    // Only the first frame is held back. Later calls must return here, because setting a promise
    // twice throws.
    if (inside.exchange(true)) return;
    entered.set_value();
    std::lock_guard<std::mutex> wait(gate);  // holds the first frame back
  };
  ASSERT_EQ(s.start(preset("bulk-uvc10"), UVC_PIXEL_FORMAT_YUY2, 320, 240), UVC_SUCCESS);
  auto first = s.camera->queue_test_frames(1, 1);
  // The frame thread must already be busy with frame 1 before more are queued, or that frame could
  // itself be skipped.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto later = s.camera->queue_test_frames(1, 3);
  // Frames 2, 3 and 4 complete while the callback is blocked. Opening the gate before 4 is held
  // could let 2 or 3 be delivered next.
  ASSERT_TRUE(wait_until_held(s.stream(), 4));
  gate.unlock();
  ASSERT_TRUE(s.rx.wait_for(2));
  EXPECT_TRUE(s.rx.frames[0].data == first[0]);
  EXPECT_EQ(s.rx.frames[1].sequence, 4u);
  EXPECT_TRUE(s.rx.frames[1].data == later[2]);
}

TEST(Stream, TransferStatusesTable) {
  struct Case {
    const char* name;
    InEvent event;
    size_t in_flight_after;
  };
  const Case cases[] = {
      {"stall is resubmitted", InEvent::stall(), 40},
      {"overflow is resubmitted", InEvent::overflow(), 40},
      {"error is not replaced", InEvent::error(), 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streaming s;
    ASSERT_EQ(s.start(preset("bulk-uvc10"), UVC_PIXEL_FORMAT_YUY2, 320, 240), UVC_SUCCESS);
    ASSERT_TRUE(s.camera->wait_until([&] { return s.camera->pending_urbs(0x81) == 40; }));
    const size_t submitted = s.camera->urb_log().size();
    s.camera->queue_in(0x81, c.event);
    // In the resubmitting rows 40 transfers are also pending before the event is used, so the
    // count alone would pass too early. The event must be consumed and its transfer collected as
    // well.
    ASSERT_TRUE(s.camera->wait_until([&] {
      return s.camera->queued_events(0x81) == 0 && s.camera->reapable_urbs() == 0 &&
             s.camera->pending_urbs(0x81) == c.in_flight_after;
    }));
    // A resubmission shows as exactly one more entry in the log. After an error there is none, and
    // the stream runs on with 39 transfers.
    EXPECT_EQ(s.camera->urb_log().size(), submitted + (c.in_flight_after == 40 ? 1 : 0));
    auto sent = s.deliver(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(s.rx.frames.at(0).data == sent[0]) << "the stream goes on";
  }
}

TEST(Stream, UnplugDuringStreamStopsCleanly) {
  Streaming s;
  ASSERT_EQ(s.start(preset("iso-uvc11"), UVC_PIXEL_FORMAT_YUY2, 160, 120), UVC_SUCCESS);
  ASSERT_EQ(s.deliver(1).size(), 1u);
  s.camera->unplug();
  // The device is gone before the close, so the transfers must be finished without any help from
  // the camera.
  s.close();
  EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
  EXPECT_EQ(s.camera->pending_urbs(0x83), 0u);
}

TEST(Stream, ClosingTheCameraStopsItsStreams) {
  Streaming s;
  ASSERT_EQ(s.start(preset("two-streams"), UVC_PIXEL_FORMAT_YUY2, 640, 480), UVC_SUCCESS);
  ASSERT_EQ(s.deliver(1).size(), 1u);
  s.close();
  EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
  // Closing gives back the control interface too; ending the streams alone would leave bit 0
  // claimed.
  EXPECT_EQ(s.camera->claimed_mask(), 0u);
}

TEST(Stream, CameraValuesThatCannotStreamAreRefused) {
  struct Case {
    const char* name;
    CameraDefinition def;
    int pixel_format, width, height;
    int status;
  };
  const Case cases[] = {
      {"zero bulk payload size",
       with("bulk-uvc10", [](CameraDefinition& d) { d.streaming[0].max_payload_transfer_size = 0; }),
       UVC_PIXEL_FORMAT_YUY2, 640, 480, UVC_ERROR_INVALID_MODE},
      {"zero iso payload size",
       with("iso-uvc11", [](CameraDefinition& d) { d.streaming[0].max_payload_transfer_size = 0; }),
       UVC_PIXEL_FORMAT_YUY2, 640, 480, UVC_ERROR_INVALID_MODE},
      {"payload larger than any alternate setting",
       with("iso-uvc11", [](CameraDefinition& d) { d.streaming[0].max_payload_transfer_size = 4096; }),
       UVC_PIXEL_FORMAT_YUY2, 640, 480, UVC_ERROR_INVALID_MODE},
      {"huge bulk payload size",
       with("bulk-uvc10",
            [](CameraDefinition& d) { d.streaming[0].max_payload_transfer_size = 0xFFFFFFF0u; }),
       UVC_PIXEL_FORMAT_YUY2, 640, 480, UVC_ERROR_INVALID_MODE},
      {"no frame size for iso packets",
       [] {
         // `with` starts from a preset's name, so a change on top of `superspeed` is made in a
         // lambda called on the spot. H.264 frame descriptors carry no buffer size, so a zero
         // answer cannot be filled in as it is for YUY2.
         CameraDefinition d = superspeed();
         d.streaming[0].answer_zero_frame_size = true;
         return d;
       }(),
       UVC_PIXEL_FORMAT_H264, 1920, 1080, UVC_ERROR_INVALID_MODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streaming s;
    EXPECT_EQ(s.start(c.def, c.pixel_format, c.width, c.height), c.status);
    // A refusal may come after the stream was created, so it must also be taken off the handle
    // again.
    EXPECT_EQ(s.handle->streams, nullptr);
    EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
  }
}

TEST(Stream, FailedFirstSubmitReturnsItsStatusWithoutHanging) {
  Streaming s;
  // The steps of `start` are written out so that the fault can be set between negotiation and
  // begin. Set earlier, it could be used up by another request.
  ASSERT_EQ(s.open(preset("bulk-uvc10")), UVC_SUCCESS);
  ASSERT_EQ(uvc_params_negotiate(s.handle, &s.params, UVC_PIXEL_FORMAT_YUY2, 640, 480, 30), UVC_SUCCESS);
  s.camera->fail_next(usb_standin::Request::Submit, EIO);
  EXPECT_EQ(uvc_streaming_begin(s.handle, &s.params, Receiver::callback, &s.rx), LIBUSB_ERROR_IO);
  EXPECT_EQ(s.handle->streams, nullptr);
  EXPECT_EQ(s.camera->pending_urbs(0x81), 0u);
}

TEST(Stream, StoppingFromInsideTheCallbackIsRefused) {
  Streaming s;
  int end_status = 0;
  s.rx.inside = [&] {
    // This runs on the frame thread, where a stop that waited for that thread would wait for
    // itself. Only the first call's status is kept; the other two are judged by the stream still
    // being there and running afterwards.
    end_status = uvc_stream_end(s.handle->streams);
    uvc_streaming_end_all(s.handle);
    uvc_camera_close(s.handle);
  };
  ASSERT_EQ(s.start(preset("bulk-uvc10"), UVC_PIXEL_FORMAT_YUY2, 320, 240), UVC_SUCCESS);
  ASSERT_EQ(s.deliver(1).size(), 1u);
  // Reading this without a lock is in order: the hook wrote it before the frame was recorded under
  // the receiver's mutex, and `deliver` waited for that frame.
  EXPECT_EQ(end_status, UVC_ERROR_BUSY);
  ASSERT_NE(s.handle->streams, nullptr);
  EXPECT_TRUE(s.handle->streams->running.load());
}

// ---- payload rules, applied directly to a committed stream's reassembly ----

class Payloads : public ::testing::Test {
 protected:
  // Creates the stream but never begins it, so no transfers run and the tests may read and set its
  // fields without the lock.
  void open(const char* name) {
    ASSERT_EQ(cam.open(preset(name)), UVC_SUCCESS);
    uvc_stream_params params;
    ASSERT_EQ(uvc_params_negotiate(cam.handle, &params, UVC_PIXEL_FORMAT_ANY, 640, 480, 30), UVC_SUCCESS);
    ASSERT_EQ(uvc_stream_create(cam.handle, &params, &stream), UVC_SUCCESS);
    // Set by hand because begin is not called. `feed` notices a frame by a change of
    // `held_sequence`, so the first number must differ from the one there at the start.
    stream->sequence = 1;
  }
  // Feeds the payloads and returns every frame published, in order.
  std::vector<Bytes> feed(const std::vector<Bytes>& payloads) {
    std::vector<Bytes> published;
    for (const Bytes& p : payloads) {
      const uint32_t before = stream->held_sequence;
      uvc_payload_process(stream, p.data(), p.size());
      if (stream->held_sequence != before) {
        // One payload may publish at most one frame, and numbers have no gaps.
        EXPECT_EQ(stream->held_sequence, before + 1);
        // Copied at once, because a later payload may publish another frame in its place.
        published.emplace_back(stream->held_buffer, stream->held_buffer + stream->held_bytes);
      }
    }
    return published;
  }
  OpenCamera cam;
  uvc_stream* stream = nullptr;
};

// `length` must be at least 1, as byte 0 is always written; the row with header length 0 spells
// out its bytes instead. Flag bits: 0x01 frame id, 0x02 end of frame, 0x04 timestamp, 0x08 clock
// reference, 0x40 error, 0x80 end of header. A timestamp takes 4 bytes and a clock reference 6,
// which gives the lengths 2, 6 and 12.
Bytes header(uint8_t length, uint8_t flags, const Bytes& data) {
  Bytes p(length, 0);
  p[0] = length;
  if (length > 1) p[1] = flags | 0x80;
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST_F(Payloads, RulesTable) {
  open("bulk-uvc10");
  const Bytes a{1, 2, 3}, b{4, 5}, c{6};
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::vector<Bytes> frames;
  };
  // In the toggle row, `a` arrives with id 0. The change to id 1 publishes it before `b` is
  // stored, and the end bit then publishes 4, 5, 6. In the last row the length byte 0 is itself
  // kept as video.
  const Case cases[] = {
      {"header lengths 2, 6 and 12",
       {header(2, 0, a), header(6, 0x04, b), header(12, 0x0E, c)},
       {{1, 2, 3, 4, 5, 6}}},
      {"error bit drops the whole payload",
       {header(2, 0, a), header(2, 0x40 | 0x02, b), header(2, 0x02, c)},
       {{1, 2, 3, 6}}},
      {"payload shorter than its header",
       {header(2, 0, a), Bytes{12, 0x82, 9, 9}, header(2, 0x02, c)},
       {{1, 2, 3, 6}}},
      {"empty payload is ignored", {header(2, 0, a), Bytes{}, header(2, 0x02, c)}, {{1, 2, 3, 6}}},
      {"frame id toggle publishes",
       {header(2, 0, a), header(2, 1, b), header(2, 1 | 0x02, c)},
       {a, {4, 5, 6}}},
      {"toggle without data publishes nothing",
       {header(2, 1, {}), header(2, 0, {}), header(2, 0x02, a)},
       {a}},
      {"end of frame without data publishes nothing", {header(2, 0x02, {}), header(2, 0x02, b)}, {b}},
      {"header length 0 carries data only", {Bytes{0, 7, 7}, header(2, 0x02, c)}, {{0, 7, 7, 6}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The rows share one stream, and a row may end on frame id 1. Without this reset the next
    // row's first payload would look like a toggle.
    stream->last_fid = 0;
    stream->fill_bytes = 0;
    EXPECT_EQ(feed(k.payloads), k.frames);
  }
}

TEST_F(Payloads, FrameIsCutAtSixteenMebibytesAndStillPublished) {
  open("bulk-uvc10");
  const size_t chunk = 1 << 20;
  std::vector<Bytes> payloads;
  // Each payload is filled with its own number and keeps frame id 0, so no toggle publishes early.
  // Numbers 0 to 15 fill the buffer exactly, leaving no room for number 16 or for the final 0xEE.
  for (int i = 0; i < 17; ++i) payloads.push_back(header(2, 0, Bytes(chunk, static_cast<uint8_t>(i))));
  payloads.push_back(header(2, 0x02, {0xEE}));
  auto frames = feed(payloads);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), UVC_FRAME_BUFFER_SIZE);
  EXPECT_EQ(frames[0][0], 0);
  EXPECT_EQ(frames[0][UVC_FRAME_BUFFER_SIZE - 1], 15) << "the 17th payload was dropped";
}

TEST_F(Payloads, MarkerCameraEndsFramesOnlyAtFrameIdChanges) {
  open("marker-quirk");
  // Builds a header with the marker at offset 2 or 3. The length byte is written as offset + 12,
  // so 14 or 15.
  auto marker = [](size_t offset, uint8_t flags) {
    Bytes p(offset, 0);
    p[0] = static_cast<uint8_t>(offset + 12);
    p[1] = flags;
    p.insert(p.end(), std::begin(usb_standin::kHeaderMarker), std::end(usb_standin::kHeaderMarker));
    if (offset == 3) p.push_back(0);
    return p;
  };
  // A raw payload's first bytes look like a header with the error bit; they are video all the same.
  const Bytes raw1{2, 0x40, 1, 2}, raw2{3, 4};
  // The first header's end-of-frame bit has no effect. Both raw payloads are collected until the
  // id changes to 1, which publishes six bytes, and the change back to 0 publishes the single 9.
  auto frames = feed({marker(2, 0x02), raw1, raw2, marker(3, 0x01), Bytes{9}, marker(2, 0x00)});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Bytes{2, 0x40, 1, 2, 3, 4}));
  EXPECT_EQ(frames[1], (Bytes{9}));
}

}  // namespace
}  // namespace frametap_test
