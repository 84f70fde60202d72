// Entry points and info record of the noisegauge nanoapp. The app object lives in static storage
// behind a guard byte, so nothing runs when the module is loaded or unloaded.

#include <new>

#include "detector_handler.h"
#include "mosa/mosa.h"

namespace {

constexpr uint32_t kAppNumber = 0x001038;
constexpr uint32_t kAppVersion = 0x00030000;

alignas(noisegauge::NoisegaugeDetectorHandler) unsigned char g_handler_storage[sizeof(
    noisegauge::NoisegaugeDetectorHandler)];
uint8_t g_handler_guard = 0;

noisegauge::NoisegaugeDetectorHandler* Handler() {
  return std::launder(reinterpret_cast<noisegauge::NoisegaugeDetectorHandler*>(g_handler_storage));
}

bool start() {
  if (g_handler_guard == 0) {
    g_handler_guard = 1;
    new (g_handler_storage) noisegauge::NoisegaugeDetectorHandler();
  }
  return true;
}

void handleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data) {
  if (g_handler_guard != 0) Handler()->HandleEvent(sender_instance_id, event_type, event_data);
}

void end() {
  if (g_handler_guard != 0) {
    Handler()->~NoisegaugeDetectorHandler();
    g_handler_guard = 0;
  }
}

}  // namespace

MOSA_NANOAPP_EXPORT const char _mosaNanoappUnstableId[] = "nanoapp=noisegauge@13285269~z47_common";

MOSA_NANOAPP_EXPORT const struct NanoappInfoRecord _mosaNslDsoNanoappInfo = {
    .magic = MOSA_NANOAPP_INFO_MAGIC,
    .structMinorVersion = MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION,
    .flags = 0,
    .reserved = 0,
    .targetApiVersion = MOSA_API_VERSION,
    .vendor = MOSA_VENDOR_NAME,
    .name = "NG",
    .appId = MOSA_APP_ID(kAppNumber),
    .appVersion = kAppVersion,
    .start = start,
    .handleEvent = handleEvent,
    .end = end,
    .versionString = _mosaNanoappUnstableId,
    .permissions = MOSA_PERMISSION_AUDIO,
};
