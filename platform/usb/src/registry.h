// The device files of the live stand-in devices, by descriptor number.
#pragma once

#include <memory>

namespace usb_standin {
class UsbDevice;
namespace detail {

bool register_device(int fd, std::weak_ptr<UsbDevice> device);
void unregister_device(int fd);
// True while any stand-in device exists (a cheap test before the lookup).
bool any_device();
// The device behind fd, or nullptr when fd is not (or no longer) one of its device files.
std::shared_ptr<UsbDevice> find_device(int fd);

}  // namespace detail
}  // namespace usb_standin
