// Feeds host messages and sound-detection result events to the loaded health nanoapp.
// Input: one selector byte (even: a host message of type 1, odd: a result event), then the
// payload. Invariants: no access outside the event data (sanitizers), no runtime misuse, and no
// heap block left behind once the events are handled.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mosa/runtime.h"
#include "sound_detection_client.h"

namespace {

constexpr uint16_t kBrevix = 7;

struct Harness {
  mosa::Runtime runtime;
  uint32_t peer = 0;
  uint32_t health = 0;

  Harness() {
    runtime.AddHostEndpoint({kBrevix, "com.quenda.orvik.brevix", ""});
    runtime.SetAudioSources({{"mic", 16000, 20'000'000, 10'000'000'000}});
    peer = runtime.AddSoundDetectionPeer();
    health = runtime.Load(HEALTH_SO);
    if (health == 0) {
      std::abort();
    }
    // Sleep detection, audio and health sound on: 0a00, 1a00, 2a00 are their requests.
    for (const mosa::Bytes& request :
         {mosa::Bytes{0x0A, 0x00}, mosa::Bytes{0x1A, 0x00}, mosa::Bytes{0x2A, 0x00}}) {
      runtime.SendHostMessage(health, kBrevix, 1, request);
    }
    runtime.RunUntilIdle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size == 0) {
    return 0;
  }
  mosa::Runtime& runtime = harness.runtime;
  const mosa::Bytes payload(data + 1, data + size);
  if (data[0] % 2 == 0) {
    runtime.SendHostMessage(harness.health, kBrevix, 1, payload);
  } else {
    // The peer's data always covers the longest length the nanoapp accepts, so any read past
    // it is a fault of the nanoapp.
    mosa::Bytes event = payload;
    event.resize(std::max<size_t>(event.size(), 4 + health::kMaxSoundResponseSize), 0);
    runtime.SendFromPeer(harness.peer, harness.health, health::kSoundDetectionResultEvent, event);
  }
  runtime.AdvanceBy(1'000'000'000);
  runtime.RunUntilIdle();
  runtime.TakeHostMessages();
  if (!runtime.Errors().empty() || runtime.Heap(harness.health).live_blocks != 0) {
    std::abort();
  }
  return 0;
}
