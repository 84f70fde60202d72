// The usbfs request handling behind a stand-in device file.
#include "usb_standin/usb_device.h"

#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "registry.h"

namespace usb_standin {

namespace {

// Answers usbfs ioctl requests from scripted events instead of hardware. dispatch_ioctl takes the
// mutex and routes each request; a submitted IN URB waits in a pending list until service_locked
// matches it with its endpoint's event queue, then moves to a completed list, from which
// reap_locked writes results into the caller's memory. Control requests are answered at once from
// the descriptors, from injected faults or from the class hook. Methods ending in _locked expect
// mutex_ to be held already. A mutation that can change readiness or satisfy a waiter is followed
// by changed_locked, which updates the wake descriptor and wakes blocked threads.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                   USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr unsigned kMaxIsoPackets = 128;
constexpr unsigned kMaxIsoPacketLength = 98304;
// Interface claims are kept as bits of a 32-bit mask, so a number of 32 or more must be rejected
// before it is used as a shift count.
constexpr int kMaxInterfaces = 32;

struct AltSetting {
  uint8_t interface = 0;
  uint8_t alt = 0;
  std::vector<UsbDevice::Endpoint> endpoints;
};

bool is_in(uint8_t endpoint) {
  return (endpoint & 0x80) != 0;
}

// USB multi-byte fields are little-endian: the bytes 0x40 0x01 give 0x0140, which is 320.
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The interface and endpoint layout of a configuration blob (malformed tails are ignored).
std::vector<AltSetting> parse_layout(const std::vector<uint8_t>& config) {
  // Each interface descriptor opens a new entry and the endpoint descriptors after it attach to
  // that entry, so the result depends on descriptor order. Other descriptor types, such as
  // class-specific ones, are stepped over by their length.
  std::vector<AltSetting> alts;
  size_t pos = 0;
  while (pos + 2 <= config.size()) {
    uint8_t length = config[pos];
    uint8_t type = config[pos + 1];
    // A length below 2 could stall the walk at the same position, and one past the end would read
    // outside the blob. Either ends the walk and keeps what was found so far.
    if (length < 2 || pos + length > config.size()) break;
    const uint8_t* d = &config[pos];
    if (type == 4 && length >= 9) {
      alts.push_back({d[2], d[3], {}});
    } else if (type == 5 && length >= 7 && !alts.empty()) {
      alts.back().endpoints.push_back({d[2], d[3], le16(d + 4)});
    }
    pos += length;
  }
  return alts;
}

}  // namespace

// The event carries a negative errno that becomes the URB status, or the status of a single packet
// in an isochronous URB. A stalled endpoint reads as -EPIPE, as it does in Linux.
InEvent InEvent::stall() {
  return with_status(-EPIPE);
}
InEvent InEvent::error() {
  return with_status(-EPROTO);
}
InEvent InEvent::overflow() {
  return with_status(-EOVERFLOW);
}

// An IN URB that has been accepted but not finished. It keeps copies of the submitted fields; user
// is the address of the caller's usbdevfs_urb, serves as the key for discarding, and must stay
// valid until the URB is reaped.
struct UsbDevice::Pending {
  void* user = nullptr;
  uint8_t type = 0;
  uint8_t endpoint = 0;
  unsigned char* buffer = nullptr;
  int buffer_length = 0;
  std::vector<unsigned> packet_lengths;
  // Set when a Nak event reaches this URB and not cleared afterwards. The URB then leaves the
  // pending list only by a discard, a release, an alternate setting change or an unplug, and
  // blocks later URBs on its endpoint until then.
  bool held = false;
};

// A finished URB, written back to the caller's memory only when it is reaped.
struct UsbDevice::Completed {
  void* user = nullptr;
  uint8_t type = 0;
  unsigned char* buffer = nullptr;
  int status = 0;
  int actual_length = 0;
  std::vector<uint8_t> data;  // IN data (control: after the setup packet)
  std::vector<unsigned> packet_lengths;
  // Isochronous results by packet. reap_locked indexes packet_data and packet_status with the
  // positions of packet_lengths.
  std::vector<std::vector<uint8_t>> packet_data;
  std::vector<int> packet_status;
};

// All mutable state of the device, guarded by mutex_. The layout is the exception: it is filled in
// the constructor and not changed afterwards, so pointers into it stay valid.
struct UsbDevice::State {
  std::vector<AltSetting> layout;
  // Events not yet consumed, by endpoint address including the direction bit, oldest first.
  std::map<uint8_t, std::deque<InEvent>> scripts;
  std::deque<Pending> pending;
  std::deque<Completed> completed;
  std::vector<ControlFault> control_faults;
  struct Failure {
    Request request;
    int error_number;
    unsigned count;
  };
  std::vector<Failure> failures;
  // One bit per claimed interface: with interfaces 0 and 2 claimed the value is 5.
  uint32_t claimed = 0;
  std::map<uint8_t, uint8_t> alts;
  // The current owner of each interface: a driver name, "usbfs" while claimed through the device
  // file, or empty when free. A missing entry and an empty one mean the same.
  std::map<uint8_t, std::string> bound_driver;
  // The driver that a CONNECT request binds again. It survives a detach or a claim, which only
  // alter bound_driver.
  std::map<uint8_t, std::string> known_driver;
  bool unplugged = false;
  std::vector<ControlRecord> control_log;
  std::vector<UrbRecord> urb_log;
  std::vector<std::string> interface_log;
  size_t discards = 0;
  // Mirrors whether the wake eventfd currently holds a count, so that it is written or read only
  // when readiness flips.
  bool wake_signalled = false;
  // Goes up with each changed_locked call, which lets wait_until tell a real change from a
  // spurious wakeup.
  uint64_t generation = 0;
  mutable std::condition_variable changed;
};

UsbDevice::UsbDevice(std::vector<uint8_t> device_descriptor, std::vector<std::vector<uint8_t>> configurations,
                     uint8_t active_configuration_value, Speed speed)
    : device_descriptor_(std::move(device_descriptor)),
      configurations_(std::move(configurations)),
      active_configuration_value_(active_configuration_value),
      speed_(speed),
      state_(std::make_unique<State>()) {
  for (const auto& config : configurations_) {
    // Byte 5 of a configuration descriptor is bConfigurationValue. If no configuration matches,
    // the layout stays empty, so claims and non-control URBs fail with -ENOENT.
    if (config.size() >= 9 && config[5] == active_configuration_value_) {
      state_->layout = parse_layout(config);
      break;
    }
  }
  // Interfaces start in alternate setting 0. The keys of this map also define which interfaces
  // exist; an interface with several alternates still gets one entry.
  for (const auto& alt : state_->layout) state_->alts[alt.interface] = 0;
}

UsbDevice::~UsbDevice() {
  if (fd_ >= 0) {
    // Unregister before closing: once closed, the descriptor number can be reused at once by
    // another open, and a lookup could then find this device for an unrelated file.
    detail::unregister_device(fd_);
    ::close(fd_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Builds the content that a read of the device file returns: the device descriptor followed by all
// configurations. The object must already be owned by a shared_ptr, because weak_from_this
// otherwise yields an empty pointer.
bool UsbDevice::open_device_file() {
  int fd = memfd_create("usb-standin", MFD_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> file = device_descriptor_;
  for (const auto& config : configurations_) file.insert(file.end(), config.begin(), config.end());
  size_t written = 0;
  // A write may store fewer bytes than asked, so the loop continues from where the last one
  // stopped.
  while (written < file.size()) {
    ssize_t n = ::write(fd, file.data() + written, file.size() - written);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Writing left the file offset at the end; without the rewind the first read would return
  // nothing.
  if (wake < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    if (wake >= 0) ::close(wake);
    ::close(fd);
    return false;
  }
  // The members are set only after the steps above have succeeded, so the failure paths close
  // their local descriptors themselves. From here on the destructor closes them, also when
  // registration returns false.
  fd_ = fd;
  wake_fd_ = wake;
  return detail::register_device(fd_, weak_from_this());
}

// ---- device side ----

void UsbDevice::queue_in(uint8_t endpoint, InEvent event) {
  std::vector<InEvent> events;
  events.push_back(std::move(event));
  queue_in(endpoint, std::move(events));
}

// Appends the whole batch under one lock, so no URB is served between two of its events. Servicing
// comes before changed_locked so that waiters and the wake descriptor see the URBs completed by
// the new events.
void UsbDevice::queue_in(uint8_t endpoint, std::vector<InEvent> events) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& script = state_->scripts[endpoint];
  for (auto& e : events) script.push_back(std::move(e));
  service_locked();
  changed_locked();
}

// Drops events not yet consumed. URBs already pending stay pending, including one held by an
// earlier Nak.
void UsbDevice::clear_in(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->scripts.erase(endpoint);
  changed_locked();
}

void UsbDevice::control_fault(ControlFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->control_faults.push_back(fault);
}

// Queues an injected error given as a positive errno: EBUSY with a count of 2 makes the next two
// matching requests return -EBUSY.
void UsbDevice::fail_next(Request request, int error_number, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->failures.push_back({request, error_number, count});
}

void UsbDevice::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  unplug_locked();
  changed_locked();
}

void UsbDevice::set_kernel_driver(uint8_t interface, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->known_driver[interface] = name;
  // While the interface is claimed, "usbfs" remains its owner and the new name is only remembered
  // for a later CONNECT. The range test comes first because shifting by 32 or more is undefined.
  if (interface >= kMaxInterfaces || !(state_->claimed & (1u << interface))) {
    state_->bound_driver[interface] = name;
  }
  changed_locked();
}

// ---- observation ----

bool UsbDevice::unplugged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->unplugged;
}

std::vector<ControlRecord> UsbDevice::control_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->control_log;
}

std::vector<UrbRecord> UsbDevice::urb_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->urb_log;
}

std::vector<std::string> UsbDevice::interface_log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->interface_log;
}

