// Prints what a request through the crypto port costs: requests per second for command 12 on 64
// bytes, command 30 on 4 KiB in a slot and an unknown command (the fixed cost of a request), and
// command 10 over a 4 MiB physical range as a ratio to OpenSSL's SHA-256 of the same bytes in the
// same run. qor_keyforge runs on the engine model in interrupt mode; never run by CTest.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "halden/testing.h"
#include "hw/phys.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "kdn_rig.h"
#include "keyforge_main.h"
#include "keyforge_srv.h"
#include "qor_keyforge/client_uuids.h"
#include "services/ssmt.h"
#include "sss/sss_mb.h"

namespace {

using halden::testing::Domain;
using Bytes = std::vector<uint8_t>;

// Each word goes out low byte first: words({7}) is the four bytes 07 00 00 00, and three words
// make a 12-byte header.
Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Keeps the shortest of the runs, since other load on the machine can only lengthen a run. The
// start value is larger than any real time, so the first run always replaces it.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(f));
  return best;
}

}  // namespace

int main() {
  // The device model and the service are declared before the world and so outlive it; the manifest
  // below hands the app pointers into the model.
  hw::qor_sss::QorSssHardware hw;
  services::SsmtService ssmt;
  halden::testing::World world;
  ssmt.start(world);
  halden::testing::Manifest m;
  m.regions.push_back({kSssSfrRegion, kSssSfrSize, &hw.sfr, nullptr});
  m.regions.push_back({kSssMbRegion, kSssMbSize, &hw.mailbox, nullptr});
  kdn_test::KdnRegions kdn;
  kdn.add_kdn_regions(m);
  world.start_app(Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51), qor_keyforge_main,
                  m);
  if (!world.wait_port(Domain::security_core, KEYFORGE_QOR_PORT)) return 1;
  halden::testing::Client& client = world.client(Domain::security_core, kQorKeyforgeBoardkeeperUuid);
  handle_t chan = client.connect(KEYFORGE_QOR_PORT);

  auto rate = [&](const char* what, const Bytes& request, int n) {
    double s = seconds([&] {
      for (int i = 0; i < n; ++i) client.call(chan, request);
    });
    // For example, 5000 requests in 0.5 s print as 10000 requests/s and 100.0 us each.
    std::printf("%-44s %9.0f requests/s  %8.1f us each\n", what, n / s, s * 1e6 / n);
  };

  rate("unknown command (the fixed cost)", words({7}), 5000);
  Bytes hash = words({KEYFORGE_CMD_HASH, 1, 64});
  // The data follows the three header words directly, 12 + 64 = 76 bytes in all, and its length
  // has to match the 64 in the header.
  hash.resize(hash.size() + 64, 0x61);
  rate("command 12, SHA-256 of 64 inline bytes", hash, 5000);

  const uint32_t gcm_len = 4096;
  halden::testing::SharedBuffer src = client.make_memref(gcm_len), dst = client.make_memref(gcm_len);
  std::memset(src.data, 0x33, gcm_len);
  const uint32_t rw = MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE;
  // The order of the two maps matters: a new channel hands out its slots from 1 upwards, so src
  // becomes slot 1 and dst slot 2, the numbers the request below uses.
  client.call(chan, words({KEYFORGE_CMD_SHM_MAP, gcm_len, rw}), std::span(&src.handle, 1));
  client.call(chan, words({KEYFORGE_CMD_SHM_MAP, gcm_len, rw}), std::span(&dst.handle, 1));
  // 15 words, 60 bytes. The source is given as slot 1, offset 0, 4096 bytes and the destination as
  // slot 2, offset 0, 4096 bytes.
  Bytes gcm = words({KEYFORGE_CMD_AES_GCM_ENCRYPT, 32, KEYFORGE_KEY_PLAIN, 256, 12, 0, 0, 0, 1, 0, gcm_len, 2,
                     0, gcm_len, 16});
  // The 32 and 12 bytes announced in the header follow it inline, which makes a message of 60 + 32
  // + 12 = 104 bytes.
  gcm.resize(gcm.size() + 32 + 12, 0x42);
  rate("command 30, AES-256-GCM of 4 KiB in a slot", gcm, 500);

  const size_t phys_len = 4u << 20;
  const uint64_t phys_base = 0x40000000;
  Bytes phys(phys_len);
  // i * 7 alone repeats every 256 bytes; adding the page number makes neighbouring 4 KiB pages
  // differ. Byte 0 is 0, and byte 4096 is 0 + 1 = 1.
  for (size_t i = 0; i < phys.size(); ++i) phys[i] = uint8_t(i * 7 + (i >> 12));
  hw::phys_register(phys_base, phys.data(), phys.size());
  // The address travels as a low and a high word, here 0x40000000 and 0. The last word is the
  // security domain: with 0 the request does not involve "dev/ssmt", so its round trip is not part
  // of the time.
  const Bytes phys_hash = words({KEYFORGE_CMD_HASH_PHYS, uint32_t(phys_base), 0, 1, uint32_t(phys_len), 0});
  const double port = best_of(5, [&] { client.call(chan, phys_hash); });
  uint8_t digest[32];
  unsigned n = 0;
  const double openssl =
      best_of(5, [&] { EVP_Digest(phys.data(), phys_len, digest, &n, EVP_sha256(), nullptr); });
  // The ratio is the port's speed relative to OpenSSL: 4 ms for OpenSSL against 8 ms for the port
  // prints 0.50, and a value above 1 means the port was faster.
  std::printf("command 10, SHA-256 of 4 MiB of physical memory: %.3f ms, OpenSSL %.3f ms, ratio %.2f\n",
              port * 1e3, openssl * 1e3, openssl / port);

  client.close(chan);
  world.wait_idle();
  world.shutdown();
  return 0;
}
