// Arbitrary configuration descriptors through the device-file stand-in and the real libusb into the
// driver's open. The first byte picks a camera; with its top bit set the rest of the input is the
// whole configuration, otherwise it is a list of (u16 offset, u8 value) edits of the camera's own.
// Whatever the bytes, the open either fails with a status and gives everything back, or the
// model's lists hold together and the camera closes. Each input ends with what it allocated freed,
// libusb's share included, so that the per-input leak check stays on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "frametap/uvc.h"
#include "usb_standin/uvc_camera.h"

namespace {

const char* const kPresets[] = {"bulk-uvc10", "iso-uvc11", "ss-uvc15", "two-streams", "marker-quirk"};

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

void walk_model(const uvc_camera_info* info) {
  for (const uvc_vs_interface* vs = info->stream_interfaces; vs; vs = vs->next) {
    check(vs->info == info, "interface owner");
    for (const uvc_format_desc* f = vs->formats; f; f = f->next) {
      check(f->interface == vs, "format owner");
      for (const uvc_frame_desc* fr = f->frames; fr; fr = fr->next) {
        check(fr->format == f, "frame owner");
        if (fr->bFrameIntervalType) check(fr->intervals[fr->bFrameIntervalType] == 0, "interval terminator");
      }
    }
  }
}

// libusb 1.0.26 loses memory on one kind of configuration: where its parser finds, at the place of
// the next interface the configuration promises, a descriptor that is no interface or an interface
// cut short, with at least an interface descriptor's worth of bytes left, it has already allocated
// that interface's first alternate setting, then lowers bNumInterfaces below it, and
// libusb_free_config_descriptor never frees it. Such a configuration parses to the same result when
// it promises only the interfaces found, so the fuzzer promises no more: the functions below walk
// the bytes as that parser does, to find where it stops.
constexpr uint8_t kDtDevice = 1, kDtConfig = 2, kDtInterface = 4, kDtEndpoint = 5;
constexpr int kConfigSize = 9, kInterfaceSize = 9, kEndpointSize = 7, kMaxEndpoints = 32, kMaxInterfaces = 32;

struct Walk {
  const uint8_t* at;
  int left;
  void skip(int n) {
    at += n;
    left -= n;
  }
};

bool proper(uint8_t type) {
  return type == kDtDevice || type == kDtConfig || type == kDtInterface || type == kDtEndpoint;
}

enum class Extras { proper_next, end, cut, error };

// Steps over class and vendor descriptors up to the next proper one.
Extras skip_extras(Walk& w) {
  while (w.left >= 2) {
    if (w.at[0] < 2) return Extras::error;
    if (w.at[0] > w.left) return Extras::cut;
    if (proper(w.at[1])) return Extras::proper_next;
    w.skip(w.at[0]);
  }
  return Extras::end;
}

// One endpoint and its extras: true when parsed, false when the parser stops the interface's
// endpoints there; nothing for an error (the parser then frees everything).
std::optional<bool> walk_endpoint(Walk& w) {
  if (w.left < 2) return std::nullopt;
  if (w.at[1] != kDtEndpoint) return false;
  if (w.at[0] < kEndpointSize) return std::nullopt;
  if (w.at[0] > w.left) return false;
  w.skip(w.at[0]);
  if (skip_extras(w) == Extras::error) return std::nullopt;
  return true;
}

enum class Interface { parsed, stopped_clean, stopped_losing, error };

// One interface with its alternate settings (the interface descriptors that follow with its
// number), as the parser takes it.
Interface walk_interface(Walk& w) {
  bool first = true;
  const uint8_t number = w.left >= kInterfaceSize ? w.at[2] : 0;
  while (w.left >= kInterfaceSize) {
    if (w.at[1] != kDtInterface || w.at[0] > w.left)
      return first ? Interface::stopped_losing : Interface::parsed;
    if (w.at[0] < kInterfaceSize || w.at[4] > kMaxEndpoints) return Interface::error;
    first = false;
    const int endpoints = w.at[4];
    w.skip(w.at[0]);
    const Extras extras = skip_extras(w);
    if (extras == Extras::error) return Interface::error;
    if (extras == Extras::cut) return Interface::parsed;
    for (int i = 0; i < endpoints; ++i) {
      const std::optional<bool> endpoint = walk_endpoint(w);
      if (!endpoint) return Interface::error;
      if (!*endpoint) break;
    }
    if (w.left < kInterfaceSize || w.at[1] != kDtInterface || w.at[2] != number) return Interface::parsed;
  }
  return first ? Interface::stopped_clean : Interface::parsed;
}

// How many interfaces libusb parses before it stops where it loses memory; nothing when it does not.
std::optional<uint8_t> losing_stop(const std::vector<uint8_t>& config) {
  Walk w{config.data(), static_cast<uint16_t>(config.size())};  // wTotalLength, as the stand-in sets it
  if (w.left < kConfigSize || config[1] != kDtConfig || config[0] < kConfigSize || config[0] > w.left ||
      config[4] > kMaxInterfaces)
    return std::nullopt;
  const uint8_t promised = config[4];
  w.skip(config[0]);
  for (uint8_t i = 0; i < promised; ++i) {
    const Extras extras = skip_extras(w);
    if (extras == Extras::error || extras == Extras::cut) return std::nullopt;
    switch (walk_interface(w)) {
      case Interface::parsed:
        break;
      case Interface::stopped_losing:
        return i;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uvc_host* host = [] {
    libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    uvc_host* h = nullptr;
    if (uvc_host_create(nullptr, &h) != UVC_SUCCESS) abort();
    return h;
  }();
  if (size < 1) return 0;
  usb_standin::CameraDefinition def;
  usb_standin::preset_camera(kPresets[(data[0] & 0x7F) % 5], &def);
  std::vector<uint8_t> input(data + 1, data + size);
  const bool whole = data[0] & 0x80;
  def.patch_configuration = [&](std::vector<uint8_t>& config) {
    if (whole) {
      config.assign(config.begin(), config.begin() + 9);  // keep the configuration descriptor itself
      config.insert(config.end(), input.begin(), input.end());
      if (!input.empty()) config[4] = input[0] & 0x3F;  // bNumInterfaces
    } else {
      for (size_t i = 0; i + 3 <= input.size(); i += 3) {
        size_t offset = (input[i] | (input[i + 1] << 8)) % config.size();
        if (offset != 2 && offset != 3) config[offset] = input[i + 2];  // wTotalLength is the stand-in's
      }
    }
    if (const std::optional<uint8_t> found = losing_stop(config)) config[4] = *found;
  };
  auto camera = usb_standin::UvcCamera::create(def);
  if (!camera) return 0;
  uvc_camera_handle* handle = nullptr;
  int status = uvc_camera_wrap(camera->fd(), host, &handle);
  if (status == UVC_SUCCESS) {
    walk_model(handle->info);
    uvc_camera_close(handle);
  }
  check(host->open_cameras == nullptr, "no camera left open");
  check(camera->claimed_mask() == 0, "nothing left claimed");
  // libusb frees what a closed device handle leaves behind (its file's event source) only when
  // events are next handled: with the last camera closed no event thread runs, so that happens here.
  timeval now{};
  libusb_handle_events_timeout_completed(host->usb_context, &now, nullptr);
  return 0;
}