// Empties the three logs only; the discard counter keeps its value.
void UsbDevice::clear_logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->control_log = {};
  state_->urb_log = {};
  state_->interface_log = {};
}

uint32_t UsbDevice::claimed_mask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->claimed;
}

int UsbDevice::alt_setting(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alt_setting_locked(interface);
}

// Returns -1 for an interface the active configuration does not have, since 0 is a valid alternate
// setting.
int UsbDevice::alt_setting_locked(uint8_t interface) const {
  auto it = state_->alts.find(interface);
  return it == state_->alts.end() ? -1 : it->second;
}

std::string UsbDevice::kernel_driver(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_->bound_driver.find(interface);
  return it == state_->bound_driver.end() ? std::string() : it->second;
}

size_t UsbDevice::pending_urbs(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(state_->pending.begin(), state_->pending.end(),
                                           [&](const Pending& p) { return p.endpoint == endpoint; }));
}

size_t UsbDevice::reapable_urbs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->completed.size();
}

size_t UsbDevice::queued_events(uint8_t endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = state_->scripts.find(endpoint);
  return it == state_->scripts.end() ? 0 : it->second.size();
}

size_t UsbDevice::discards() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->discards;
}

// Waits for a condition built from the public accessors. Those lock mutex_ themselves, so cond
// must run with the lock released or it would deadlock.
bool UsbDevice::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The generation is read before cond runs. A change made while cond is evaluated unlocked
    // makes the numbers differ, so the inner loop is skipped and cond is tried again instead of
    // the change being missed.
    uint64_t seen = state_->generation;
    lock.unlock();
    if (cond()) return true;
    lock.lock();
    while (state_->generation == seen) {
      // On timeout cond gets one last evaluation, so a condition that is true at the deadline
      // still counts. If the generation moved just as the wait timed out, the outer loop evaluates
      // it again instead.
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          state_->generation == seen) {
        lock.unlock();
        return cond();
      }
    }
  }
}

