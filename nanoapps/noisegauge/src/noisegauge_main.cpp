// Entry points and info record of the noisegauge nanoapp.

#include "detector_handler.h"
#include "mosa/mosa.h"
#include "nanoapp_common/app_slot.h"

namespace {

// Hands the runtime one exported record whose three callbacks drive a single detector handler in
// static storage. start builds the handler, handleEvent passes events to it, and end destroys it.
constexpr uint32_t kAppNumber = 0x001038;
constexpr uint32_t kAppVersion = 0x00030000;

// constinit makes the compiler reject a slot that would need dynamic initialization, so no
// constructor has to run at load; start creates the handler itself.
constinit nanoapp_common::AppSlot<noisegauge::NoisegaugeDetectorHandler> handler;

bool start() {
  handler.Build();
  return true;
}

void handleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data) {
  // An event that arrives while Get returns null is dropped.
  if (auto* app = handler.Get()) app->HandleEvent(sender_instance_id, event_type, event_data);
}

void end() {
  handler.Destroy();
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
