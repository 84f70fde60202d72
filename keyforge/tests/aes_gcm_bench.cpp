// AES-256-GCM encryption through the SSS driver and the engine model against OpenSSL's EVP alone on
// the same buffers: MB/s of both, their ratio and the register accesses of one pass. Prints only.
//
// The driver takes buffers below 256 pages, so the large case is 1 MiB less one 16-byte block.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "sss_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns decimal megabytes per second: 4096 bytes times 4000 passes is 16.384 MB, so 0.01 s would
// give 1638.4. The caller must size `out` to at least `in`.
double evp_mb_s(const uint8_t* key, const uint8_t* iv, const std::vector<uint8_t>& in,
                std::vector<uint8_t>& out, int iterations) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t tag[16];
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    int n = 0;
    // Key and IV are set again on each pass, so EVP repeats its set-up just as the driver is
    // handed the key on every call.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    // GCM needs no padding, so the update has already written all the ciphertext and this adds no
    // bytes. It completes the tag, which can be read only afterwards.
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  double s = seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  return double(in.size()) * iterations / s / 1e6;
}

}  // namespace

int main() {
  using namespace kftest;
  // The model and regions are declared before the World and so destroyed after it, as the app uses
  // them while it runs.
  hw::sss::SssHardware hw;
  SssRegions regions;
  World world;
  // The driver's start-up waits for the SMC service, so its port must exist before sss_init is
  // called.
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  world.wait_port(kSmcServicePort);
  AppId app = world.start_app("keyforge", halden::testing::uuid_of(0x4b), idle_app, regions.manifest(hw));

  uint8_t key[32], iv[12];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
  for (int i = 0; i < 12; ++i) iv[i] = uint8_t(i * 3 + 5);

  // Runs as the app whose manifest holds the engine's regions. The app was started with idle_app
  // instead of keyforge_main, so the driver is initialised here.
  halden::testing::run_as(world, app, [&] {
    if (sss_init() != 0) {
      std::printf("sss_init failed\n");
      return;
    }
    struct Case {
      const char* name;
      size_t len;
      int iterations;
    } cases[] = {{"4 KiB", 4096, 4000}, {"1 MiB - 16", (1u << 20) - 16, 60}};
    for (const Case& c : cases) {
      std::vector<uint8_t> in(c.len, 0x5A), out(c.len), evp_out(c.len);
      uint8_t tag[16];
      // The counter is a running total, so the difference across one call gives that pass's
      // accesses. This call stays outside the timed loop.
      uint64_t accesses = hw.engine.access_count();
      crypto_aes_gcm_enc(tag, 16, out.data(), c.len, key, 32, SSS_KEY_TYPE_USER, iv, 12, nullptr, 0,
                         in.data(), c.len);
      uint64_t per_pass = hw.engine.access_count() - accesses;

      auto start = Clock::now();
      for (int i = 0; i < c.iterations; ++i)
        crypto_aes_gcm_enc(tag, 16, out.data(), c.len, key, 32, SSS_KEY_TYPE_USER, iv, 12, nullptr, 0,
                           in.data(), c.len);
      double driver = double(c.len) * c.iterations / seconds_since(start) / 1e6;
      double evp = evp_mb_s(key, iv, in, evp_out, c.iterations);
      // A ratio below 1 means that driver and model together are slower than EVP. Both sides use
      // the same key, IV and input on every pass, so their last ciphertexts can be compared
      // directly.
      std::printf(
          "AES-256-GCM %-11s driver+model %9.1f MB/s   EVP %9.1f MB/s   ratio %.2f   %llu register "
          "accesses/pass%s\n",
          c.name, driver, evp, driver / evp, static_cast<unsigned long long>(per_pass),
          out == evp_out ? "" : "   (OUTPUT DIFFERS)");
    }
  });
  world.shutdown();
  return 0;
}