// ---- layout ----

std::vector<UsbDevice::Endpoint> UsbDevice::endpoints_of(uint8_t interface, uint8_t alt) const {
  for (const auto& a : state_->layout) {
    if (a.interface == interface && a.alt == alt) return a.endpoints;
  }
  return {};
}

// Finds an endpoint only in the alternate setting selected now; the same address may exist in
// others with different attributes. It reads alts, so the mutex must be held. Returns nullptr when
// the endpoint is not active.
const UsbDevice::Endpoint* UsbDevice::find_active_endpoint(uint8_t address) const {
  for (const auto& a : state_->layout) {
    auto cur = state_->alts.find(a.interface);
    if (cur == state_->alts.end() || cur->second != a.alt) continue;
    for (const auto& ep : a.endpoints) {
      if (ep.address == address) return &ep;
    }
  }
  return nullptr;
}

int UsbDevice::interface_of_endpoint(uint8_t address) const {
  for (const auto& a : state_->layout) {
    auto cur = state_->alts.find(a.interface);
    if (cur == state_->alts.end() || cur->second != a.alt) continue;
    for (const auto& ep : a.endpoints) {
      if (ep.address == address) return a.interface;
    }
  }
  return -1;
}

// ---- hooks ----

ControlReply UsbDevice::handle_class_control(const SetupPacket&, std::span<const uint8_t>) {
  return ControlReply::stalled();
}

// While an override returns false, URBs on that endpoint stay pending and its events are not
// consumed. It is asked again on each service pass.
bool UsbDevice::endpoint_active(uint8_t) const {
  return true;
}

// ---- request handling ----

void UsbDevice::changed_locked() {
  // An unplugged device stays readable for good, so a poller wakes up and learns of the disconnect
  // by reaping.
  bool readable = !state_->completed.empty() || state_->unplugged;
  // Only transitions touch the eventfd. Three completions in a row cause one write, and reaping
  // the last of them causes one read that sets the counter back to zero.
  if (readable != state_->wake_signalled) {
    uint64_t value = 1;
    if (readable) {
      (void)!::write(wake_fd_, &value, sizeof(value));
    } else {
      (void)!::read(wake_fd_, &value, sizeof(value));
    }
    state_->wake_signalled = readable;
  }
  ++state_->generation;
  state_->changed.notify_all();
}

// Uses up one count of the first live failure for this request kind and returns it as a negative
// errno, or 0 when none applies. Entries that reach zero stay in the list and are skipped.
int UsbDevice::take_failure_locked(Request request) {
  for (auto& f : state_->failures) {
    if (f.request == request && f.count > 0) {
      --f.count;
      return -f.error_number;
    }
  }
  return 0;
}

