// Feeds ecdsa_verify arbitrary inputs on the PKA model: byte 0 picks the curve (bit 0: P-384) and the
// model mode (bits 1-2: exact, lazy reduction, stale modulus), then the digest, r, s, X(Q) and Y(Q),
// each of the curve's coordinate length (missing bytes are zero). Invariants: the verdict is 0 or -7
// and equals OpenSSL's for every Q on the curve, except that Q = G and Q = -G are refused (-7); a Q
// off the curve is computed as given, its verdict not compared; the driver never misuses the PKA.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/ec_curves.h"
#include "crypto/ecdsa.h"
#include "halden/err.h"
#include "halden/testing.h"
#include "hw/fault.h"
#include "hw/mmio.h"
#include "hw/qor_sss/pka.h"
#include "sss/sss_mb.h"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

struct Rig {
  halden::testing::World world;
  halden::testing::Client* client = &world.client(halden::testing::uuid_of(0x51));
  hw::qor_sss::PkaWindow pka;
  Rig() {
    uintptr_t base = hw::mmio_map(pka, 0x7000);
    if (!base) violated("no PKA window");
    sss_io_base = reinterpret_cast<uint8_t*>(base);
  }
};

// OpenSSL's verdict: 1 valid, 0 invalid, -1 when Q is no point of the curve.
int openssl_verdict(const ec_curve_record& c, const uint8_t* q, const uint8_t* r, const uint8_t* s,
                    const uint8_t* digest) {
  const size_t len = c.coord_len;
  std::vector<uint8_t> point(1 + 2 * len);
  point[0] = 0x04;
  std::memcpy(point.data() + 1, q, 2 * len);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, len == 32 ? "prime256v1" : "secp384r1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  int verdict = -1;
  if (from && EVP_PKEY_fromdata_init(from) > 0 &&
      EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) > 0) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    if (check && EVP_PKEY_public_check(check) > 0) {
      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, BN_bin2bn(r, int(len), nullptr), BN_bin2bn(s, int(len), nullptr));
      unsigned char* der = nullptr;
      int der_len = i2d_ECDSA_SIG(sig, &der);
      EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
      verdict =
          v && EVP_PKEY_verify_init(v) > 0 && EVP_PKEY_verify(v, der, size_t(der_len), digest, len) == 1;
      EVP_PKEY_CTX_free(v);
      OPENSSL_free(der);
      ECDSA_SIG_free(sig);
    }
    EVP_PKEY_CTX_free(check);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig& rig = *new Rig;  // kept past exit, like the world's threads
  if (size == 0) return 0;
  const ec_curve_record& c = (data[0] & 1) ? kEcP384 : kEcP256;
  const unsigned mode = (data[0] >> 1) & 3;
  rig.pka.pka.knobs().lazy_reduction = mode == 1;
  rig.pka.pka.knobs().stale_modulus = mode == 2;
  const size_t len = c.coord_len;
  alignas(4) uint8_t in[5 * 48] = {};
  std::memcpy(in, data + 1, std::min(size - 1, 5 * len));
  const uint8_t *digest = in, *sig = in + len, *q = in + 3 * len;

  int32_t rc = 1;
  rig.client->run([&] { rc = ecdsa_verify(len, q, 2 * len, sig, 2 * len, digest, len); });
  if (rc != NO_ERROR && rc != ERR_NOT_VALID) violated("a verdict other than 0 or -7");
  if (hw::fault_count() != 0) violated("the driver misused the PKA");

  const bool g_or_neg_g = std::memcmp(q, c.g, 2 * len) == 0 || std::memcmp(q, c.neg_g, 2 * len) == 0;
  if (g_or_neg_g) {
    if (rc != ERR_NOT_VALID) violated("Q = G or -G accepted");
    return 0;
  }
  const int expected = openssl_verdict(c, q, sig, sig + len, digest);
  if (expected >= 0 && (rc == NO_ERROR) != (expected == 1)) violated("verdict differs from OpenSSL's");
  return 0;
}
