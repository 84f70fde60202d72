// Entry points and info record of the carried-position nanoapp.

#include "carried_position_app.h"
#include "mosa/mosa.h"
#include "nanoapp_common/app_slot.h"

namespace {

constexpr uint32_t kAppNumber = 0x001020;
constexpr uint32_t kAppVersion = 0x02000002;

// Constant-initialised, so no constructor has to run at load time; the app itself lives from
// Build() in Start to Destroy() in End.
constinit nanoapp_common::AppSlot<tamsin::CarriedPositionApp> app;

bool Start() {
  app.Build();
  return true;
}

// An event that finds the slot empty is dropped. The current time is read here and handed in with
// the event.
void HandleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data) {
  if (tamsin::CarriedPositionApp* position_app = app.Get()) {
    position_app->DispatchEvent(sender_instance_id, event_type, event_data, mosaGetTime());
  }
}

void End() {
  app.Destroy();
}

}  // namespace

// The info record below points to this same string as its versionString, so the two cannot differ.
MOSA_NANOAPP_EXPORT const char _mosaNanoappUnstableId[] = "nanoapp=tamsin@13210217~z47_common";

MOSA_NANOAPP_EXPORT const struct NanoappInfoRecord _mosaNslDsoNanoappInfo = {
    .magic = MOSA_NANOAPP_INFO_MAGIC,
    .structMinorVersion = MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION,
    .flags = 0,
    .reserved = 0,
    .targetApiVersion = MOSA_API_VERSION,
    .vendor = MOSA_VENDOR_NAME,
    .name = "Carried Position cfg:v3",
    .appId = MOSA_APP_ID(kAppNumber),
    .appVersion = kAppVersion,
    .start = Start,
    .handleEvent = HandleEvent,
    .end = End,
    .versionString = _mosaNanoappUnstableId,
    .permissions = MOSA_PERMISSION_NONE,
};