// Shared by the synchronous control ioctl and control URBs. Returns 0 or a negative errno, and
// fills in only for a successful device-to-host request.
int UsbDevice::handle_control_locked(const SetupPacket& setup, std::span<const uint8_t> out,
                                     std::vector<uint8_t>* in) {
  const bool device_to_host = (setup.bmRequestType & 0x80) != 0;
  std::optional<size_t> cut;
  int status = 0;
  for (auto& f : state_->control_faults) {
    // An unset filter field matches any value. Only the first live match is used, so faults apply
    // in the order they were added, one per request.
    if (f.count == 0 || (f.bRequest && *f.bRequest != setup.bRequest) ||
        (f.wValue && *f.wValue != setup.wValue) || (f.wIndex && *f.wIndex != setup.wIndex)) {
      continue;
    }
    --f.count;
    if (f.action == ControlFault::Action::Stall) status = -EPIPE;
    if (f.action == ControlFault::Action::Error) status = -EPROTO;
    if (f.action == ControlFault::Action::Short) cut = f.short_length;
    break;
  }

  ControlReply reply;
  // An injected stall or error skips the reply entirely, so the class hook does not see that
  // request. A Short fault still produces the reply and trims it below.
  if (status == 0) {
    // Bits 5 and 6 of bmRequestType hold the request type: 0x80 gives 0, a standard request, while
    // 0x21 gives 1, a class request.
    if (((setup.bmRequestType >> 5) & 3) == 0) {
      // For GET_DESCRIPTOR, wValue holds the descriptor type in the high byte and the index in the
      // low one: 0x0200 asks for configuration 0. Types other than device and configuration stall
      // here.
      const uint8_t kind = static_cast<uint8_t>(setup.wValue >> 8);
      const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
      switch (setup.bRequest) {
        case 0x00:  // GET_STATUS
          reply = ControlReply::with({0, 0});
          break;
        case 0x06:  // GET_DESCRIPTOR
          if (kind == 1) {
            reply = ControlReply::with(device_descriptor_);
          } else if (kind == 2 && index < configurations_.size()) {
            reply = ControlReply::with(configurations_[index]);
          } else {
            reply = ControlReply::stalled();
          }
          break;
        case 0x08:  // GET_CONFIGURATION
          reply = ControlReply::with({active_configuration_value_});
          break;
        default:
          reply = ControlReply::stalled();
      }
    } else {
      reply = handle_class_control(setup, out);
    }
    if (reply.stall) status = -EPIPE;
  }

  ControlRecord record{setup, {}, status};
  if (status == 0 && device_to_host) {
    // The reply never exceeds what the host asked for. An 18-byte descriptor with wLength 64
    // returns 18 bytes, with wLength 8 returns 8, and a Short fault of 4 lowers either to 4.
    size_t n = std::min<size_t>(reply.data.size(), setup.wLength);
    if (cut) n = std::min(n, *cut);
    reply.data.resize(n);
    record.data = reply.data;
    *in = std::move(reply.data);
  } else if (!device_to_host) {
    record.data.assign(out.begin(), out.end());
  }
  // Failed requests are logged too, with their status. For host-to-device requests the record
  // keeps the data sent even when the request stalled.
  state_->control_log.push_back(std::move(record));
  return status;
}

// Moves a URB to the completed list without touching the caller's memory. The length recorded is
// the size of data, so callers that send data out correct it on completed.back() afterwards.
void UsbDevice::complete_locked(Pending&& p, int status, std::vector<uint8_t> data,
                                std::vector<std::vector<uint8_t>> packet_data,
                                std::vector<int> packet_status) {
  Completed c;
  c.user = p.user;
  c.type = p.type;
  c.buffer = p.buffer;
  c.status = status;
  c.actual_length = static_cast<int>(data.size());
  c.data = std::move(data);
  c.packet_lengths = std::move(p.packet_lengths);
  c.packet_data = std::move(packet_data);
  c.packet_status = std::move(packet_status);
  state_->completed.push_back(std::move(c));
}

// Finishes every pending URB that matches, in submission order and with no data. The caller has to
// follow up with changed_locked.
void UsbDevice::kill_urbs_locked(const std::function<bool(const Pending&)>& which, int status) {
  for (auto it = state_->pending.begin(); it != state_->pending.end();) {
    if (!which(*it)) {
      ++it;
      continue;
    }
    Pending p = std::move(*it);
    it = state_->pending.erase(it);
    size_t packets = p.packet_lengths.size();
    // Isochronous URBs need one empty data block and one status per packet, because reaping
    // indexes both by packet. For other types the count is zero and the vectors are empty.
    complete_locked(std::move(p), status, {}, std::vector<std::vector<uint8_t>>(packets),
                    std::vector<int>(packets, status));
  }
}

void UsbDevice::unplug_locked() {
  // A second unplug has no effect. URBs that were already completed keep their results and can
  // still be reaped.
  if (state_->unplugged) return;
  state_->unplugged = true;
  kill_urbs_locked([](const Pending&) { return true; }, -ESHUTDOWN);
}

