// Feeds arbitrary host messages, nanoapp requests, endpoint notifications and audio buffers to
// the loaded nanoapp. Invariants: no crash or undefined behaviour, no misuse of the runtime, and
// no heap block left behind once the events are handled.
//
// Input: a selector byte, then the payload.
//   0..3  host message of type 1, 2, 3 or another, from endpoint 0x42
//   4..6  event 0x8201..0x8203 from a peer, the payload cut or zero-padded to the request's form
//   7     audio buffer of the payload's samples
//   8     host endpoint notification {endpoint, type} from the first three payload bytes
//   9     two seconds pass (audio buffers and timers of an active client)

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mosa/runtime.h"
#include "nanopb/noisegauge.pb.h"

namespace {

struct Harness {
  Harness() {
    ng = runtime.Load(NOISEGAUGE_SO);
    if (ng == 0) __builtin_trap();
    peer = runtime.AddPeer({MOSA_APP_ID(0x4242), 1, "fuzz peer", {}});
  }
  mosa::Runtime runtime;
  uint32_t ng = 0;
  uint32_t peer = 0;
};

Harness& Get() {
  static Harness harness;
  return harness;
}

mosa::Bytes Sized(const uint8_t* data, size_t size, size_t form_size) {
  mosa::Bytes bytes(form_size, 0);
  if (size != 0) std::memcpy(bytes.data(), data, std::min(size, form_size));
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = Get();
  const uint8_t selector = data[0] % 10;
  const uint8_t* payload = data + 1;
  const size_t length = size - 1;
  const size_t errors_before = h.runtime.Errors().size();
  switch (selector) {
    case 0:
    case 1:
    case 2:
    case 3:
      h.runtime.SendHostMessage(h.ng, 0x42, selector == 3 ? 77 : selector + 1u,
                                mosa::Bytes(payload, payload + length));
      break;
    case 4:
      h.runtime.SendFromPeer(h.peer, h.ng, 0x8201,
                             Sized(payload, length, sizeof(noisegauge_EnableNoisegaugeRequest)));
      break;
    case 5:
      h.runtime.SendFromPeer(h.peer, h.ng, 0x8202,
                             Sized(payload, length, sizeof(noisegauge_DisableNoisegaugeRequest)));
      break;
    case 6:
      h.runtime.SendFromPeer(h.peer, h.ng, 0x8203,
                             Sized(payload, length, sizeof(noisegauge_CurrentNoisegaugeRequest)));
      break;
    case 7: {
      std::vector<int16_t> samples(length / 2);
      if (!samples.empty()) std::memcpy(samples.data(), payload, samples.size() * sizeof(int16_t));
      h.runtime.InjectAudio(h.ng, 0, h.runtime.Now(), std::move(samples));
      break;
    }
    case 8:
      h.runtime.Inject(h.ng, 0, MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION,
                       Sized(payload, length, sizeof(MosaHostEndpointNotification)));
      break;
    default:
      h.runtime.AdvanceBy(2'000'000'000);
      break;
  }
  h.runtime.RunUntilIdle();
  if (h.runtime.Errors().size() != errors_before) __builtin_trap();
  if (h.runtime.Heap(h.ng).live_blocks != 0) __builtin_trap();
  return 0;
}
