// ioctl() and poll() as this library exports them: requests on a stand-in device file go to its
// device, everything else goes to the C library unchanged. Loaded ahead of the C library (linked
// into the process, or LD_PRELOAD), these definitions are what libusb calls.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "registry.h"
#include "usb_standin/usb_device.h"

namespace usb_standin::detail {

namespace {

struct Entry {
  std::weak_ptr<UsbDevice> device;
  dev_t dev;
  ino_t ino;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, Entry> entries;
  std::atomic<size_t> count{0};
};

Registry& registry() {
  static Registry* r = new Registry();  // used from any thread until the process ends
  return *r;
}

}  // namespace

bool register_device(int fd, std::weak_ptr<UsbDevice> device) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries[fd] = Entry{std::move(device), st.st_dev, st.st_ino};
  r.count = r.entries.size();
  return true;
}

void unregister_device(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.entries.erase(fd);
  r.count = r.entries.size();
}

bool any_device() {
  return registry().count.load() != 0;
}

std::shared_ptr<UsbDevice> find_device(int fd) {
  if (fd < 0 || !any_device()) return nullptr;
  Registry& r = registry();
  std::weak_ptr<UsbDevice> device;
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.entries.find(fd);
    if (it == r.entries.end()) return nullptr;
    entry = it->second;
  }
  // The number may have been closed and reused for another file.
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_dev != entry.dev || st.st_ino != entry.ino) return nullptr;
  return entry.device.lock();
}

}  // namespace usb_standin::detail

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);
using PollFunction = int (*)(struct pollfd*, nfds_t, int);

int real_ioctl(int fd, unsigned long request, void* arg) {
  static IoctlFunction next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
  if (next == nullptr) return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  return next(fd, request, arg);
}

int real_poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  static PollFunction next = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
  if (next == nullptr) {
    struct timespec ts {
      timeout / 1000, (timeout % 1000) * 1000000L
    };
    return static_cast<int>(syscall(SYS_ppoll, fds, nfds, timeout < 0 ? nullptr : &ts, nullptr, 8));
  }
  return next(fds, nfds, timeout);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (auto device = usb_standin::detail::find_device(fd)) {
    int result = device->dispatch_ioctl(request, arg);
    if (result < 0) {
      errno = -result;
      return -1;
    }
    return result;
  }
  return real_ioctl(fd, request, arg);
}

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  if (!usb_standin::detail::any_device() || fds == nullptr) return real_poll(fds, nfds, timeout);
  std::vector<std::shared_ptr<usb_standin::UsbDevice>> devices(nfds);
  bool ours = false;
  for (nfds_t i = 0; i < nfds; ++i) {
    devices[i] = usb_standin::detail::find_device(fds[i].fd);
    ours = ours || devices[i] != nullptr;
  }
  if (!ours) return real_poll(fds, nfds, timeout);

  // A device file is watched through its wake-up eventfd, readable while the device has news.
  std::vector<struct pollfd> watched(fds, fds + nfds);
  for (nfds_t i = 0; i < nfds; ++i) {
    if (devices[i]) watched[i] = {devices[i]->wake_fd(), POLLIN, 0};
  }
  int result = real_poll(watched.data(), nfds, timeout);
  if (result < 0) return result;
  int ready = 0;
  for (nfds_t i = 0; i < nfds; ++i) {
    fds[i].revents = devices[i] ? devices[i]->poll_events(fds[i].events) : watched[i].revents;
    if (fds[i].revents != 0) ++ready;
  }
  return ready;
}