// Serves one pending URB from its endpoint's script. Returns false when it has to wait.
bool UsbDevice::serve_locked(Pending& p, bool* out_unplug) {
  auto& script = state_->scripts[p.endpoint];
  if (script.empty()) return false;
  InEvent& head = script.front();
  // A Nak is used up by the URB it meets and holds that URB; it does not delay the endpoint for a
  // set time.
  if (head.kind == InEvent::Kind::Nak) {
    script.pop_front();
    p.held = true;
    return false;
  }
  // The unplug is only reported here, since carrying it out would erase from the pending list that
  // service_locked is iterating. It takes effect once a URB on this endpoint reaches the event,
  // not when it is queued.
  if (head.kind == InEvent::Kind::Unplug) {
    script.pop_front();
    *out_unplug = true;
    return false;
  }
  if (p.type != USBDEVFS_URB_TYPE_ISO) {
    InEvent e = std::move(head);
    script.pop_front();
    int status = e.status;
    // One event completes one URB. A 64-byte payload for a 32-byte buffer delivers the first 32
    // bytes with -EOVERFLOW and the rest is lost; a smaller payload is a normal short transfer.
    if (e.kind == InEvent::Kind::Payload && e.bytes.size() > static_cast<size_t>(p.buffer_length)) {
      e.bytes.resize(static_cast<size_t>(p.buffer_length));
      status = -EOVERFLOW;
    }
    complete_locked(std::move(p), status, std::move(e.bytes), {}, {});
    return true;
  }
  size_t packets = p.packet_lengths.size();
  std::vector<std::vector<uint8_t>> data(packets);
  std::vector<int> status(packets, 0);
  // An isochronous URB takes one event per packet and completes even if the script runs dry: with
  // 8 packets and 3 payloads, the last 5 packets have length 0 and status 0.
  for (size_t i = 0; i < packets && !script.empty(); ++i) {
    InEvent& e = script.front();
    // A Nak or Unplug in the middle stays at the head of the script and acts on the next URB
    // instead.
    if (e.kind == InEvent::Kind::Nak || e.kind == InEvent::Kind::Unplug) break;
    if (e.kind == InEvent::Kind::Payload) {
      data[i] = std::move(e.bytes);
      if (data[i].size() > p.packet_lengths[i]) {
        data[i].resize(p.packet_lengths[i]);
        status[i] = -EOVERFLOW;
      }
    } else {
      status[i] = e.status;
    }
    script.pop_front();
  }
  // Errors are reported by packet, so the URB as a whole completes with status 0.
  complete_locked(std::move(p), 0, {}, std::move(data), std::move(status));
  return true;
}

// Walks the pending URBs in submission order and completes as many as the scripts allow. Keeping
// the set of waiting endpoints preserves order within an endpoint while others go on
// independently.
void UsbDevice::service_locked() {
  std::set<uint8_t> waiting;  // endpoints whose oldest URB has to wait: later ones wait too
  bool unplug = false;
  for (auto it = state_->pending.begin(); it != state_->pending.end() && !unplug;) {
    Pending& p = *it;
    if (waiting.count(p.endpoint) || p.held || !endpoint_active(p.endpoint) || !serve_locked(p, &unplug)) {
      waiting.insert(p.endpoint);
      ++it;
      continue;
    }
    // complete_locked has moved the contents out by now, so only the emptied entry is removed.
    it = state_->pending.erase(it);
  }
  // Runs after the loop because it erases all remaining pending URBs, which would invalidate the
  // iterator above.
  if (unplug) unplug_locked();
}

