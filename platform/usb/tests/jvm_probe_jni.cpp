// Natives of ...uvc.client.testing.StandinProbe: the real libusb, loaded into a JVM, opens a
// stand-in device file (the stand-in itself comes in through LD_PRELOAD).
#include <jni.h>
#include <libusb-1.0/libusb.h>

namespace {

// Wraps fd in a fresh context and runs `use` on the handle; returns libusb's status or use's.
template <typename Use>
jint with_handle(jint fd, Use use) {
  if (libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY) != 0) return LIBUSB_ERROR_OTHER;
  libusb_context* ctx = nullptr;
  int r = libusb_init(&ctx);
  if (r != 0) return r;
  libusb_device_handle* handle = nullptr;
  r = libusb_wrap_sys_device(ctx, fd, &handle);
  if (r == 0) {
    r = use(handle);
    libusb_close(handle);
  }
  libusb_exit(ctx);
  return r;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL
Java_com_quenda_orvik_apps_camera_services_connectivity_plugin_uvc_client_testing_StandinProbe_deviceIds(
    JNIEnv*, jclass, jint fd) {
  return with_handle(fd, [](libusb_device_handle* h) -> int {
    libusb_device_descriptor d{};
    int r = libusb_get_device_descriptor(libusb_get_device(h), &d);
    return r != 0 ? r : (d.idVendor << 16) | d.idProduct;
  });
}

JNIEXPORT jint JNICALL
Java_com_quenda_orvik_apps_camera_services_connectivity_plugin_uvc_client_testing_StandinProbe_claimAndKeep(
    JNIEnv*, jclass, jint fd, jint interface_number) {
  return with_handle(fd, [&](libusb_device_handle* h) -> int {
    int r = libusb_detach_kernel_driver(h, interface_number);
    if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND) return r;
    return libusb_claim_interface(h, interface_number);  // the claim outlives the handle
  });
}

}  // extern "C"
