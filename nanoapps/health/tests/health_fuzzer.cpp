// Feeds the loaded health nanoapp host messages and every event it handles: the sound-detection
// nanoapp's results, starts and stops, sensor batches and one-shots, audio buffers, timers, host
// sleep and wake, debug dumps and endpoint notifications. Invariants: no access outside the event
// data (sanitizers), no runtime misuse, no heap block left behind once the events are handled, and
// an unload that finds nothing left on.
//
// Each input starts from a clean state: a new runtime loads the module, which stays mapped for the
// whole run (its coverage counters with it) and whose data the runtime puts back as its first load
// left it (mosa::Options::keep_modules_loaded), so the state that outlives the app object between
// two starts (sleep features, Glimmet ids, the sound-detection client) is fresh too.
//
// Input: a sequence of records {u8 kind, u8 length, length bytes}; the low seven bits of the kind
// make a selector s = kind % 9, a count n = kind / 9 and bit 7 a flag:
//   0 host message of type 1 (HealthRequest) from com.quenda.orvik.brevix, or with the flag from
//     another app
//   1 sound-detection result event of the bytes (the sender's buffer covers the longest length the
//     nanoapp accepts, so a read past it is the nanoapp's fault)
//   2 accelerometer batch of the bytes' floats, 3 light batch of them
//   4 instant-motion (stationary with the flag) one-shot
//   5 audio buffer of the bytes' samples
//   6 host asleep (awake with the flag)
//   7 debug dump, endpoint hang-up or the peer stopping and starting again (n % 3)
//   8 (n + 1) seconds pass

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mosa/runtime.h"
#include "nanoapp_testing.h"
#include "sound_detection_client.h"

namespace {

constexpr uint16_t kBrevix = 7;
constexpr uint16_t kOtherApp = 9;

struct Harness {
  Harness() : runtime(nanoapp_testing::FuzzerOptions()) {
    runtime.AddHostEndpoint({kBrevix, "com.quenda.orvik.brevix", ""});
    runtime.AddHostEndpoint({kOtherApp, "com.quenda.orvik.brevixx", ""});
    runtime.SetAudioSources({{"mic", 16000, 20'000'000, 10'000'000'000}});
    peer = runtime.AddSoundDetectionPeer();
    health = runtime.Load(HEALTH_SO);
    if (health == 0) std::abort();
  }
  void Check() {
    runtime.TakeHostMessages();
    if (!runtime.Errors().empty() || runtime.Heap(health).live_blocks != 0) std::abort();
  }

  mosa::Runtime runtime;
  uint32_t peer = 0;
  uint32_t health = 0;
};

template <typename T>
std::vector<T> Values(const uint8_t* data, size_t size) {
  std::vector<T> values(size / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(T));
  return values;
}

void Step(Harness& h, uint8_t kind, const uint8_t* data, size_t size) {
  mosa::Runtime& rt = h.runtime;
  const mosa::Bytes bytes(data, data + size);
  const bool flag = kind & 0x80;
  const unsigned n = (kind & 0x7F) / 9;
  switch ((kind & 0x7F) % 9) {
    case 0:
      rt.SendHostMessage(h.health, flag ? kOtherApp : kBrevix, 1, bytes);
      break;
    case 1: {
      mosa::Bytes event = bytes;
      event.resize(std::max<size_t>(event.size(), 4 + health::kMaxSoundResponseSize), 0);
      rt.SendFromPeer(h.peer, h.health, health::kSoundDetectionResultEvent, event);
      break;
    }
    case 2: {
      std::vector<std::array<float, 3>> readings(size / 12);
      if (!readings.empty()) std::memcpy(readings.data(), data, readings.size() * 12);
      rt.Inject(h.health, 0, MOSA_EVENT_SENSOR_ACCELEROMETER_DATA,
                mosa::Runtime::ThreeAxisBatch(rt.SensorHandle(MOSA_SENSOR_TYPE_ACCELEROMETER), rt.Now(),
                                              20'000'000, readings));
      break;
    }
    case 3:
      rt.Inject(h.health, 0, MOSA_EVENT_SENSOR_LIGHT_DATA,
                mosa::Runtime::FloatBatch(rt.SensorHandle(MOSA_SENSOR_TYPE_LIGHT), rt.Now(), 1'000'000'000,
                                          Values<float>(data, size)));
      break;
    case 4:
      rt.TriggerOneShot(flag ? MOSA_SENSOR_TYPE_STATIONARY : MOSA_SENSOR_TYPE_INSTANT_MOTION);
      break;
    case 5:
      rt.InjectAudio(h.health, 0, rt.Now(), Values<int16_t>(data, size));
      break;
    case 6:
      rt.SetHostAwake(flag);
      break;
    case 7:
      switch (n % 3) {
        case 0:
          rt.TriggerDebugDump();
          break;
        case 1:
          rt.DisconnectHost(kBrevix);
          break;
        default:
          rt.StopPeer(h.peer);
          rt.StartPeer(h.peer);
          break;
      }
      break;
    default:
      rt.AdvanceBy(1'000'000'000ull * (n + 1));
      break;
  }
  rt.RunUntilIdle();
  h.Check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness harness;
  nanoapp_testing::ForEachRecord(data, size, [&](uint8_t kind, const uint8_t* bytes, size_t length) {
    Step(harness, kind, bytes, length);
  });
  nanoapp_testing::UnloadCleanOrAbort(harness.runtime, harness.health);
  return 0;
}