// Validates a URB and then completes or queues it. A negative return means the URB was not
// accepted and there is nothing to reap; errors in the transfer itself, such as a control stall,
// arrive as the URB status.
int UsbDevice::submit_locked(void* user) {
  auto* urb = static_cast<usbdevfs_urb*>(user);
  if (int f = take_failure_locked(Request::Submit)) return f;
  if (state_->unplugged) return -ENODEV;
  if (urb->buffer_length < 0 || (urb->buffer_length > 0 && urb->buffer == nullptr)) return -EINVAL;

  Pending p;
  p.user = user;
  p.type = urb->type;
  p.endpoint = urb->endpoint;
  p.buffer = static_cast<unsigned char*>(urb->buffer);
  p.buffer_length = urb->buffer_length;
  UrbRecord record{urb->type, urb->endpoint, urb->buffer_length, {}};

  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    // Control URBs must use endpoint 0 in either direction, and their buffer starts with the
    // 8-byte setup packet. The minimum length also guarantees a non-null buffer, given the check
    // above.
    if ((urb->endpoint & 0x7F) != 0 || urb->buffer_length < 8) return -EINVAL;
    const uint8_t* b = p.buffer;
    SetupPacket setup{b[0], b[1], le16(b + 2), le16(b + 4), le16(b + 6)};
    // The data stage follows the setup packet in the same buffer: a 10-byte buffer allows wLength
    // up to 2.
    if (setup.wLength > urb->buffer_length - 8) return -EINVAL;
    state_->urb_log.push_back(record);
    std::vector<uint8_t> in;
    std::span<const uint8_t> out;
    if ((setup.bmRequestType & 0x80) == 0) out = std::span<const uint8_t>(b + 8, setup.wLength);
    int status = handle_control_locked(setup, out, &in);
    complete_locked(std::move(p), status, std::move(in), {}, {});
    // No data comes back for a host-to-device request, so the length would read 0. It must be
    // corrected before service_locked runs, which may append other completions and change what
    // back() refers to.
    if ((setup.bmRequestType & 0x80) == 0 && status == 0) {
      state_->completed.back().actual_length = setup.wLength;
    }
    service_locked();  // a class request may have started a stream
    return 0;
  }

  const Endpoint* ep = find_active_endpoint(urb->endpoint);
  if (ep == nullptr) return -ENOENT;
  const int transfer_type = ep->attributes & 3;
  // The low two bits of bmAttributes give the transfer type. The URB type must match exactly, and
  // an unknown type maps to -1, which no endpoint has.
  const int wanted = urb->type == USBDEVFS_URB_TYPE_ISO         ? 1
                     : urb->type == USBDEVFS_URB_TYPE_BULK      ? 2
                     : urb->type == USBDEVFS_URB_TYPE_INTERRUPT ? 3
                                                                : -1;
  if (wanted != transfer_type) return -EINVAL;
  if (urb->type == USBDEVFS_URB_TYPE_ISO) {
    if (urb->number_of_packets < 1 || urb->number_of_packets > static_cast<int>(kMaxIsoPackets)) {
      return -EINVAL;
    }
    unsigned total = 0;
    for (int i = 0; i < urb->number_of_packets; ++i) {
      unsigned length = urb->iso_frame_desc[i].length;
      if (length > kMaxIsoPacketLength) return -EINVAL;
      // The limits above keep the sum at or below 128 * 98304 = 12582912, so it cannot wrap.
      total += length;
      p.packet_lengths.push_back(length);
    }
    if (total > static_cast<unsigned>(urb->buffer_length)) return -EINVAL;
    record.packet_lengths = p.packet_lengths;
  }

  // usbfs claims an interface on first use when nobody did.
  int interface = interface_of_endpoint(urb->endpoint);
  if (interface >= 0 && interface < kMaxInterfaces && !(state_->claimed & (1u << interface))) {
    const std::string& driver = state_->bound_driver[static_cast<uint8_t>(interface)];
    // An interface bound to a kernel driver must be detached before its endpoints can be used.
    if (!driver.empty()) return -EBUSY;
    state_->claimed |= 1u << interface;
    state_->bound_driver[static_cast<uint8_t>(interface)] = "usbfs";
    state_->interface_log.push_back("implicit-claim " + std::to_string(interface));
  }

  // Reached only after all checks, so the log holds accepted URBs only.
  state_->urb_log.push_back(record);
  if (!is_in(urb->endpoint)) {
    complete_locked(std::move(p), 0, {}, {}, {});
    state_->completed.back().actual_length = urb->buffer_length;
    return 0;
  }
  state_->pending.push_back(std::move(p));
  // Events queued before the URB arrived can complete it right here, before the submit call
  // returns.
  service_locked();
  return 0;
}

// Only pending URBs can be discarded. One that has already completed gives -EINVAL and still has
// to be reaped, with its original result.
int UsbDevice::discard_locked(void* user) {
  for (auto it = state_->pending.begin(); it != state_->pending.end(); ++it) {
    if (it->user != user) continue;
    // An injected failure is spent only when the URB is found, and leaves it pending.
    if (int f = take_failure_locked(Request::Discard)) return f;
    Pending p = std::move(*it);
    state_->pending.erase(it);
    size_t packets = p.packet_lengths.size();
    // A discard does not end the caller's ownership duty: the URB moves to the completed list with
    // -ECONNRESET and must still be reaped.
    complete_locked(std::move(p), -ECONNRESET, {}, std::vector<std::vector<uint8_t>>(packets),
                    std::vector<int>(packets, -EXDEV));
    ++state_->discards;
    // The discarded URB may have been the one blocking its endpoint, for example after a Nak, so
    // later ones get their turn.
    service_locked();
    return 0;
  }
  return state_->unplugged ? -ENODEV : -EINVAL;
}

