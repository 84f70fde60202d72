// The nanoapp's info record, version string and the three entry points the runtime calls.

#include "app_manager.h"
#include "mosa/mosa.h"
#include "nanoapp_common/app_slot.h"
#include "sound_detection_client.h"

namespace health {

namespace {

// Start builds this manager and End destroys it; the callbacks and HandleEvent all reach it
// through this one slot. constinit makes the compiler reject an initializer that would have to run
// code at load time.
constexpr uint32_t kHealthAppNumber = 0x00100F;
constexpr uint32_t kHealthAppVersion = 0x00010000;

constinit nanoapp_common::AppSlot<AppManager> app;

// The sound-detection client calls back only while the app is built.
void OnSoundReadyCallback() {
  app.Get()->OnSoundReady();
}
void OnSoundStoppedCallback() {
  app.Get()->OnSoundStopped();
}
void OnSoundResultCallback(const void* event_data) {
  app.Get()->OnSoundResult(event_data);
}

bool Start() {
  // The callbacks are handed over only after a successful Build, because they use the result of
  // app.Get() without a null test.
  if (app.Build()) {
    sound_detection_client.Init(OnSoundReadyCallback, OnSoundStoppedCallback, OnSoundResultCallback);
  }
  return true;
}

void HandleEvent(uint32_t sender_instance_id, uint16_t event_type, const void* event_data) {
  // Unlike the sound callbacks, events are not tied to a successful Build, so a null manager is
  // possible here and the event is then dropped.
  if (AppManager* manager = app.Get()) {
    manager->HandleEvent(sender_instance_id, event_type, event_data);
  }
}

void End() {
  app.Destroy();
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
