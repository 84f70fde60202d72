// User-space stand-in for the kernel's USB device file (usbfs).
//
// A UsbDevice owns a file descriptor (a memfd holding the "descriptors" file: the 18-byte device
// descriptor followed by every configuration blob) that the real libusb-1.0 can wrap with
// libusb_wrap_sys_device(). libusb reads the descriptors with lseek/read as it would from usbfs; this
// library defines ioctl() and poll() (see interpose.cpp) and answers the usbfs requests on these
// descriptors only. Every other file descriptor is passed to the C library untouched.
//
// What the device file does, as usbfs does it:
//   - CONNECTINFO, GET_SPEED, GET_CAPABILITIES (scatter-gather bulk, reap after disconnect),
//     synchronous CONTROL, CLAIMINTERFACE / RELEASEINTERFACE (release kills the interface's URBs
//     with -ENOENT), SETINTERFACE (kills the URBs of the old alternate setting with -ESHUTDOWN),
//     GETDRIVER and IOCTL(DISCONNECT / CONNECT) against a simulated kernel driver per interface,
//     SUBMITURB, DISCARDURB (pending: completes with -ECONNRESET; otherwise EINVAL),
//     REAPURB / REAPURBNDELAY (EAGAIN when none, ENODEV once unplugged and drained).
//   - User memory is written only when a URB is reaped, so a transfer that libusb dropped (closed
//     handle) is never written to after it is freed.
//   - poll() reports POLLOUT while a URB is reapable and POLLERR|POLLHUP after unplug().
//
// Device side: each IN endpoint has a script of InEvents (payloads and faults). A pending URB takes
// events from its endpoint's script while the endpoint is active (see endpoint_active()):
//   - bulk / interrupt URB: one event; a payload longer than the URB completes with -EOVERFLOW;
//   - isochronous URB: one event per packet, up to its packet count, as soon as one event is there;
//     a status event sets that packet's status; unfilled packets are empty;
//   - nak(): the URB is held until libusb discards it (libusb's own time-out then reports TIMED_OUT);
//   - unplug(): the device is unplugged when the script reaches it.
// Control requests on endpoint 0 are answered by handle_control() (standard requests here, class
// requests in the camera model); control_fault() scripts stalls, short answers and errors.
//
// Tests create devices through the camera factory (uvc_camera.h), read what the device saw
// (control_log, urb_log, interface_log, claims, alternate settings, kernel drivers) and wait for
// state with wait_until(). All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace usb_standin {

// Values of USBDEVFS_GET_SPEED (enum usb_device_speed).
enum class Speed : int { Low = 1, Full = 2, High = 3, Super = 5, SuperPlus = 6 };

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// The device function's answer to a control request. IN data longer than wLength is cut.
struct ControlReply {
  bool stall = false;
  std::vector<uint8_t> data;
  static ControlReply stalled() { return {true, {}}; }
  static ControlReply with(std::vector<uint8_t> bytes) { return {false, std::move(bytes)}; }
};

// One control request as the device saw it. data: the OUT data stage, or the IN data answered.
struct ControlRecord {
  SetupPacket setup;
  std::vector<uint8_t> data;
  int status = 0;  // 0, or the negative errno the request completed with (-EPIPE for a stall)
};

// A scripted control fault: the next `count` requests matching every given field get `action`.
struct ControlFault {
  enum class Action { Stall, Short, Error };
  std::optional<uint8_t> bRequest;
  std::optional<uint16_t> wValue;
  std::optional<uint16_t> wIndex;
  Action action = Action::Stall;
  size_t short_length = 0;  // Short: IN answer cut to this many bytes
  unsigned count = 1;
};

// One step of an IN endpoint's script.
struct InEvent {
  enum class Kind { Payload, Status, Nak, Unplug };
  Kind kind = Kind::Payload;
  std::vector<uint8_t> bytes;  // Payload
  int status = 0;              // Status: negative errno for the URB (bulk) or packet (iso)

  static InEvent payload(std::vector<uint8_t> data) { return {Kind::Payload, std::move(data), 0}; }
  static InEvent with_status(int negative_errno) { return {Kind::Status, {}, negative_errno}; }
  static InEvent stall();     // -EPIPE: libusb reports LIBUSB_TRANSFER_STALL
  static InEvent error();     // -EPROTO: LIBUSB_TRANSFER_ERROR
  static InEvent overflow();  // -EOVERFLOW: LIBUSB_TRANSFER_OVERFLOW
  static InEvent nak() { return {Kind::Nak, {}, 0}; }
  static InEvent unplug() { return {Kind::Unplug, {}, 0}; }
};