int UsbDevice::reap_locked(void** out_urb) {
  // Completed URBs are handed out before the disconnect is reported; -ENODEV appears only once the
  // list is drained.
  if (state_->completed.empty()) return state_->unplugged ? -ENODEV : -EAGAIN;
  Completed c = std::move(state_->completed.front());
  state_->completed.pop_front();
  auto* urb = static_cast<usbdevfs_urb*>(c.user);
  urb->status = c.status;
  if (c.type == USBDEVFS_URB_TYPE_ISO) {
    size_t offset = 0;
    int total = 0;
    int errors = 0;
    for (size_t i = 0; i < c.packet_lengths.size(); ++i) {
      const auto& data = c.packet_data[i];
      // Packet data goes to the offset given by the requested lengths, not the received ones. With
      // two packets of 192 bytes, the second lands at 192 even if the first delivered only 100,
      // leaving a gap.
      if (!data.empty()) std::memcpy(c.buffer + offset, data.data(), data.size());
      urb->iso_frame_desc[i].actual_length = static_cast<unsigned>(data.size());
      urb->iso_frame_desc[i].status = static_cast<unsigned>(c.packet_status[i]);
      if (c.packet_status[i] != 0) ++errors;
      total += static_cast<int>(data.size());
      offset += c.packet_lengths[i];
    }
    urb->actual_length = total;
    urb->error_count = errors;
  } else {
    // Control data goes after the 8-byte setup packet, which stays intact; actual_length does not
    // count those 8 bytes.
    unsigned char* target = c.type == USBDEVFS_URB_TYPE_CONTROL ? c.buffer + 8 : c.buffer;
    if (!c.data.empty()) std::memcpy(target, c.data.data(), c.data.size());
    urb->actual_length = c.actual_length;
    urb->error_count = 0;
  }
  *out_urb = c.user;
  return 0;
}

int UsbDevice::dispatch_ioctl(unsigned long request, void* arg) {
  // A unique_lock is needed because the blocking reap releases the mutex while it waits.
  std::unique_lock<std::mutex> lock(mutex_);
  int result = 0;
  // After an unplug only reaping and discarding still answer, so that callers can collect their
  // outstanding URBs.
  if (state_->unplugged && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
      request != USBDEVFS_DISCARDURB) {
    return -ENODEV;
  }
  switch (request) {
    case USBDEVFS_CONNECTINFO: {
      auto* ci = static_cast<usbdevfs_connectinfo*>(arg);
      ci->devnum = 1;
      ci->slow = speed_ == Speed::Low;
      break;
    }
    case USBDEVFS_GET_SPEED:
      result = static_cast<int>(speed_);
      break;
    case USBDEVFS_GET_CAPABILITIES:
      *static_cast<uint32_t*>(arg) = kCapabilities;
      break;
    case USBDEVFS_CONTROL: {
      auto* ctrl = static_cast<usbdevfs_ctrltransfer*>(arg);
      SetupPacket setup{ctrl->bRequestType, ctrl->bRequest, ctrl->wValue, ctrl->wIndex, ctrl->wLength};
      auto* data = static_cast<uint8_t*>(ctrl->data);
      if (setup.wLength > 0 && data == nullptr) return -EINVAL;
      std::vector<uint8_t> in;
      std::span<const uint8_t> out;
      const bool device_to_host = (setup.bmRequestType & 0x80) != 0;
      if (!device_to_host) out = std::span<const uint8_t>(data, setup.wLength);
      result = handle_control_locked(setup, out, &in);
      if (result == 0) {
        if (!in.empty()) std::memcpy(data, in.data(), in.size());
        // On success the ioctl returns the number of data bytes moved, not 0.
        result = device_to_host ? static_cast<int>(in.size()) : setup.wLength;
      }
      // A class request may have changed what endpoint_active returns, so URBs that were waiting
      // are tried again.
      service_locked();
      break;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      unsigned n = *static_cast<unsigned*>(arg);
      if (n >= kMaxInterfaces) return -EINVAL;
      if (int f = take_failure_locked(Request::Claim)) return f;
      if (state_->alts.find(static_cast<uint8_t>(n)) == state_->alts.end()) return -ENOENT;
      // Claiming an interface that is already claimed succeeds and adds no log entry.
      if (state_->claimed & (1u << n)) break;
      const std::string& driver = state_->bound_driver[static_cast<uint8_t>(n)];
      if (!driver.empty()) return -EBUSY;
      state_->claimed |= 1u << n;
      state_->bound_driver[static_cast<uint8_t>(n)] = "usbfs";
      state_->interface_log.push_back("claim " + std::to_string(n));
      break;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      unsigned n = *static_cast<unsigned*>(arg);
      if (n >= kMaxInterfaces) return -EINVAL;
      if (int f = take_failure_locked(Request::Release)) return f;
      if (!(state_->claimed & (1u << n))) return -EINVAL;
      release_locked(static_cast<uint8_t>(n));
      break;
    }
    case USBDEVFS_SETINTERFACE: {
      auto* si = static_cast<usbdevfs_setinterface*>(arg);
      if (int f = take_failure_locked(Request::SetInterface)) return f;
      if (si->interface >= kMaxInterfaces || si->altsetting > 255) return -EINVAL;
      const auto interface = static_cast<uint8_t>(si->interface);
      const auto alt = static_cast<uint8_t>(si->altsetting);
      if (std::none_of(state_->layout.begin(), state_->layout.end(),
                       [&](const AltSetting& a) { return a.interface == interface && a.alt == alt; })) {
        return -EINVAL;
      }
      if (!(state_->claimed & (1u << interface))) {
        if (!state_->bound_driver[interface].empty()) return -EBUSY;
        state_->claimed |= 1u << interface;
        state_->bound_driver[interface] = "usbfs";
        state_->interface_log.push_back("implicit-claim " + std::to_string(interface));
      }
      // The URBs must be ended before the new setting is stored, because their endpoints are
      // looked up in the setting that is current at that moment.
      kill_interface_urbs_locked(interface, -ESHUTDOWN);
      state_->alts[interface] = alt;
      state_->interface_log.push_back("alt " + std::to_string(interface) + " " + std::to_string(alt));
      service_locked();
      break;
    }
    case USBDEVFS_GETDRIVER: {
      auto* gd = static_cast<usbdevfs_getdriver*>(arg);
      auto it = state_->bound_driver.find(static_cast<uint8_t>(gd->interface));
      // The lookup uses the number cut to 8 bits, so the range test keeps 256 from being taken for
      // interface 0.
      if (gd->interface >= 256 || it == state_->bound_driver.end() || it->second.empty()) {
        return -ENODATA;
      }
      std::snprintf(gd->driver, sizeof(gd->driver), "%s", it->second.c_str());
      break;
    }
    case USBDEVFS_IOCTL: {
      auto* cmd = static_cast<usbdevfs_ioctl*>(arg);
      if (cmd->ifno < 0 || cmd->ifno >= 256 ||
          state_->alts.find(static_cast<uint8_t>(cmd->ifno)) == state_->alts.end()) {
        return -EINVAL;
      }
      const auto n = static_cast<uint8_t>(cmd->ifno);
      std::string& bound = state_->bound_driver[n];
      if (static_cast<unsigned long>(cmd->ioctl_code) == USBDEVFS_DISCONNECT) {
        if (int f = take_failure_locked(Request::Detach)) return f;
        if (bound.empty()) return -ENODATA;
        // Disconnecting an interface held by usbfs acts as a release: its URBs are ended and its
        // claim bit is cleared.
        if (bound == "usbfs") {
          release_locked(n);
        } else {
          bound.clear();
          state_->interface_log.push_back("detach " + std::to_string(n));
        }
      } else if (static_cast<unsigned long>(cmd->ioctl_code) == USBDEVFS_CONNECT) {
        if (int f = take_failure_locked(Request::Attach)) return f;
        if (!bound.empty()) return -EBUSY;
        const std::string& known = state_->known_driver[n];
        if (known.empty()) break;  // no driver wants it: 0
        bound = known;
        state_->interface_log.push_back("attach " + std::to_string(n));
        // CONNECT returns 1 when a driver was bound and 0 when none is known for the interface.
        result = 1;
      } else {
        return -ENOTTY;
      }
      break;
    }
    case USBDEVFS_SUBMITURB:
      result = submit_locked(arg);
      break;
    case USBDEVFS_DISCARDURB:
      result = discard_locked(arg);
      break;
    case USBDEVFS_REAPURBNDELAY:
      result = reap_locked(static_cast<void**>(arg));
      break;
    case USBDEVFS_REAPURB:
      // The wait releases the mutex, so other threads can submit, queue events or unplug
      // meanwhile. It has no timeout and ends on a completion or an unplug.
      state_->changed.wait(lock, [&] { return !state_->completed.empty() || state_->unplugged; });
      result = reap_locked(static_cast<void**>(arg));
      break;
    default:
      return -ENOTTY;
  }
  // Runs after every request that reaches the end of the switch, so a reap that empties the list
  // also clears the wake descriptor.
  changed_locked();
  return result;
}

