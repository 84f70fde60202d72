// Fuzzes the reply path: arbitrary reply messages from the chip stand-in into brenn_call, and on
// through the proxy into the two parsed responses.
// Input: byte 0 picks the path (and, for brenn_call, the reply capacity), the rest is the reply.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brenn/app_clients.h"
#include "brenn/client.h"
#include "halden/testing.h"
#include "services/brenn_chip.h"

namespace {

struct Rig {
  brenn_chip::BrennChip chip;
  halden::testing::World world;
  halden::testing::Client& app = world.client(halden::testing::uuid_of(0x4b));
  handle_t chan = INVALID_IPC_HANDLE;
  KorrinProxy proxy;
  BootsealClient bootseal{&proxy};
  LockholdClient lockhold{&proxy};
  Rig() {
    chip.start(world);
    chan = app.run([] { return halden_connect(brenn_chip::kPort, IPC_CONNECT_WAIT_FOR_PORT); });
    app.run([&] { proxy.Open(); });
  }
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What brenn_call must make of `raw` with `capacity`, worked out from the framing rules alone.
void check_transport(Rig& r, const std::vector<uint8_t>& raw, uint32_t capacity) {
  std::vector<uint8_t> reply(capacity, 0xA5);
  uint32_t reply_len = capacity, status = 0xDEADBEEF;
  int32_t rc = r.app.run([&] {
    return brenn_call(r.chan, 1, 0, nullptr, 0, capacity ? reply.data() : nullptr, &reply_len, &status);
  });
  int32_t want = 0;
  if (raw.size() < 8 || raw.size() > capacity + 12u) {
    want = ERR_BAD_LEN;
  } else if (static_cast<int32_t>(le32(&raw[4])) < 0) {
    want = static_cast<int32_t>(le32(&raw[4]));
  } else if (raw.size() < 12) {
    want = ERR_GENERIC;
  }
  require(rc == want, "brenn_call result");
  if (rc != 0) {
    require(reply_len == capacity && status == 0xDEADBEEF, "out-values untouched on failure");
    return;
  }
  require(reply_len == raw.size() - 12, "reply length");
  require(status == le32(&raw[8]), "app status");
  require(reply_len == 0 || std::memcmp(reply.data(), raw.data() + 12, reply_len) == 0, "reply bytes");
}

// A response parsed from the reply serializes to bytes that parse back to the same serialization.
void check_reparse(const google::protobuf::MessageLite& parsed, google::protobuf::MessageLite* scratch) {
  std::string once, twice;
  require(parsed.SerializeToString(&once), "serialize");
  require(scratch->ParseFromString(once), "reparse");
  require(scratch->SerializeToString(&twice) && once == twice, "stable serialization");
}

template <class Response, class CallFn>
void check_client(const std::vector<uint8_t>& raw, CallFn call) {
  Response response, scratch;
  uint32_t status = call(&response);
  bool framed = raw.size() >= 12 && static_cast<int32_t>(le32(&raw[4])) >= 0;
  uint32_t app_status = framed ? le32(&raw[8]) : 0;
  require(status == 0 || status == kBrennStatusTransport || status == kBrennStatusSerialization ||
              (framed && status == app_status),
          "client status");
  if (status == 0) check_reparse(response, &scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > brenn_chip::kMaxMessage) return 0;
  Rig& r = rig();
  std::vector<uint8_t> raw(data + 1, data + size);
  r.chip.expect({}, brenn_chip::Reply::raw(raw));
  switch (data[0] % 3) {
    case 0:
      check_transport(r, raw, data[0]);
      break;
    case 1:
      check_client<korrin::app::bootseal::GetStateResponse>(
          raw, [&](auto* response) { return r.app.run([&] { return r.bootseal.GetState({}, response); }); });
      break;
    default:
      check_client<korrin::app::lockhold::ProvisionPresharedSecretResponse>(raw, [&](auto* response) {
        return r.app.run([&] { return r.lockhold.ProvisionPresharedSecret({}, response); });
      });
      break;
  }
  // What the chip and the world recorded goes with the input: a run keeps its memory flat.
  r.chip.clear_records();
  r.world.clear_logs();
  return 0;
}
