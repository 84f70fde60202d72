// The nanoapp's info record, version string and the three entry points the runtime calls.

#include <new>

#include "app_manager.h"
#include "mosa/mosa.h"
#include "sound_detection_client.h"

namespace health {

namespace {

constexpr uint32_t kHealthAppNumber = 0x00100F;
constexpr uint32_t kHealthAppVersion = 0x00010000;

// The one app object, built in place by start behind a guard; no constructor runs at load.
alignas(AppManager) unsigned char app_storage[sizeof(AppManager)];
bool app_built;

AppManager& App() {
  return *std::launder(reinterpret_cast<AppManager*>(app_storage));
}

void OnSoundReadyCallback() {
  App().OnSoundReady();
}
void OnSoundStoppedCallback() {
  App().OnSoundStopped();
}
void OnSoundResultCallback(const void* event_data) {
  App().OnSoundResult(event_data);
}

bool Start() {
  if (!app_built) {
    app_built = true;
    new (app_storage) AppManager();
    sound_detection_client.Init(OnSoundReadyCallback, OnSoundStoppedCallback, OnSoundResultCallback);
  }
  return true;
}

void HandleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data) {
  if (app_built) {
    App().HandleEvent(sender_instance_id, event_type, event_data);
  }
}

void End() {
  if (app_built) {
    App().~AppManager();
    app_built = false;
  }
}

}  // namespace

}  // namespace health

MOSA_NANOAPP_EXPORT const char _mosaNanoappUnstableId[] = "nanoapp=health@13210217~z47_common";

MOSA_NANOAPP_EXPORT const struct NanoappInfoRecord _mosaNslDsoNanoappInfo = {
    .magic = MOSA_NANOAPP_INFO_MAGIC,
    .structMinorVersion = MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION,
    .flags = 0,
    .reserved = 0,
    .targetApiVersion = MOSA_API_VERSION,
    .vendor = MOSA_VENDOR_NAME,
    .name = "Health",
    .appId = MOSA_APP_ID(health::kHealthAppNumber),
    .appVersion = health::kHealthAppVersion,
    .start = health::Start,
    .handleEvent = health::HandleEvent,
    .end = health::End,
    .versionString = _mosaNanoappUnstableId,
    .permissions = MOSA_PERMISSION_AUDIO,
};
