#pragma once

// keyforge running on the stand-ins, as its RSA port's clients see it: the SSS engine models behind
// its I/O regions, the SMC service, and keyforge started by its own entry point. Used by the port
// tests and the request fuzzer. Also the request and reply layouts as a client builds and reads them.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "hw/sss/sss_hardware.h"
#include "hwrsa/hwrsa.h"
#include "keyforge_main.h"
#include "services/smc.h"
#include "sss_fixture.h"
#include "testsupport/hex.h"

namespace hwrsa_test {

using testsupport::Bytes;

inline constexpr const char* kHwrsaPortName = "com.orvik.halden.hwrsa";

struct KeyforgeRig {
  hw::sss::SssHardware hw;
  kftest::SssRegions regions;
  halden::testing::World world;
  halden::testing::AppId app = 0;

  // Starts the SMC service and keyforge; true once the RSA port exists.
  bool start() {
    sss_dev() = sss_device{};
    world.start_app("smc", smc_service_uuid(), smc_service_main);
    if (!world.wait_port(kSmcServicePort) || !world.wait_idle()) return false;
    app = world.start_app("keyforge", halden::testing::uuid_of(0x4b), keyforge_main, regions.manifest(hw));
    return world.wait_port(kHwrsaPortName);
  }
};

struct Desc {
  uint64_t offset = 0;
  uint64_t size = 0;
};

inline void put_le(Bytes& b, size_t off, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline uint64_t get_le(const Bytes& b, size_t off, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(b[off + i]) << (8 * i);
  return v;
}

// A request with the given header and descriptors, `data` from offset 64.
inline Bytes make_request(uint32_t cmd, uint32_t e, const std::array<Desc, 3>& desc, const Bytes& data,
                          uint32_t reserved = 0) {
  Bytes r(kHwrsaRequestHeaderSize);
  put_le(r, 0, cmd, 4);
  put_le(r, 4, reserved, 4);
  put_le(r, 8, e, 4);
  for (size_t i = 0; i < desc.size(); ++i) {
    put_le(r, 16 + 16 * i, desc[i].offset, 8);
    put_le(r, 24 + 16 * i, desc[i].size, 8);
  }
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// The arguments packed after each other from offset 64; absent (empty) ones take no room.
inline std::array<Desc, 2> pack(const Bytes& a, const Bytes& b) {
  Desc da{a.empty() ? 0 : kHwrsaRequestHeaderSize, a.size()};
  Desc db{b.empty() ? 0 : kHwrsaRequestHeaderSize + a.size(), b.size()};
  return {da, db};
}

inline Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

inline Bytes encrypt_request(uint32_t e, const Bytes& pt, const Bytes& n, uint64_t ct_size) {
  std::array<Desc, 2> d = pack(pt, n);
  return make_request(HWRSA_CMD_ENCRYPT, e, {d[0], d[1], Desc{ct_size ? kHwrsaReplyHeaderSize : 0, ct_size}},
                      concat({&pt, &n}));
}

inline Bytes verify_request(uint32_t e, const Bytes& n, const Bytes& hash, const Bytes& sig) {
  std::array<Desc, 2> d = pack(n, hash);
  Desc ds{sig.empty() ? 0 : kHwrsaRequestHeaderSize + n.size() + hash.size(), sig.size()};
  return make_request(HWRSA_CMD_VERIFY, e, {d[0], d[1], ds}, concat({&n, &hash, &sig}));
}

}  // namespace hwrsa_test
