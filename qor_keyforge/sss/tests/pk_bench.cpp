// Benchmark (prints only): P-256 and P-384 ECDSA verifications per second through the PKA model and
// RSA-4096 signature checks per second through the mailbox model, each beside OpenSSL's own rate on
// the same inputs in the same run. The models compute with OpenSSL; the ratio shows what the driver,
// the register path and the models' own arithmetic cost.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "crypto/ecdsa.h"
#include "halden/err.h"
#include "sss/sss_pk.h"
#include "sss_fixture.h"

namespace {

// Makes one signed sample per algorithm and times how fast the driver and OpenSSL accept it. main
// starts a modelled app and initialises the mailbox inside it, and as_app then runs the driver
// calls there, while the OpenSSL checks run directly. ec_signed produces each curve's sample in
// both encodings, and the RSA sample is built inline. per_second divides the number of runs by the
// elapsed steady-clock time and exits with status 1 at the first failed check, so a printed rate
// covers successful operations only.
double per_second(int n, const std::function<bool()>& op) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (!op()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return n / took.count();
}

// The ratio is model over OpenSSL, so 50 and 1000 per second print 0.0500, and a value below 1
// means that the driver path is slower.
void report(const char* what, double model, double openssl) {
  std::printf("%-22s model %10.1f /s   OpenSSL %10.1f /s   ratio %.4f\n", what, model, openssl,
              model / openssl);
}

// A key and its signature of a digest, as DER for OpenSSL and as r || s and X || Y for the driver.
struct Signed {
  // A plain pointer that copies of the struct would share; main frees it once per curve.
  EVP_PKEY* key = nullptr;
  std::vector<uint8_t> digest, der, raw_sig, pub;
};

// One length serves the digest, r, s and each coordinate: 32 bytes for P-256 and 48 for P-384.
Signed ec_signed(const char* group, size_t len) {
  Signed s;
  s.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
  s.digest.assign(len, 0x5A);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(s.key, nullptr);
  size_t der_len = 0;
  EVP_PKEY_sign_init(c);
  // With no output buffer the call reports only the largest possible size. The second call sets
  // the real length, which varies with the DER integers, hence the second resize.
  EVP_PKEY_sign(c, nullptr, &der_len, s.digest.data(), len);
  s.der.resize(der_len);
  EVP_PKEY_sign(c, s.der.data(), &der_len, s.digest.data(), len);
  s.der.resize(der_len);
  EVP_PKEY_CTX_free(c);
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = s.der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der_len));
  s.raw_sig.resize(2 * len);
  // Pads with leading zeros to exactly len bytes. Without that a small r would be shorter, and s
  // would not line up at offset len.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), s.raw_sig.data(), int(len));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), s.raw_sig.data() + len, int(len));
  ECDSA_SIG_free(sig);
  std::vector<uint8_t> point(1 + 2 * len);
  size_t point_len = point.size();
  EVP_PKEY_get_octet_string_param(s.key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &point_len);
  // Drops the leading format byte of the uncompressed point: 65 bytes become the 64 of X || Y for
  // P-256.
  s.pub.assign(point.begin() + 1, point.end());
  return s;
}

bool openssl_verify(const Signed& s) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(s.key, nullptr);
  // EVP_PKEY_verify answers 0 for a mismatch and a negative value for other errors, so only 1
  // counts as success.
  bool ok = EVP_PKEY_verify_init(c) > 0 &&
            EVP_PKEY_verify(c, s.der.data(), s.der.size(), s.digest.data(), s.digest.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

}  // namespace

int main() {
  hw::qor_sss::QorSssHardware hw;
  halden::testing::World world;
  halden::testing::AppId app = world.start_app("qor_keyforge", halden::testing::uuid_of(0x51),
                                               qsss_test::idle_app, qsss_test::sss_manifest(hw));
  auto as_app = [&](const std::function<bool()>& f) {
    // The result comes back through the captured flag, which starts as false so that a callback
    // that never ran counts as a failure.
    bool ok = false;
    halden::testing::run_as(world, app, [&] { ok = f(); });
    return ok;
  };
  if (!as_app([] {
        return sss_mb_init(kSssSfrRegion, kSssSfrSize, kSssMbRegion, kSssMbSize, kSssMbIrqName) == 0;
      })) {
    std::fprintf(stderr, "sss_mb_init failed\n");
    return 1;
  }

  struct Curve {
    const char* name;
    const char* group;
    size_t len;
    int n;
  };
  for (const Curve& curve :
       {Curve{"ECDSA P-256 verify", "P-256", 32, 200}, Curve{"ECDSA P-384 verify", "P-384", 48, 100}}) {
    const size_t len = curve.len;
    const int n = curve.n;
    const char* name = curve.name;
    Signed s = ec_signed(curve.group, len);
    // Sized for the larger curve, 2 * 48 = 96 bytes, and aligned to words as sss_write_fifo
    // demands of its buffers.
    alignas(4) uint8_t q[96], sig[96], digest[48];
    std::memcpy(q, s.pub.data(), 2 * len);
    std::memcpy(sig, s.raw_sig.data(), 2 * len);
    std::memcpy(digest, s.digest.data(), len);
    double model = per_second(n, [&] {
      return as_app([&] { return ecdsa_verify(len, q, 2 * len, sig, 2 * len, digest, len) == NO_ERROR; });
    });
    // Twenty times the runs, 4000 for P-256, give the faster side a longer measurement; rates stay
    // comparable because each is divided by its own time.
    double openssl = per_second(20 * n, [&] { return openssl_verify(s); });
    report(name, model, openssl);
    EVP_PKEY_free(s.key);
  }

  EVP_PKEY* rsa = EVP_RSA_gen(4096);
  std::vector<uint8_t> digest(32, 0xA5), sig(512);
  size_t sig_len = sig.size();
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsa, nullptr);
  EVP_PKEY_sign_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  // Naming the hash makes the signer treat the 32 bytes as a finished SHA-256 digest and put the
  // matching prefix into the padding.
  EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  EVP_PKEY_sign(c, sig.data(), &sig_len, digest.data(), digest.size());
  EVP_PKEY_CTX_free(c);
  BIGNUM* n = nullptr;
  // Since n is null, the call allocates the number, and it has to be freed once the modulus is
  // exported.
  EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_N, &n);
  alignas(4) uint8_t modulus[512], signature[512], dig[32];
  BN_bn2binpad(n, modulus, 512);
  BN_free(n);
  std::memcpy(signature, sig.data(), 512);
  std::memcpy(dig, digest.data(), 32);
  // The exponent passed to the driver is 65537, the one EVP_RSA_gen uses, and 4096 bits make 512
  // bytes.
  double model = per_second(100, [&] {
    return as_app(
        [&] { return sss_mb_rsa_verify_sha256(65537, modulus, 512, signature, 512, dig, 32) == NO_ERROR; });
  });
  double openssl = per_second(2000, [&] {
    // The context is built and freed inside the timed operation, so the OpenSSL rate includes that
    // set-up.
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(rsa, nullptr);
    bool ok = EVP_PKEY_verify_init(v) > 0 && EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md(v, EVP_sha256()) > 0 &&
              EVP_PKEY_verify(v, sig.data(), sig_len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(v);
    return ok;
  });
  report("RSA-4096 check", model, openssl);
  EVP_PKEY_free(rsa);
  world.shutdown();
  return 0;
}