void UsbDevice::kill_interface_urbs_locked(uint8_t interface, int status) {
  std::vector<Endpoint> eps = endpoints_of(interface, state_->alts[interface]);
  kill_urbs_locked(
      [&](const Pending& p) {
        return std::any_of(eps.begin(), eps.end(),
                           [&](const Endpoint& e) { return e.address == p.endpoint; });
      },
      status);
}

// Ends the interface's URBs with -ENOENT and frees it. The earlier kernel driver is not bound
// again; that takes a CONNECT request.
void UsbDevice::release_locked(uint8_t interface) {
  kill_interface_urbs_locked(interface, -ENOENT);
  state_->claimed &= ~(1u << interface);
  state_->bound_driver[interface].clear();
  state_->interface_log.push_back("release " + std::to_string(interface));
}

short UsbDevice::poll_events(short requested) {
  std::lock_guard<std::mutex> lock(mutex_);
  short revents = 0;
  // usbfs signals a reapable URB as writable, not readable, and only if the caller asked for it.
  // POLLERR and POLLHUP are reported whether requested or not, as poll defines.
  if (!state_->completed.empty()) revents |= static_cast<short>(requested & (POLLOUT | POLLWRNORM));
  if (state_->unplugged) revents |= POLLERR | POLLHUP;
  return revents;
}

}  // namespace usb_standin
