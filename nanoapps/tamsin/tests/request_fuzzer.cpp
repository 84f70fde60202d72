// Fuzzes tamsin.so, loaded in the runtime, with host messages, nanoapp requests and accelerometer
// batches made from the input. Invariants: no crash or bad access (sanitizers), no misuse seen by
// the runtime, every one of the five host requests acknowledged exactly once, and a clean unload
// (no heap block or sensor left behind) after every input.
//
// Each input starts from a clean state: a new runtime loads the module, which stays mapped for the
// whole run (its coverage counters with it) and whose data the runtime puts back as its first load
// left it (mosa::Options::keep_modules_loaded); `start` then builds the app from nothing.
//
// Input: a sequence of records {u8 kind, u8 length, length bytes}.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mosa/runtime.h"
#include "nanoapp_testing.h"

namespace {

constexpr uint16_t kHost = 0x42;
constexpr size_t kConfigRecordSize = 40;  // the configure request's in-memory form

struct Harness {
  Harness() {
    runtime = std::make_unique<mosa::Runtime>(nanoapp_testing::FuzzerOptions());
    tamsin = runtime->Load(TAMSIN_SO);
    mosa::PeerSpec peer_setup;
    peer_setup.app_id = MOSA_APP_ID(0x0010AA);
    peer_setup.name = "client";
    peer = runtime->AddPeer(peer_setup);
    if (tamsin == 0 || peer == 0) std::abort();
  }
  ~Harness() { nanoapp_testing::UnloadCleanOrAbort(*runtime, tamsin); }
  std::unique_ptr<mosa::Runtime> runtime;
  uint32_t tamsin = 0;
  uint32_t peer = 0;
};

size_t Acks(const mosa::Runtime& runtime) {
  size_t count = 0;
  for (const mosa::HostMessage& m : runtime.HostMessages()) count += m.message_type == 100;
  return count;
}

void Step(Harness& h, uint8_t kind, const uint8_t* data, size_t size) {
  mosa::Runtime& rt = *h.runtime;
  const mosa::Bytes payload(data, data + size);
  switch (kind % 6) {
    case 0: {  // host request 101..106 (106 is unknown), or any type from the payload
      const uint32_t type = 101 + kind / 6 % 6;
      const size_t before = Acks(rt);
      rt.SendHostMessage(h.tamsin, kHost, type, payload);
      if (Acks(rt) != before + (type <= 105 ? 1 : 0)) std::abort();
      break;
    }
    case 1: {  // nanoapp request 0x8001..0x8005
      const uint16_t type = static_cast<uint16_t>(0x8001 + kind / 6 % 5);
      mosa::Bytes record;
      if (type == 0x8005 && size > 0) {
        record.assign(kConfigRecordSize, 0);
        std::memcpy(record.data(), data, size < kConfigRecordSize ? size : kConfigRecordSize);
      }
      rt.SendFromPeer(h.peer, h.tamsin, type, record);
      break;
    }
    case 2: {  // an accelerometer batch of the payload's floats (any values, NaN included)
      std::vector<std::array<float, 3>> readings(size / 12);
      if (!readings.empty()) std::memcpy(readings.data(), data, readings.size() * 12);
      const uint64_t base = rt.Now() - (kind & 0x80 ? 4'000'000'000ull : 0);
      rt.Inject(h.tamsin, 0, MOSA_EVENT_SENSOR_ACCELEROMETER_DATA,
                mosa::Runtime::ThreeAxisBatch(rt.SensorHandle(MOSA_SENSOR_TYPE_ACCELEROMETER), base,
                                              1'000'000u * (1 + kind % 40), readings));
      rt.RunUntilIdle();
      break;
    }
    case 3:
      rt.TriggerOneShot(MOSA_SENSOR_TYPE_INSTANT_MOTION);
      break;
    case 4:
      rt.SetHostAwake((kind & 0x40) != 0);
      rt.TriggerDebugDump();
      break;
    default:
      rt.AdvanceBy(100'000'000ull * (1 + kind % 64));
      break;
  }
  rt.TakeHostMessages();
  if (!rt.Errors().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness harness;
  nanoapp_testing::ForEachRecord(data, size, [&](uint8_t kind, const uint8_t* bytes, size_t length) {
    Step(harness, kind, bytes, length);
  });
  return 0;
}
