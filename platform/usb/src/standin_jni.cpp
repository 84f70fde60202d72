// Natives of com.quenda.orvik.apps.camera.services.connectivity.plugin.uvc.client.testing.SimCamera:
// Java tests create simulated cameras by preset name, pass the returned file descriptor to
// nativeCreate, script frames and faults, and read what the camera and the log saw.
#include <jni.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/log_capture.h"
#include "usb_standin/uvc_camera.h"

namespace {

using usb_standin::UvcCamera;

// Registry entry for one camera created from Java. The shared_ptr here keeps the camera alive
// between native calls, and the frames are kept so that queuedFrame can hand back exactly what was
// queued.
struct SimCamera {
  std::shared_ptr<UvcCamera> camera;
  std::vector<std::vector<uint8_t>> frames;  // every test frame queued, in order
};

// Guards the map and the frame lists inside its entries. Code that queues, waits or reads logs
// works on a shared_ptr taken from find() after the lock is released, so a long wait on one camera
// does not block calls for another.
std::mutex g_mutex;
std::map<int, SimCamera>& cameras() {
  // Allocated once and never deleted, so no static destructor can remove the map while another
  // thread still uses it at process exit.
  static auto* map = new std::map<int, SimCamera>();
  return *map;
}

// Returns a copy of the shared_ptr, not a reference into the map: a destroy() on another thread
// may erase the entry, but the camera lives until the caller drops its copy. An unknown descriptor
// gives nullptr.
std::shared_ptr<UvcCamera> find(jint fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = cameras().find(fd);
  return it == cameras().end() ? nullptr : it->second.camera;
}

// A nullptr result after a failed JNI call leaves a Java exception pending, so callers must return
// at once without making further JNI calls. No lines give an empty array, not nullptr.
jobjectArray to_string_array(JNIEnv* env, const std::vector<std::string>& lines) {
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return nullptr;
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(lines.size()), string_class, nullptr);
  env->DeleteLocalRef(string_class);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    jstring s = env->NewStringUTF(lines[i].c_str());
    if (s == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // The array holds its own reference. Without this release, a long log would pile up one local
    // reference per line until the native method returns.
    env->DeleteLocalRef(s);
  }
  return array;
}

}  // namespace

// Builds the symbol name by which the JVM finds each native, so it must follow the Java package,
// class and method names; a mismatch shows up only when Java calls the method.
#define SIM_CAMERA(name) \
  Java_com_quenda_orvik_apps_camera_services_connectivity_plugin_uvc_client_testing_SimCamera_##name

extern "C" {

JNIEXPORT jint JNICALL SIM_CAMERA(create)(JNIEnv* env, jclass, jstring preset) {
  if (preset == nullptr) return -1;
  const char* chars = env->GetStringUTFChars(preset, nullptr);
  if (chars == nullptr) return -1;
  usb_standin::CameraDefinition def;
  const bool known = usb_standin::preset_camera(chars, &def);
  // Released before the result is tested, so the unknown-name path does not leak the characters.
  env->ReleaseStringUTFChars(preset, chars);
  if (!known) return -1;
  std::shared_ptr<UvcCamera> camera = UvcCamera::create(std::move(def));
  if (!camera) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Read before the next line moves the pointer away and leaves camera null.
  const int fd = camera->fd();
  cameras()[fd] = SimCamera{std::move(camera), {}};
  return fd;
}

// The reference is moved into a local declared outside the locked block. If it is the last one,
// the camera is therefore destroyed after g_mutex is released.
JNIEXPORT jboolean JNICALL SIM_CAMERA(destroy)(JNIEnv*, jclass, jint fd) {
  std::shared_ptr<UvcCamera> camera;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = cameras().find(fd);
    if (it == cameras().end()) return JNI_FALSE;
    camera = std::move(it->second.camera);
    cameras().erase(it);
  }
  return JNI_TRUE;  // the device file closes when the last reference goes
}

JNIEXPORT jint JNICALL SIM_CAMERA(queueFrames)(JNIEnv*, jclass, jint fd, jint interface_number, jint count) {
  std::shared_ptr<UvcCamera> camera = find(fd);
  // The range is checked before the cast to uint8_t, which would otherwise wrap: 257 would address
  // interface 1.
  if (!camera || count < 0 || interface_number < 0 || interface_number > 255) return -1;
  std::vector<std::vector<uint8_t>> frames =
      camera->queue_test_frames(static_cast<uint8_t>(interface_number), static_cast<unsigned>(count));
  std::lock_guard<std::mutex> lock(g_mutex);
  // Looked up again because the lock was not held while queueing and destroy() may have removed
  // the entry since.
  auto it = cameras().find(fd);
  if (it == cameras().end()) return -1;
  // Moving the elements out empties each frame but not the outer vector, so frames.size() below is
  // still the number queued; it is 0 before a commit.
  for (auto& f : frames) it->second.frames.push_back(std::move(f));
  return static_cast<jint>(frames.size());
}

