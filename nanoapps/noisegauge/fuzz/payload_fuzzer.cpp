// Feeds the loaded nanoapp host messages, nanoapp requests, endpoint notifications, audio and the
// passing of time. Invariants: no crash or undefined behaviour, no misuse of the runtime, no heap
// block left behind once the events are handled, and an unload that finds nothing left on.
//
// Each input starts from a clean state: a new runtime loads the module, which stays mapped for the
// whole run (its coverage counters with it) and whose data the runtime puts back as its first load
// left it (mosa::Options::keep_modules_loaded); `start` then builds the app from nothing.
//
// Input: a sequence of records {u8 kind, u8 length, length bytes}; the low seven bits of the kind
// make a selector s = kind % 11, a count n = kind / 11 and bit 7 a flag:
//   0..3  host message of type 1, 2, 3 or another, from endpoint 0x42 (0x43 with the flag)
//   4..6  event 0x8201..0x8203 from a peer, the bytes cut or zero-padded to the request's form
//   7     audio buffer of the bytes' samples
//   8     host endpoint notification {endpoint, type} from the first three bytes
//   9     (n + 1) x 2 seconds pass: audio buffers of the waveform and timers fall due; at most two
//         minutes in one input, so that an input costs at most sixty buffers' analysis
//   10    the waveform of later buffers: a sine of u16 frequency and u16 amplitude, or with the flag
//         noise of u16 sigma and u16 seed

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mosa/runtime.h"
#include "nanoapp_testing.h"
#include "nanopb/noisegauge.pb.h"

namespace {

struct Harness {
  Harness() : runtime(nanoapp_testing::FuzzerOptions()) {
    ng = runtime.Load(NOISEGAUGE_SO);
    peer = runtime.AddPeer({MOSA_APP_ID(0x4242), 1, "fuzz peer", {}});
    if (ng == 0 || peer == 0) std::abort();
  }
  mosa::Runtime runtime;
  uint32_t ng = 0;
  uint32_t peer = 0;
  uint64_t time_left_ns = 120'000'000'000;
};

mosa::Bytes Sized(const uint8_t* data, size_t size, size_t form_size) {
  mosa::Bytes bytes(form_size, 0);
  if (size != 0) std::memcpy(bytes.data(), data, std::min(size, form_size));
  return bytes;
}

uint16_t U16(const uint8_t* data, size_t size, size_t at) {
  return static_cast<uint16_t>((at < size ? data[at] : 0) | (at + 1 < size ? data[at + 1] << 8 : 0));
}

void Step(Harness& h, uint8_t kind, const uint8_t* data, size_t size) {
  mosa::Runtime& rt = h.runtime;
  const bool flag = kind & 0x80;
  const unsigned selector = (kind & 0x7F) % 11, n = (kind & 0x7F) / 11;
  switch (selector) {
    case 0:
    case 1:
    case 2:
    case 3:
      rt.SendHostMessage(h.ng, flag ? 0x43 : 0x42, selector == 3 ? 77 : selector + 1u,
                         mosa::Bytes(data, data + size));
      break;
    case 4:
      rt.SendFromPeer(h.peer, h.ng, 0x8201, Sized(data, size, sizeof(noisegauge_EnableNoisegaugeRequest)));
      break;
    case 5:
      rt.SendFromPeer(h.peer, h.ng, 0x8202, Sized(data, size, sizeof(noisegauge_DisableNoisegaugeRequest)));
      break;
    case 6:
      rt.SendFromPeer(h.peer, h.ng, 0x8203, Sized(data, size, sizeof(noisegauge_CurrentNoisegaugeRequest)));
      break;
    case 7: {
      std::vector<int16_t> samples(size / 2);
      if (!samples.empty()) std::memcpy(samples.data(), data, samples.size() * sizeof(int16_t));
      rt.InjectAudio(h.ng, 0, rt.Now(), std::move(samples));
      break;
    }
    case 8:
      rt.Inject(h.ng, 0, MOSA_EVENT_HOST_ENDPOINT_NOTIFICATION,
                Sized(data, size, sizeof(MosaHostEndpointNotification)));
      break;
    case 9: {
      const uint64_t step = std::min<uint64_t>(2'000'000'000ull * (n + 1), h.time_left_ns);
      h.time_left_ns -= step;
      rt.AdvanceBy(step);
      break;
    }
    default:
      rt.SetAudioWaveform(flag ? mosa::Runtime::Noise(U16(data, size, 0), U16(data, size, 2))
                               : mosa::Runtime::Sine(U16(data, size, 0), U16(data, size, 2)));
      break;
  }
  rt.RunUntilIdle();
  rt.TakeHostMessages();
  if (!rt.Errors().empty() || rt.Heap(h.ng).live_blocks != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness harness;
  nanoapp_testing::ForEachRecord(data, size, [&](uint8_t kind, const uint8_t* bytes, size_t length) {
    Step(harness, kind, bytes, length);
  });
  nanoapp_testing::UnloadCleanOrAbort(harness.runtime, harness.ng);
  return 0;
}