// A URB as it was submitted.
struct UrbRecord {
  uint8_t type = 0;  // USBDEVFS_URB_TYPE_*
  uint8_t endpoint = 0;
  int buffer_length = 0;
  std::vector<unsigned> packet_lengths;  // isochronous only
};

// Requests whose next uses can be made to fail with a chosen errno.
enum class Request { Claim, Release, SetInterface, Detach, Attach, Submit, Discard };

class UsbDevice : public std::enable_shared_from_this<UsbDevice> {
 public:
  struct Endpoint {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t max_packet_size = 0;
  };

  virtual ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // The device file; valid until the device is destroyed. Closing it is the device's job.
  int fd() const { return fd_; }

  // Device side.
  void queue_in(uint8_t endpoint, InEvent event);
  void queue_in(uint8_t endpoint, std::vector<InEvent> events);
  void clear_in(uint8_t endpoint);  // drops what is left of the endpoint's script
  void control_fault(ControlFault fault);
  void fail_next(Request request, int error_number, unsigned count = 1);
  void unplug();
  // Kernel driver bound to an interface ("" for none); it comes back on CONNECT when set here.
  void set_kernel_driver(uint8_t interface, std::string name);

  // What the device saw.
  bool unplugged() const;
  std::vector<ControlRecord> control_log() const;
  std::vector<UrbRecord> urb_log() const;
  // "claim N", "release N", "alt N A", "detach N", "attach N", "implicit-claim N", one per
  // request that succeeded, in order.
  std::vector<std::string> interface_log() const;
  // Forgets the three logs above, so that a long run (a fuzzer's) keeps its memory flat.
  void clear_logs();
  uint32_t claimed_mask() const;
  int alt_setting(uint8_t interface) const;
  std::string kernel_driver(uint8_t interface) const;  // "" when none is bound
  size_t pending_urbs(uint8_t endpoint) const;         // submitted, not yet completed
  size_t reapable_urbs() const;                        // completed, not yet reaped
  size_t queued_events(uint8_t endpoint) const;        // script left on an endpoint
  size_t discards() const;                             // successful DISCARDURB requests

  // Waits until cond() holds (checked after every change of the device) or the time-out passes.
  bool wait_until(const std::function<bool()>& cond,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // Entry points of the interposed C library calls (interpose.cpp): the ioctl's result, or
  // -errno; the poll events the device file has ready.
  int dispatch_ioctl(unsigned long request, void* arg);
  short poll_events(short requested);
  int wake_fd() const { return wake_fd_; }

 protected:
  UsbDevice(std::vector<uint8_t> device_descriptor, std::vector<std::vector<uint8_t>> configurations,
            uint8_t active_configuration_value, Speed speed);
  // Creates the device file and makes it known to the interposed calls; called by factories.
  bool open_device_file();

  // Hooks, called with mutex_ held.
  virtual ControlReply handle_class_control(const SetupPacket& setup, std::span<const uint8_t> out);
  virtual bool endpoint_active(uint8_t endpoint) const;
  // Lets pending URBs take their endpoints' scripts after the device changed what may flow.
  void service_locked();

  // Endpoints of an interface's alternate setting in the active configuration.
  std::vector<Endpoint> endpoints_of(uint8_t interface, uint8_t alt) const;
  int alt_setting_locked(uint8_t interface) const;
  const std::vector<uint8_t>& device_descriptor() const { return device_descriptor_; }

  mutable std::mutex mutex_;

 private:
  struct Pending;
  struct Completed;
  struct State;

  int handle_control_locked(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>* in);
  int submit_locked(void* user_urb);
  int discard_locked(void* user_urb);
  int reap_locked(void** out_urb);
  bool serve_locked(Pending& pending, bool* out_unplug);
  void complete_locked(Pending&& pending, int status, std::vector<uint8_t> data,
                       std::vector<std::vector<uint8_t>> packet_data, std::vector<int> packet_status);
  void kill_urbs_locked(const std::function<bool(const Pending&)>& which, int status);
  // Ends the URBs on the endpoints of the interface's current alternate setting.
  void kill_interface_urbs_locked(uint8_t interface, int status);
  void release_locked(uint8_t interface);
  void unplug_locked();
  int take_failure_locked(Request request);
  void changed_locked();
  const Endpoint* find_active_endpoint(uint8_t address) const;
  int interface_of_endpoint(uint8_t address) const;

  std::vector<uint8_t> device_descriptor_;
  std::vector<std::vector<uint8_t>> configurations_;
  uint8_t active_configuration_value_;
  Speed speed_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::unique_ptr<State> state_;
};

}  // namespace usb_standin
