// Entry points and info record of the carried-position nanoapp.

#include <new>

#include "carried_position_app.h"
#include "mosa/mosa.h"

namespace {

constexpr uint32_t kAppNumber = 0x001020;
constexpr uint32_t kAppVersion = 0x02000002;

// The one app object, built in place by the first start (nothing runs at load or unload).
alignas(tamsin::CarriedPositionApp) unsigned char app_storage[sizeof(tamsin::CarriedPositionApp)];
bool app_built = false;

tamsin::CarriedPositionApp* App() {
  return std::launder(reinterpret_cast<tamsin::CarriedPositionApp*>(app_storage));
}

bool Start() {
  if (!app_built) {
    app_built = true;
    new (app_storage) tamsin::CarriedPositionApp();
  }
  return true;
}

void HandleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data) {
  if (app_built) {
    App()->DispatchEvent(sender_instance_id, event_type, event_data, mosaGetTime());
  }
}

void End() {
  if (app_built) {
    App()->~CarriedPositionApp();
    app_built = false;
  }
}

}  // namespace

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