// The bytes are queued as one payload just as given; no payload header is added here, so the array
// must already contain one if the test needs it.
JNIEXPORT jboolean JNICALL SIM_CAMERA(queuePayload)(JNIEnv* env, jclass, jint fd, jint interface_number,
                                                    jbyteArray payload) {
  std::shared_ptr<UvcCamera> camera = find(fd);
  if (!camera || payload == nullptr || interface_number < 0 || interface_number > 255) {
    return JNI_FALSE;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(payload)));
  env->GetByteArrayRegion(payload, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  camera->queue_payloads(static_cast<uint8_t>(interface_number), {bytes});
  return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL SIM_CAMERA(queueFault)(JNIEnv* env, jclass, jint fd, jint interface_number,
                                                  jstring kind) {
  std::shared_ptr<UvcCamera> camera = find(fd);
  if (!camera || kind == nullptr || interface_number < 0 || interface_number > 255) return JNI_FALSE;
  const char* chars = env->GetStringUTFChars(kind, nullptr);
  if (chars == nullptr) return JNI_FALSE;
  const std::string name = chars;
  env->ReleaseStringUTFChars(kind, chars);
  using usb_standin::InEvent;
  const std::map<std::string, InEvent> faults = {
      {"stall", InEvent::stall()}, {"error", InEvent::error()},   {"overflow", InEvent::overflow()},
      {"nak", InEvent::nak()},     {"unplug", InEvent::unplug()}, {"empty", InEvent::payload({})}};
  auto it = faults.find(name);
  if (it == faults.end()) return JNI_FALSE;
  camera->queue_in(camera->data_endpoint(static_cast<uint8_t>(interface_number)), it->second);
  return JNI_TRUE;
}

// The index starts at 0 and runs over the test frames of all interfaces together, in the order
// they were recorded. Payloads from queuePayload are not counted. The frame is copied under the
// lock so that the Java array is allocated without holding it.
JNIEXPORT jbyteArray JNICALL SIM_CAMERA(queuedFrame)(JNIEnv* env, jclass, jint fd, jint index) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = cameras().find(fd);
    if (it == cameras().end() || index < 0 || static_cast<size_t>(index) >= it->second.frames.size()) {
      return nullptr;
    }
    frame = it->second.frames[static_cast<size_t>(index)];
  }
  jbyteArray array = env->NewByteArray(static_cast<jsize>(frame.size()));
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(frame.size()),
                          reinterpret_cast<const jbyte*>(frame.data()));
  return array;
}

JNIEXPORT jboolean JNICALL SIM_CAMERA(waitForQueueDrained)(JNIEnv*, jclass, jint fd, jint interface_number,
                                                           jint timeout_ms) {
  std::shared_ptr<UvcCamera> camera = find(fd);
  if (!camera || interface_number < 0 || interface_number > 255) return JNI_FALSE;
  const uint8_t endpoint = camera->data_endpoint(static_cast<uint8_t>(interface_number));
  return camera->wait_until([&] { return camera->queued_events(endpoint) == 0; },
                            std::chrono::milliseconds(timeout_ms))
             ? JNI_TRUE
             : JNI_FALSE;
}

// The map entry stays, so logs and recorded frames can still be read until destroy().
JNIEXPORT void JNICALL SIM_CAMERA(unplug)(JNIEnv*, jclass, jint fd) {
  if (auto camera = find(fd)) camera->unplug();
}

JNIEXPORT jint JNICALL SIM_CAMERA(claimedMask)(JNIEnv*, jclass, jint fd) {
  auto camera = find(fd);
  return camera ? static_cast<jint>(camera->claimed_mask()) : -1;
}

JNIEXPORT jint JNICALL SIM_CAMERA(altSetting)(JNIEnv*, jclass, jint fd, jint interface_number) {
  auto camera = find(fd);
  if (!camera || interface_number < 0 || interface_number > 255) return -1;
  return camera->alt_setting(static_cast<uint8_t>(interface_number));
}

// Takes an endpoint address, not an interface number: 0x81 is passed as 129.
JNIEXPORT jint JNICALL SIM_CAMERA(pendingTransfers)(JNIEnv*, jclass, jint fd, jint endpoint) {
  auto camera = find(fd);
  if (!camera || endpoint < 0 || endpoint > 255) return -1;
  return static_cast<jint>(camera->pending_urbs(static_cast<uint8_t>(endpoint)));
}

JNIEXPORT jobjectArray JNICALL SIM_CAMERA(interfaceLog)(JNIEnv* env, jclass, jint fd) {
  auto camera = find(fd);
  return camera ? to_string_array(env, camera->interface_log()) : nullptr;
}

// One line per request: type, request, value and index in hex, then length and status in decimal.
// A 34-byte SET_CUR commit to interface 1 with status 0 reads "21 01 0200 0001 34 0".
JNIEXPORT jobjectArray JNICALL SIM_CAMERA(controlLog)(JNIEnv* env, jclass, jint fd) {
  auto camera = find(fd);
  if (!camera) return nullptr;
  std::vector<std::string> lines;
  for (const auto& r : camera->control_log()) {
    char line[96];
    std::snprintf(line, sizeof(line), "%02x %02x %04x %04x %u %d", r.setup.bmRequestType, r.setup.bRequest,
                  r.setup.wValue, r.setup.wIndex, r.setup.wLength, r.status);
    lines.emplace_back(line);
  }
  return to_string_array(env, lines);
}

JNIEXPORT jobjectArray JNICALL SIM_CAMERA(takeLog)(JNIEnv* env, jclass) {
  return to_string_array(env, orvik_log::take());
}

}  // extern "C"
