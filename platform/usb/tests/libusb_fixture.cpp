/*
 * Drives a simulated camera through the real libusb on behalf of the stream tests. Session wraps
 * the camera's file descriptor as a libusb handle and negotiates a stream. EventThread then runs
 * completions, and Transfer copies what its callback saw, so the test thread can wait for the
 * result and read it. Payloads taken from there go to Reassembler, which drops the headers and
 * joins the rest into frames. Session has to outlive the event thread and the submitted transfers,
 * which work on its context and handle.
 */
#include "libusb_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace usb_standin::testing {

CameraDefinition preset(const char* name) {
  CameraDefinition def;
  EXPECT_TRUE(preset_camera(name, &def)) << name;
  return def;
}

int Session::open(CameraDefinition def) {
  // Set on the null context before libusb_init, so that it applies to the context created next.
  EXPECT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY), 0);
  EXPECT_EQ(libusb_init(&ctx), 0);
  camera = UvcCamera::create(std::move(def));
  EXPECT_NE(camera, nullptr);
  if (!camera) return LIBUSB_ERROR_OTHER;
  return libusb_wrap_sys_device(ctx, static_cast<intptr_t>(camera->fd()), &handle);
}

ProbeControl Session::open_streaming(const char* preset_name, uint8_t format, uint8_t frame) {
  if (open(preset(preset_name)) != 0 || libusb_detach_kernel_driver(handle, 1) != 0 ||
      libusb_claim_interface(handle, 1) != 0) {
    return {};
  }
  // The interval counts 100 ns units: 333333 is 33.3 ms, or 30 fps.
  return decode_probe(negotiate_and_commit(handle, 1, format, frame, 333333, camera->probe_block_length()));
}

void Session::close_handle() {
  if (handle != nullptr) libusb_close(handle);
  handle = nullptr;
}

Session::~Session() {
  // The handle goes before its context; the camera member, which provides the descriptor, is
  // released only after this body.
  close_handle();
  if (ctx != nullptr) libusb_exit(ctx);
}

EventThread::EventThread(libusb_context* ctx) : ctx_(ctx) {
  thread_ = std::thread([this] {
    while (!__atomic_load_n(&stop_flag_, __ATOMIC_SEQ_CST)) {
      libusb_handle_events_completed(ctx_, &stop_flag_);
    }
  });
}

EventThread::~EventThread() {
  stop();
}

void EventThread::stop() {
  if (!thread_.joinable()) return;
  // The flag is set before the wake-up; the other way round, the loop could wake, still read 0 and
  // block again.
  __atomic_store_n(&stop_flag_, 1, __ATOMIC_SEQ_CST);
  libusb_interrupt_event_handler(ctx_);
  thread_.join();
}

Transfer::Transfer(int iso_packets) {
  transfer = libusb_alloc_transfer(iso_packets);
}

Transfer::~Transfer() {
  // libusb forbids freeing a transfer in flight, and on_done writes into this object, so the
  // transfer must have completed by now.
  libusb_free_transfer(transfer);
}

void Transfer::fill_bulk(libusb_device_handle* h, unsigned char endpoint, int length, unsigned timeout) {
  buffer.assign(static_cast<size_t>(length), 0);
  libusb_fill_bulk_transfer(transfer, h, endpoint, buffer.data(), length, on_done, this, timeout);
}

void Transfer::fill_interrupt(libusb_device_handle* h, unsigned char endpoint, int length) {
  buffer.assign(static_cast<size_t>(length), 0);
  libusb_fill_interrupt_transfer(transfer, h, endpoint, buffer.data(), length, on_done, this, 0);
}

void Transfer::fill_iso(libusb_device_handle* h, unsigned char endpoint, int packet_count,
                        int packet_length) {
  buffer.assign(static_cast<size_t>(packet_count * packet_length), 0);
  libusb_fill_iso_transfer(transfer, h, endpoint, buffer.data(), packet_count * packet_length, packet_count,
                           on_done, this, 0);
  // libusb_fill_iso_transfer leaves the packet lengths unset.
  libusb_set_iso_packet_lengths(transfer, static_cast<unsigned>(packet_length));
}

bool Transfer::wait(int calls_wanted, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  // calls is never reset, so the nth completion of a reused transfer needs calls_wanted = n.
  return done_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls >= calls_wanted; });
}

void LIBUSB_CALL Transfer::on_done(libusb_transfer* t) {
  auto* self = static_cast<Transfer*>(t->user_data);
  std::lock_guard<std::mutex> lock(self->mutex);
  ++self->calls;
  self->status = t->status;
  self->actual_length = t->actual_length;
  self->thread = std::this_thread::get_id();
  self->packets.assign(t->iso_packet_desc, t->iso_packet_desc + t->num_iso_packets);
  // Copies the whole buffer, not just actual_length bytes, because isochronous packets sit at
  // fixed offsets in it.
  self->data.assign(t->buffer, t->buffer + t->length);
  self->done_cv.notify_all();
}

std::vector<uint8_t> negotiate_and_commit(libusb_device_handle* h, uint8_t interface, uint8_t format,
                                          uint8_t frame, uint32_t interval, size_t block_length) {
  ProbeControl asked;
  asked.bmHint = 1;
  asked.bFormatIndex = format;
  asked.bFrameIndex = frame;
  asked.dwFrameInterval = interval;
  std::vector<uint8_t> block = encode_probe(asked, block_length);
  const auto length = static_cast<uint16_t>(block_length);
  // The GET_CUR answer overwrites the request in block, so the commit sends the camera's values. A
  // short transfer counts as a failure.
  if (libusb_control_transfer(h, 0x21, kUvcSetCur, kProbeControl, interface, block.data(), length, 0) !=
          length ||
      libusb_control_transfer(h, 0xA1, kUvcGetCur, kProbeControl, interface, block.data(), length, 0) !=
          length ||
      libusb_control_transfer(h, 0x21, kUvcSetCur, kCommitControl, interface, block.data(), length, 0) !=
          length) {
    return {};
  }
  return block;
}

void Reassembler::add(const uint8_t* payload, size_t length) {
  if (length == 0) return;
  ASSERT_GE(length, payload[0]);
  const uint8_t flags = payload[1];
  const int fid = flags & kUvcFid;
  // A changed FID closes a frame that had no EOF. After an EOF current is empty, so the usual
  // toggle adds no empty frame.
  if (last_fid >= 0 && fid != last_fid && !current.empty()) {
    frames.push_back(std::move(current));
    current.clear();
  }
  last_fid = fid;
  current.insert(current.end(), payload + payload[0], payload + length);
  if (flags & kUvcEof) {
    frames.push_back(std::move(current));
    current.clear();
  }
}

}  // namespace usb_standin::testing
