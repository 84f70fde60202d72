// AES-256-GCM encryption through "com.orvik.halden.hwaes", end to end from a client through the
// Halden stand-in and the SSS engine model, against OpenSSL's EVP alone on the same buffers in the
// same run. Prints requests per second, MB/s and the ratio to EVP; asserts nothing.
//
// Cases: the largest text that fits inside one message (a 4 KiB text does not: the request's
// 200-byte header, key and IV share the 4096 bytes), 1 MiB less one block in shared memory (the
// engine's DMA takes buffers below 256 pages), and a one-block request, whose rate is the fixed
// cost of a request.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "hwaes_client.h"

namespace {

using A = hwaes_aes_req;
using Clock = std::chrono::steady_clock;
using hwkey_test::Bytes;

const Bytes kKey(32, 0x42);
const Bytes kIv(12, 0x24);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// MB/s of EVP AES-256-GCM encryption of `in` into `out`.
double evp_mb_s(const uint8_t* in, uint8_t* out, size_t len, int iterations) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t tag[16];
  auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), kIv.data());
    EVP_EncryptUpdate(ctx, out, &n, in, int(len));
    EVP_EncryptFinal_ex(ctx, out + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  double s = seconds_since(start);
  EVP_CIPHER_CTX_free(ctx);
  return double(len) * iterations / s / 1e6;
}

struct Case {
  const char* name;
  size_t len;
  bool in_shared_memory;
  int iterations;
};

}  // namespace

int main() {
  // keyforge with only the SMC service beside it: plain keys need no other outside service.
  hw::sss::SssHardware hw;
  kftest::SssRegions regions;
  halden::testing::World world;
  world.start_app("smc", smc_service_uuid(), smc_service_main);
  halden::testing::AppId app =
      world.start_app("keyforge", halden::testing::uuid_of(0x4b), keyforge_main, regions.manifest(hw));
  if (!world.wait_port(hwaes_test::kHwaesPort)) {
    std::printf("keyforge did not boot\n");
    return 1;
  }
  halden::testing::Client& client = world.client(kClientCUuid);
  handle_t chan = client.connect(hwaes_test::kHwaesPort);
  const size_t big = (1u << 20) - 16;
  halden::testing::SharedBuffer in = client.make_memref(1u << 20, MMAP_FLAG_PROT_READ);
  halden::testing::SharedBuffer out =
      client.make_memref(1u << 20, MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  for (size_t i = 0; i < big; ++i) in.data[i] = uint8_t(i * 13);

  const size_t in_message = HWAES_MAX_MSG_SIZE - sizeof(hwaes_request) - 32 - 12;  // 3852
  const Case cases[] = {
      {"16 B in the message", 16, false, 4000},
      {"3840 B in the message", in_message / 16 * 16, false, 2000},
      {"1 MiB - 16 in shared memory", big, true, 40},
  };
  // The floor of a request: an unsupported command, answered before any mapping or engine work.
  {
    const uint8_t unsupported[8] = {3};
    const int n = 4000;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) client.call(chan, unsupported);
    std::printf("8-byte refused request (no engine work)   %9.0f req/s\n", n / seconds_since(start));
  }
  std::printf(
      "AES-256-GCM encryption through com.orvik.halden.hwaes (client -> Halden stand-in -> SSS model)\n");
  for (const Case& c : cases) {
    hwaes_test::AesRequest r(HWAES_GCM_MODE, true);
    std::vector<handle_t> handles;
    if (c.in_shared_memory) {
      r.region(1u << 20, 0).region(1u << 20, 1);
      handles = {in.handle, out.handle};
    }
    r.in(&A::key, kKey).in(&A::iv, kIv);
    if (c.in_shared_memory) {
      r.shm(&A::text_in, 0, 0, c.len).shm(&A::text_out, 1, 0, c.len).out(&A::tag_out, 8, 16);
    } else {
      r.in(&A::text_in, Bytes(in.data, in.data + c.len))
          .out(&A::text_out, 8, c.len)
          .out(&A::tag_out, 8 + c.len, 16);
    }
    const Bytes request = r.bytes();

    uint32_t failures = 0;
    Bytes last;
    auto start = Clock::now();
    for (int i = 0; i < c.iterations; ++i) {
      halden::testing::Received reply = client.call(chan, request, handles);
      if (hwaes_test::reply_status(reply) != HWAES_NO_ERROR) ++failures;
      if (i + 1 == c.iterations) last = std::move(reply.bytes);
    }
    double s = seconds_since(start);

    std::vector<uint8_t> evp_out(c.len + 16);
    double evp = evp_mb_s(in.data, evp_out.data(), c.len, c.iterations);
    const uint8_t* service_out = c.in_shared_memory ? out.data : last.data() + 8;
    bool same = last.size() >= 8 && std::memcmp(service_out, evp_out.data(), c.len) == 0;
    double service = double(c.len) * c.iterations / s / 1e6;
    std::printf("  %-28s %9.0f req/s %9.1f MB/s   EVP %9.1f MB/s   ratio %.3f%s\n", c.name, c.iterations / s,
                service, evp, service / evp, failures || !same ? "   (FAILED OR OUTPUT DIFFERS)" : "");
  }
  client.close(in.handle);
  client.close(out.handle);
  client.close(chan);
  world.inject(halden::testing::Fault(halden::testing::Call::wait).app(app).status(ERR_CANCELLED));
  world.wait_exit(app);
  world.shutdown();
  return 0;
}
