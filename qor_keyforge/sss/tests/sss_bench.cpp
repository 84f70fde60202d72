// Prints what the SSS drivers cost on the engine model: SHA-256 of 1 MiB and 16 MiB through the
// mailbox's one-buffer DMA, its list DMA and the CPU-fed direct engine, and AES-256-GCM of 64 KiB
// through the mailbox, each beside OpenSSL on the same bytes in the same run. The model computes
// with OpenSSL, so the ratio (OpenSSL's time / the driver's time) shows what the driver, the
// register path and the DMA bookkeeping add. Best of several runs; never run by CTest.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "halden/testing.h"
#include "hw/qor_sss/qor_sss_hardware.h"
#include "sss/sss_aes.h"
#include "sss/sss_hash.h"
#include "sss/sss_mb.h"

namespace {

using halden::testing::Domain;
using halden::testing::IoRegion;
using halden::testing::Manifest;
using halden::testing::World;

constexpr int kRuns = 5;

double best_ms(const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

// `register_words`: the 32-bit words the path moves through registers (0 for the DMA paths), to show
// what one register access costs on the host.
void report(const char* what, size_t bytes, double driver_ms, double openssl_ms, size_t register_words = 0) {
  std::printf("%-38s %6zu KiB  driver %9.3f ms  OpenSSL %7.3f ms  ratio %.3g", what, bytes / 1024, driver_ms,
              openssl_ms, openssl_ms / driver_ms);
  if (register_words) std::printf("  (%.0f ns per register word)", driver_ms * 1e6 / double(register_words));
  std::printf("\n");
}

int idle_app() {
  return halden_connect("qor_keyforge.bench.never", IPC_CONNECT_WAIT_FOR_PORT);
}

}  // namespace

int main() {
  hw::qor_sss::QorSssHardware hw;
  World world;
  Manifest m;
  m.regions.push_back(IoRegion{kSssSfrRegion, kSssSfrSize, &hw.sfr, nullptr});
  m.regions.push_back(IoRegion{kSssMbRegion, kSssMbSize, &hw.mailbox, nullptr});
  auto app =
      world.start_app(Domain::security_core, "qor_keyforge", halden::testing::uuid_of(0x51), idle_app, m);
  auto as_app = [&](const std::function<void()>& f) { halden::testing::run_as(world, app, f); };
  int rc = 0;
  as_app([&] { rc = sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, kSssMbIrqName); });
  if (rc != 0) {
    std::fprintf(stderr, "sss_mb_init failed (%d)\n", rc);
    return 1;
  }

  std::vector<uint8_t> data(16u << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 11));
  alignas(4) uint8_t digest[64];
  unsigned n = 0;

  for (size_t size : {size_t(1) << 20, size_t(16) << 20}) {
    const double openssl = best_ms([&] { EVP_Digest(data.data(), size, digest, &n, EVP_sha256(), nullptr); });
    report("SHA-256, mailbox one-buffer DMA", size, best_ms([&] {
             as_app([&] {
               dma_pmem r{};
               prepare_dma(data.data(), size, DMA_FLAG_TO_DEVICE, &r, 1);
               mb_hash_dma_cmd(digest, 32, uint32_t(size), uint32_t(r.paddr), uint32_t(r.paddr >> 32),
                               uint32_t(size), SSS_CMD_SHA256_DMA_BUFFER);
               finish_dma(data.data(), size, DMA_FLAG_TO_DEVICE);
             });
           }),
           openssl);
    report("SHA-256, mailbox list DMA (8 ranges)", size, best_ms([&] {
             as_app([&] {
               dma_pmem ranges[8];
               const size_t part = size / 8;
               for (size_t i = 0; i < 8; ++i)
                 prepare_dma(data.data() + i * part, part, DMA_FLAG_TO_DEVICE, &ranges[i], 1);
               sss_mb_sha256_dma_list(digest, 32, ranges, 8, 0);
               for (size_t i = 0; i < 8; ++i) finish_dma(data.data() + i * part, part, DMA_FLAG_TO_DEVICE);
             });
           }),
           openssl);
    report("SHA-256, direct engine fed by the CPU", size,
           best_ms([&] { as_app([&] { sss_hash_cpu(digest, data.data(), size, SSS_HASH_SHA256); }); }),
           openssl, size / 4);
    hw.sfr.clear_trace();
    hw.mailbox.clear_trace();
  }

  const size_t gcm_len = 64u << 10;
  alignas(4) static uint8_t key[32] = {1, 2, 3}, iv[12] = {4, 5, 6}, tag[16];
  std::vector<uint8_t> out(gcm_len);
  const double openssl_gcm = best_ms([&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), int(gcm_len));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
  });
  report("AES-256-GCM, mailbox", gcm_len, best_ms([&] {
           as_app([&] {
             sss_mb_aes_gcm_256_encrypt(tag, 16, out.data(), gcm_len, key, 32, SSS_AES_KIND_PLAIN, 0, iv, 12,
                                        nullptr, 0, data.data(), gcm_len);
           });
         }),
         openssl_gcm, 2 * gcm_len / 4);
  world.shutdown();
  return 0;
}
