// The host libraries every stand-in sits on: OpenSSL's generator, libusb without device discovery
// (as the camera library uses it) and the dynamic loader the context-hub runtime loads nanoapps with.
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>
#include <openssl/rand.h>

#include "scenario.h"

SIM_SCENARIO(host_libraries, "host-libraries", "the host libraries under the stand-ins start") {
  unsigned char buf[32] = {};
  report.check(RAND_bytes(buf, sizeof buf) == 1, "OpenSSL random generator gives 32 bytes");

  libusb_context* ctx = nullptr;
  bool usb = libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY) == LIBUSB_SUCCESS &&
             libusb_init(&ctx) == LIBUSB_SUCCESS;
  report.check(usb, "libusb context without device discovery");
  if (ctx) libusb_exit(ctx);

  void* self = dlopen(nullptr, RTLD_NOW | RTLD_LOCAL);
  report.check(self != nullptr, "dynamic loader answers dlopen");
  if (self) dlclose(self);
}
