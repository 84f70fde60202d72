// Authenticating and loading a 4 MiB NMX image end to end: the mailbox relay's command 50 through
// boardkeeper, qor_keyforge's crypto port and the SSS engine model (key hash, header digest,
// RSA-4096 check, body digest over physical memory, regions through "dev/slc"), against OpenSSL's
// SHA-256 of the same body plus one RSA-4096 verification in the same run. Prints only.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "boardkeeper_main.h"
#include "hw/phys.h"
#include "image/image_auth_srv.h"
#include "qor_keyforge_port.h"
#include "qor_mb/qor_mb.h"
#include "services/mailbox_relay.h"
#include "services/slc.h"
#include "services/sysregs.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace {

using namespace bktest;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoad = 0x80000000;
// Equals the nmx.fw_size of 0x400000 given to the builder; the two must change together.
constexpr uint32_t kBodyLen = 4u << 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's order is kept. For seven runs it returns index 3,
// the middle one; the list must not be empty.
double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The builder prints one "name hex" pair per line, and each becomes an entry of the map. If it
// fails, the entries are simply absent, and the size check in main catches that.
std::map<std::string, Bytes> build_image() {
  const std::string input = "magic=NMXF\nkey=" BK_KEY_DIR "/nmxf.pem\nbody_len=" + std::to_string(kBodyLen) +
                            "\nbody_seed=9\nnmx.load_addr=0x80000000\nnmx.region_start=0x7FF00000\n"
                            "nmx.fw_size=0x400000\n";
  testsupport::OracleResult r = testsupport::run_oracle(BK_ORACLE_DIR "/fw_image.py", {}, input);
  std::map<std::string, Bytes> out;
  std::istringstream lines(r.out);
  std::string name, hex;
  while (lines >> name >> hex) out[name] = testsupport::from_hex(hex);
  return out;
}

// OpenSSL's part of the same work: the body's SHA-256 and one RSA-4096 PKCS#1 v1.5 check of the
// header's signature over bytes 512..4095.
bool openssl_work(const Bytes& header, const Bytes& body) {
  uint8_t body_digest[32], header_digest[32];
  EVP_Digest(body.data(), body.size(), body_digest, nullptr, EVP_sha256(), nullptr);
  // 3584 is 4096 - 512: the signature takes up the first 512 bytes and cannot cover itself.
  EVP_Digest(header.data() + 512, 3584, header_digest, nullptr, EVP_sha256(), nullptr);
  // The modulus is stored big-endian right after the signature, as BN_bin2bn expects. Building the
  // key anew in each call is part of the measured time.
  BIGNUM* n = BN_bin2bn(header.data() + 512, 512, nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(from);
  EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  // Only 1 means a good signature; a mismatch gives 0 and other errors can be negative, so testing
  // for non-zero would accept failures.
  bool ok = EVP_PKEY_verify(ctx, header.data(), 512, header_digest, 32) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(e);
  BN_free(n);
  return ok;
}

}  // namespace

int main() {
  std::map<std::string, Bytes> img = build_image();
  // A missing name gives an empty entry, which the size check below rejects. Adding "body"
  // afterwards does not move this one, since references into a std::map stay valid.
  const Bytes& header = img["header"];
  Bytes body = img["body"];
  if (header.size() != 4096 || body.size() != kBodyLen) {
    std::printf("image builder failed\n");
    return 1;
  }

  // Locals are destroyed in reverse order, so the board and the services declared before the world
  // outlive it.
  Board board;
  services::SysregsService sysregs;
  services::SlcService slc;
  QorKeyforgePort qk;
  halden::testing::World world;
  start_service(sysregs, world);
  start_service(slc, world);
  if (!qk.start(world)) {
    std::printf("qor_keyforge did not start\n%s", world.logs().c_str());
    return 1;
  }
  // Started last, when the services it depends on are already up.
  world.start_app(kCore, "boardkeeper", kBoardkeeperUuid, boardkeeper_main, board.manifest());
  if (!world.wait_port(kCore, IMAGE_AUTH_PORT)) {
    std::printf("boardkeeper did not start\n%s", world.logs().c_str());
    return 1;
  }
  hw::phys_register(kLoad, body.data(), body.size());
  mailbox_relay::MailboxRelay relay(world, qor_mb_relay_uuid);
  halden::testing::SharedBuffer page = relay.header_page(header);

  // Medians of seven runs each: the machine is shared, and a slow run says little of the code.
  constexpr int kRuns = 7;
  std::vector<double> load_runs, openssl_runs;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    mailbox_relay::Reply r = relay.call(
        mailbox_relay::kImagePort, {.command = 50, .args = {0, 0, kLoad, 0}, .memref = page.handle}, 600000);
    // The clock is read before the reply is checked, so neither the check nor the unload below
    // counts.
    load_runs.push_back(ms_since(start));
    if (!r.answers(50) || r.rsp.status != 0) {
      std::printf("load %d failed: transport %d, status %u\n%s", i, r.status, r.rsp.status,
                  world.logs().c_str());
      return 1;
    }
    // The firmware must be unloaded before the next run, because a second load on top of a loaded
    // one is refused.
    relay.call(mailbox_relay::kImagePort, {.command = 52});
  }
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    if (!openssl_work(header, body)) {
      std::printf("OpenSSL check failed\n");
      return 1;
    }
    openssl_runs.push_back(ms_since(start));
  }
  const double load_ms = median(load_runs), openssl_ms = median(openssl_runs);

  std::printf("image: NMX, 4096-byte header, %u MiB body, RSA-4096 PKCS#1 v1.5 SHA-256\n", kBodyLen >> 20);
  std::printf("medians of %d runs\n", kRuns);
  // The rate is 4 MiB over the median in seconds; 8 ms would give 4 / 0.008 = 500 MiB/s.
  std::printf("authenticate and load (command 50, end to end): %8.2f ms   %7.1f MiB/s\n", load_ms,
              (kBodyLen / 1048576.0) / (load_ms / 1000));
  std::printf("OpenSSL SHA-256 of the body + one RSA-4096 check: %8.2f ms   %7.1f MiB/s\n", openssl_ms,
              (kBodyLen / 1048576.0) / (openssl_ms / 1000));
  // A ratio of 0.5 means that the whole path takes twice as long as OpenSSL alone. The aim is only
  // printed: a lower ratio does not change the exit code.
  std::printf("ratio OpenSSL / end to end: %.2f (aim: at least 0.5)\n", openssl_ms / load_ms);
  world.shutdown();
  return 0;
}
