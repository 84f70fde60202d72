// Drives a simulated camera's device file with an arbitrary sequence of usbfs requests and camera
// scripts. Invariant: the device never writes outside the memory a request gave it (every buffer
// is allocated at its declared size, so ASan sees any overrun), and never crashes or hangs.
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "usb_standin/uvc_camera.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !empty()) out.push_back(u8());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A URB and its buffer, owned until the device gives the URB back.
struct OwnedUrb {
  usbdevfs_urb* urb = nullptr;
  std::vector<uint8_t>* buffer = nullptr;
};

void release(OwnedUrb& u) {
  delete u.buffer;
  std::free(u.urb);
}

OwnedUrb make_urb(uint8_t type, uint8_t endpoint, size_t length, const std::vector<unsigned>& packets) {
  OwnedUrb u;
  u.buffer = new std::vector<uint8_t>(length);
  u.urb = static_cast<usbdevfs_urb*>(
      std::calloc(1, sizeof(usbdevfs_urb) + packets.size() * sizeof(usbdevfs_iso_packet_desc)));
  u.urb->type = type;
  u.urb->endpoint = endpoint;
  u.urb->buffer = length ? u.buffer->data() : nullptr;
  u.urb->buffer_length = static_cast<int>(length);
  u.urb->number_of_packets = static_cast<int>(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) u.urb->iso_frame_desc[i].length = packets[i];
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  usb_standin::CameraDefinition def;
  static const char* const kPresets[] = {"bulk-uvc10", "iso-uvc11", "ss-uvc15", "two-streams"};
  usb_standin::preset_camera(kPresets[in.u8() % 4], &def);
  auto camera = usb_standin::UvcCamera::create(def);
  if (!camera) return 0;
  std::vector<OwnedUrb> submitted;
  static const uint8_t kEndpoints[] = {0x00, 0x81, 0x82, 0x83, 0x01};
  // A URB the camera takes stays until it is reaped; one it refuses goes at once.
  auto submit = [&](OwnedUrb u) {
    if (camera->dispatch_ioctl(USBDEVFS_SUBMITURB, u.urb) == 0) {
      submitted.push_back(u);
    } else {
      release(u);
    }
  };

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.u8() % 10) {
      case 0: {  // a control request, synchronous
        usbdevfs_ctrltransfer ctrl{};
        ctrl.bRequestType = in.u8();
        ctrl.bRequest = in.u8();
        ctrl.wValue = in.u16();
        ctrl.wIndex = in.u16();
        ctrl.wLength = static_cast<uint16_t>(in.u8() % 64);
        std::vector<uint8_t> buffer = in.bytes(ctrl.wLength);
        buffer.resize(ctrl.wLength);
        ctrl.data = ctrl.wLength ? buffer.data() : nullptr;
        camera->dispatch_ioctl(USBDEVFS_CONTROL, &ctrl);
        break;
      }
      case 1: {  // a control URB
        const size_t length = 8 + in.u8() % 48;
        OwnedUrb u = make_urb(USBDEVFS_URB_TYPE_CONTROL, 0, length, {});
        std::vector<uint8_t> setup = in.bytes(8);
        std::copy(setup.begin(), setup.end(), u.buffer->begin());
        submit(u);
        break;
      }
      case 2:
      case 3: {  // a bulk, interrupt or iso URB
        const uint8_t type = in.u8() % 4;
        const uint8_t endpoint = kEndpoints[in.u8() % 5];
        std::vector<unsigned> packets;
        size_t length = in.u16() % 4096;
        if (type == USBDEVFS_URB_TYPE_ISO) {
          const size_t n = in.u8() % 10;
          size_t total = 0;
          for (size_t i = 0; i < n; ++i) {
            packets.push_back(in.u16() % 2048);
            total += packets.back();
          }
          if (in.u8() % 4 != 0) length = total;
        }
        OwnedUrb u = make_urb(type, endpoint, length, packets);
        submit(u);
        break;
      }
      case 4: {  // script a payload or fault
        const uint8_t endpoint = kEndpoints[in.u8() % 5];
        switch (in.u8() % 5) {
          case 0:
            camera->queue_in(endpoint, usb_standin::InEvent::stall());
            break;
          case 1:
            camera->queue_in(endpoint, usb_standin::InEvent::nak());
            break;
          case 2:
            camera->queue_in(endpoint, usb_standin::InEvent::unplug());
            break;
          default:
            camera->queue_in(endpoint, usb_standin::InEvent::payload(in.bytes(in.u16() % 5000)));
        }
        break;
      }
      case 5: {  // discard one of ours
        if (submitted.empty()) break;
        camera->dispatch_ioctl(USBDEVFS_DISCARDURB, submitted[in.u8() % submitted.size()].urb);
        break;
      }
      case 6: {  // reap: only URBs we submitted come back, each once
        void* reaped = nullptr;
        if (camera->dispatch_ioctl(USBDEVFS_REAPURBNDELAY, &reaped) != 0) break;
        bool found = false;
        for (size_t i = 0; i < submitted.size(); ++i) {
          if (submitted[i].urb != reaped) continue;
          const usbdevfs_urb* urb = submitted[i].urb;
          if (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->actual_length > urb->buffer_length) {
            std::abort();
          }
          release(submitted[i]);
          submitted.erase(submitted.begin() + static_cast<ptrdiff_t>(i));
          found = true;
          break;
        }
        if (!found) std::abort();
        break;
      }
      case 7: {
        usbdevfs_setinterface si{in.u8() % 4u, in.u8() % 6u};
        camera->dispatch_ioctl(USBDEVFS_SETINTERFACE, &si);
        break;
      }
      case 8: {
        unsigned interface = in.u8() % 40;
        camera->dispatch_ioctl(in.u8() & 1 ? USBDEVFS_CLAIMINTERFACE : USBDEVFS_RELEASEINTERFACE, &interface);
        break;
      }
      case 9: {
        usbdevfs_ioctl cmd{in.u8() % 4,
                           static_cast<int>(in.u8() & 1 ? USBDEVFS_DISCONNECT : USBDEVFS_CONNECT), nullptr};
        camera->dispatch_ioctl(USBDEVFS_IOCTL, &cmd);
        break;
      }
    }
  }
  // Whatever is still in the device when the file closes is never written to user memory again.
  camera.reset();
  for (auto& u : submitted) release(u);
  return 0;
}
