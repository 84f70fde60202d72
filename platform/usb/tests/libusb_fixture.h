// Raw-libusb plumbing for the stand-in's tests: a context, a wrapped camera, an event thread and
// transfers whose completions can be awaited.
#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usb_standin/uvc_camera.h"

namespace usb_standin::testing {

CameraDefinition preset(const char* name);

// A libusb context without device discovery and a camera wrapped from its device file.
struct Session {
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  std::shared_ptr<UvcCamera> camera;

  int open(CameraDefinition def);  // libusb_wrap_sys_device's result
  // Opens a preset, takes streaming interface 1 from its kernel driver and commits
  // (format, frame, 30 fps); returns the committed block (bFormatIndex 0 when a step failed).
  ProbeControl open_streaming(const char* preset_name, uint8_t format = 1, uint8_t frame = 1);
  void close_handle();
  ~Session();
};

// Runs libusb_handle_events_completed on a thread of its own until stopped.
class EventThread {
 public:
  explicit EventThread(libusb_context* ctx);
  ~EventThread();
  void stop();
  std::thread::id id() const { return thread_.get_id(); }

 private:
  libusb_context* ctx_;
  int stop_flag_ = 0;
  std::thread thread_;
};

// A transfer and what its callback saw.
struct Transfer {
  libusb_transfer* transfer = nullptr;
  std::vector<unsigned char> buffer;
  std::mutex mutex;
  std::condition_variable done_cv;
  int calls = 0;
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual_length = 0;
  std::thread::id thread;
  std::vector<libusb_iso_packet_descriptor> packets;
  std::vector<unsigned char> data;  // buffer contents at completion

  explicit Transfer(int iso_packets = 0);
  ~Transfer();
  void fill_bulk(libusb_device_handle* h, unsigned char endpoint, int length, unsigned timeout = 0);
  void fill_interrupt(libusb_device_handle* h, unsigned char endpoint, int length);
  void fill_iso(libusb_device_handle* h, unsigned char endpoint, int packet_count, int packet_length);
  bool wait(int calls_wanted = 1, int timeout_ms = 5000);
  static void LIBUSB_CALL on_done(libusb_transfer* t);
};

// SET_CUR probe with (format, frame, interval), GET_CUR probe, SET_CUR commit of the answer.
// Returns the negotiated block, or an empty one when a request failed.
std::vector<uint8_t> negotiate_and_commit(libusb_device_handle* h, uint8_t interface, uint8_t format,
                                          uint8_t frame, uint32_t interval, size_t block_length);

// Payloads of completed bulk or iso transfers put back into frames (split at FID changes / EOF).
struct Reassembler {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> current;
  int last_fid = -1;
  void add(const uint8_t* payload, size_t length);
};

}  // namespace usb_standin::testing
