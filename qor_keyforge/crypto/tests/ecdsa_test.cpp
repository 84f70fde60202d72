// ECDSA verification on the PKA model and the ECDH input check: the built-in curve records against
// Python, the CAVP SigVer verdicts and the oracle's constructed ones (X in [n, p), infinity, e >= n,
// r changed in its last byte, s + n) in the model's normal, lazy-reduction and stale-modulus modes,
// the refusals made before any PKA operation, the length faults, the bounded wait on a PKA that
// never finishes, and the ranges and curve check of an ECDH peer point.

#include "crypto/ecdsa.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ec_curves.h"
#include "halden/err.h"
#include "halden/testing.h"
#include "hw/mmio.h"
#include "hw/qor_sss/pka.h"
#include "hw/testing.h"
#include "sss/sss_mb.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace {

using halden::testing::Client;
using halden::testing::World;
using testsupport::Bytes;

enum class Mode { kExact, kLazy, kStale };

const char* mode_name(Mode m) {
  return m == Mode::kExact ? "exact" : m == Mode::kLazy ? "lazy_reduction" : "stale_modulus";
}

// Numbers as the driver takes them: 4-byte aligned copies.
struct Aligned {
  explicit Aligned(const Bytes& b) : bytes(b.size()) {
    if (!b.empty()) std::memcpy(words(), b.data(), b.size());
  }
  uint8_t* words() { return reinterpret_cast<uint8_t*>(storage.data()); }
  std::vector<uint32_t> storage = std::vector<uint32_t>(64);
  std::vector<uint8_t> bytes;
};

std::vector<Bytes> oracle_lines(const std::vector<std::string>& args) {
  testsupport::OracleResult r = testsupport::run_oracle(EC_ORACLE, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Bytes> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::string hex = line.substr(line.find(' ') == std::string::npos ? 0 : line.find(' ') + 1);
    out.push_back(testsupport::from_hex(hex.size() % 2 ? "0" + hex : hex));
  }
  return out;
}

class PkaDriver : public hw::testing::HwTest {
 public:
  void SetUp() override {
    HwTest::SetUp();
    world_ = std::make_unique<World>();
    client_ = &world_->client(halden::testing::uuid_of(0x51));
    base_ = hw::mmio_map(pka_, 0x7000);
    ASSERT_NE(base_, 0u);
    sss_io_base = reinterpret_cast<uint8_t*>(base_);
  }
  void TearDown() override {
    EXPECT_TRUE(world_->shutdown().empty());
    world_.reset();
    hw::mmio_unmap(base_);
    sss_io_base = nullptr;
    HwTest::TearDown();
  }
  void set_mode(Mode m) {
    pka_.pka.knobs().lazy_reduction = m == Mode::kLazy;
    pka_.pka.knobs().stale_modulus = m == Mode::kStale;
  }
  int32_t verify(size_t coord, const Bytes& q, const Bytes& sig, const Bytes& digest) {
    Aligned aq(q), as(sig), ad(digest);
    int32_t rc = 1;
    client_->run([&] {
      rc = ecdsa_verify(coord, aq.words(), q.size(), as.words(), sig.size(), ad.words(), digest.size());
    });
    return rc;
  }
  int32_t validate(size_t shr_len, const Bytes* prv, uint32_t key_type, const Bytes& pub) {
    Aligned shr{Bytes(shr_len)}, ap{pub}, apriv{prv ? *prv : Bytes()};
    return sss_ecdh_p256_validate_inputs(shr.words(), shr_len, prv ? apriv.words() : nullptr,
                                         prv ? prv->size() : 0, key_type, ap.words(), pub.size());
  }

  hw::qor_sss::PkaWindow pka_;
  std::unique_ptr<World> world_;
  Client* client_ = nullptr;
  uintptr_t base_ = 0;
};

Bytes field(const uint8_t* p, size_t len) {
  return Bytes(p, p + len);
}

// Every field of both records, against the values Python derives from the standard's constants;
// the bytes past the coordinate length are zero.
TEST(EcCurveRecords, MatchPython) {
  for (const auto& [name, rec] : {std::pair{"P-256", &kEcP256}, std::pair{"P-384", &kEcP384}}) {
    SCOPED_TRACE(name);
    std::vector<Bytes> v = oracle_lines({"records", name});
    ASSERT_EQ(v.size(), 11u);
    const size_t L = rec->coord_len;
    EXPECT_EQ(rec->digest_len, L);
    EXPECT_EQ(rec->public_key_len, 2 * L);
    EXPECT_EQ(rec->signature_len, 2 * L);
    const uint8_t* fields[] = {rec->p, rec->n, rec->n_minus_2, rec->r2_mod_p, rec->r2_mod_n};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(field(fields[i], L), v[i]) << "field " << i;
      EXPECT_EQ(field(fields[i] + L, 48 - L), Bytes(48 - L, 0)) << "field " << i;
    }
    Bytes g = v[5], neg_g = v[5];
    g.insert(g.end(), v[6].begin(), v[6].end());
    neg_g.insert(neg_g.end(), v[7].begin(), v[7].end());
    g.resize(96);
    neg_g.resize(96);
    EXPECT_EQ(field(rec->g, 96), g);
    EXPECT_EQ(field(rec->neg_g, 96), neg_g);
    EXPECT_EQ(field(rec->gx_r, L), v[8]);
    EXPECT_EQ(field(rec->gy_r, L), v[9]);
    EXPECT_EQ(field(rec->b, L), v[10]);
  }
}

struct SigVerCase {
  const char* section;
  size_t coord;
  Mode mode;
};

void PrintTo(const SigVerCase& c, std::ostream* os) {
  *os << c.section << " " << mode_name(c.mode);
}

class SigVer : public PkaDriver, public ::testing::WithParamInterface<SigVerCase> {};

// Every verdict of the CAVP section agrees, in every model mode (so no reduction step is missing
// and every change of modulus carries the re-derivation bit); a passing vector with one digest bit
// flipped fails. Every field of every vector is used.
TEST_P(SigVer, VerdictsMatchCavp) {
  const SigVerCase c = GetParam();
  set_mode(c.mode);
  int seen = 0, passing = 0;
  for (testsupport::VectorBlock& b :
       testsupport::read_vector_file("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
    if (!b.section().count(c.section)) continue;
    const Bytes msg = b.take_hex("Msg");
    Bytes q = b.take_hex("Qx"), qy = b.take_hex("Qy"), sig = b.take_hex("R"), s = b.take_hex("S");
    q.insert(q.end(), qy.begin(), qy.end());
    sig.insert(sig.end(), s.begin(), s.end());
    const bool valid = b.take("Result")[0] == 'P';
    Bytes digest(c.coord);
    if (c.coord == 32)
      SHA256(msg.data(), msg.size(), digest.data());
    else
      SHA384(msg.data(), msg.size(), digest.data());
    EXPECT_EQ(verify(c.coord, q, sig, digest), valid ? NO_ERROR : ERR_NOT_VALID) << "line " << b.line();
    if (valid) {
      ++passing;
      digest[c.coord - 1] ^= 0x01;
      EXPECT_EQ(verify(c.coord, q, sig, digest), ERR_NOT_VALID)
          << "line " << b.line() << ", digest bit flipped";
    }
    EXPECT_TRUE(b.unconsumed().empty());
    ++seen;
  }
  EXPECT_EQ(seen, 15);
  EXPECT_GT(passing, 0);
}

// Verdicts on vectors the published sets lack, built by the oracle with plain arithmetic on the
// curve, in every model mode: a valid signature whose X(u1 G + u2 Q) = n + 3 lies in [n, p), so that
// only the reduction of X mod n makes it verify (r = 3, Q solved for); a sum at the point at
// infinity; a digest e >= n; an r that differs from the true X only in its last byte, with s made
// for it, so that u1 G + u2 Q keeps the true X (a comparison of part of the bytes takes it); a valid
// signature with a small s, and the same with s + n sent for s (only the check s < n refuses it).
TEST_P(SigVer, ConstructedVerdicts) {
  const SigVerCase c = GetParam();
  set_mode(c.mode);
  testsupport::OracleResult r =
      testsupport::run_oracle(EC_ORACLE, {"verdicts", c.coord == 32 ? "P-256" : "P-384"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, verdict, q, sig_r, sig_s, e;
    fields >> name >> verdict >> q >> sig_r >> sig_s >> e;
    EXPECT_EQ(verify(c.coord, testsupport::from_hex(q), testsupport::from_hex(sig_r + sig_s),
                     testsupport::from_hex(e)),
              verdict == "1" ? NO_ERROR : ERR_NOT_VALID)
        << name;
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"x_above_n", "infinity", "digest_above_n", "r_last_byte", "small_s",
                                          "s_plus_n"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, SigVer,
                         ::testing::Values(SigVerCase{"P-256,SHA-256", 32, Mode::kExact},
                                           SigVerCase{"P-256,SHA-256", 32, Mode::kLazy},
                                           SigVerCase{"P-256,SHA-256", 32, Mode::kStale},
                                           SigVerCase{"P-384,SHA-384", 48, Mode::kExact},
                                           SigVerCase{"P-384,SHA-384", 48, Mode::kLazy},
                                           SigVerCase{"P-384,SHA-384", 48, Mode::kStale}),
                         [](const ::testing::TestParamInfo<SigVerCase>& p) {
                           return std::string(p.param.coord == 32 ? "P256_" : "P384_") +
                                  mode_name(p.param.mode);
                         });

Bytes be(const uint8_t* p, size_t len) {
  return Bytes(p, p + len);
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A valid P-256 signature of SigVer's first passing vector, to change one input at a time.
struct Known {
  Bytes q, r, s, digest;
};
Known known_p256() {
  Known k;
  for (testsupport::VectorBlock& b :
       testsupport::read_vector_file("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
    if (!b.section().count("P-256,SHA-256") || b.take("Result")[0] != 'P') continue;
    const Bytes msg = b.take_hex("Msg");
    k.q = concat(b.take_hex("Qx"), b.take_hex("Qy"));
    k.r = b.take_hex("R");
    k.s = b.take_hex("S");
    k.digest.resize(32);
    SHA256(msg.data(), msg.size(), k.digest.data());
    break;
  }
  return k;
}

Bytes minus_one(Bytes v) {
  for (size_t i = v.size(); i-- > 0;)
    if (v[i]-- != 0) break;
  return v;
}

// The refusals made before the PKA is touched (-7 without an operation); r = n - 1 goes through to
// the PKA; lengths of another curve are -8.
TEST_F(PkaDriver, RefusalsBeforeAnyOperation) {
  const Known k = known_p256();
  ASSERT_EQ(verify(32, k.q, concat(k.r, k.s), k.digest), NO_ERROR);
  const Bytes n = be(kEcP256.n, 32), zero(32, 0);
  struct Row {
    const char* name;
    Bytes q, r, s;
    int32_t want;
    bool reaches_pka;
  };
  const Row rows[] = {
      {"r = 0", k.q, zero, k.s, ERR_NOT_VALID, false},
      {"s = 0", k.q, k.r, zero, ERR_NOT_VALID, false},
      {"r = n", k.q, n, k.s, ERR_NOT_VALID, false},
      {"s = n", k.q, k.r, n, ERR_NOT_VALID, false},
      {"Q = 0", Bytes(64, 0), k.r, k.s, ERR_NOT_VALID, false},
      {"Q = G", be(kEcP256.g, 64), k.r, k.s, ERR_NOT_VALID, false},
      {"Q = -G", be(kEcP256.neg_g, 64), k.r, k.s, ERR_NOT_VALID, false},
      {"r = n - 1", k.q, minus_one(n), k.s, ERR_NOT_VALID, true},
      {"s = n - 1", k.q, k.r, minus_one(n), ERR_NOT_VALID, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pka_.pka.clear_operations();
    EXPECT_EQ(verify(32, row.q, concat(row.r, row.s), k.digest), row.want);
    EXPECT_EQ(!pka_.pka.operations().empty(), row.reaches_pka);
  }
  pka_.pka.clear_operations();
  const Bytes sig = concat(k.r, k.s);
  EXPECT_EQ(verify(48, k.q, sig, k.digest), ERR_INVALID_ARGS) << "P-256 lengths as P-384";
  EXPECT_EQ(verify(40, k.q, sig, k.digest), ERR_INVALID_ARGS) << "unknown curve";
  EXPECT_EQ(verify(32, k.q, sig, Bytes(48, 1)), ERR_INVALID_ARGS) << "digest length";
  EXPECT_TRUE(pka_.pka.operations().empty());
}

// The re-derivation bit is set exactly where the modulus slot changes, and on the first operation
// after set-up, also when the previous verification ended on the same slot (two verifications).
TEST_F(PkaDriver, RederivationBitFollowsTheModulusSlot) {
  const Known k = known_p256();
  ASSERT_EQ(verify(32, k.q, concat(k.r, k.s), k.digest), NO_ERROR);
  ASSERT_EQ(verify(32, k.q, concat(k.r, k.s), k.digest), NO_ERROR);
  const std::vector<hw::qor_sss::Pka::Operation> ops = pka_.pka.operations();
  constexpr size_t kPerVerification = 22;
  ASSERT_EQ(ops.size(), 2 * kPerVerification);
  uint32_t previous = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const uint32_t slot = (ops[i].operand >> 8) & 0xFF;
    const bool first = i % kPerVerification == 0;
    EXPECT_EQ((ops[i].command & 0x10) != 0, first || slot != previous) << "operation " << i;
    EXPECT_TRUE(ops[i].ran);
    previous = slot;
  }
}

// One operation as "op <code> (A, B, modulus, destination)".
std::string pka_op(unsigned code, unsigned a, unsigned b, unsigned m, unsigned d) {
  char line[64];
  std::snprintf(line, sizeof line, "op %x (%u, %u, %u, %u)", code, a, b, m, d);
  return line;
}

// One verification as the PKA sees it, in order: the control word, each slot load (the slot whose
// bit the driver cleared), each operation with its operands, the dual multiplication's set-up
// word, and the reads of slot 10 at the end, from its most significant word.
TEST_F(PkaDriver, VerificationRunsTheOperationsInTheirOrder) {
  const Known k = known_p256();
  pka_.clear_trace();
  ASSERT_EQ(verify(32, k.q, concat(k.r, k.s), k.digest), NO_ERROR);
  using hw::qor_sss::Pka;
  const uint64_t slot10 = Pka::kRegSlots + Pka::kSlotStride * 10;
  std::vector<std::string> seen;
  uint64_t slot_map = 0, operand = 0;
  for (const hw::Access& a : pka_.trace()) {
    if (!a.write) {
      if (a.offset == Pka::kRegSlotMap) slot_map = a.value;
      if (a.offset >= slot10 && a.offset < slot10 + Pka::kSlotStride)
        seen.push_back("read " + std::to_string((a.offset - slot10) / 4));
    } else if (a.offset == Pka::kRegControl) {
      seen.push_back("control " + testsupport::to_hex(Bytes{uint8_t(a.value >> 8), uint8_t(a.value)}));
    } else if (a.offset == Pka::kRegSlotMap) {
      const uint64_t cleared = slot_map & ~a.value;
      seen.push_back("load " + std::to_string(cleared ? __builtin_ctzll(cleared) : -1));
    } else if (a.offset == Pka::kRegDualMulSetup) {
      seen.push_back("dual set-up " + std::to_string(a.value));
    } else if (a.offset == Pka::kRegOperand) {
      operand = a.value;
    } else if (a.offset == Pka::kRegCommand) {
      seen.push_back(pka_op(unsigned(a.value >> 8), unsigned(operand >> 24), unsigned(operand >> 16) & 0xFF,
                            unsigned(operand >> 8) & 0xFF, unsigned(operand) & 0xFF));
    }
  }
  // Pair P: modulus slot 0, R^2 slot 1; pair N: 2 and 3.
  struct Pair {
    unsigned m, r2;
  };
  const Pair P{0, 1}, N{2, 3};
  auto to_mont = [](unsigned x, Pair p) { return pka_op(0x0, x, p.r2, p.m, x); };
  auto from_mont = [](unsigned x, Pair p) { return pka_op(0x1, x, 0, p.m, x); };
  auto reduce = [](unsigned x, Pair p) { return pka_op(0x2, x, p.m, p.m, x); };
  const std::vector<std::string> expected = {
      "control 0700", "load 0", "load 1", "load 2", "load 3",
      // w = s^(n - 2)
      "load 4", to_mont(4, N), reduce(4, N), "load 5", pka_op(0x4, 4, 5, N.m, 8),
      // u1 = e w
      "load 4", to_mont(4, N), pka_op(0x0, 8, 4, N.m, 4), from_mont(4, N), reduce(4, N),
      // G
      "load 5", "load 6",
      // u2 = r w
      "load 7", to_mont(7, N), pka_op(0x0, 8, 7, N.m, 7), from_mont(7, N), reduce(7, N),
      // Q
      "load 8", to_mont(8, P), reduce(8, P), "load 9", to_mont(9, P),
      // X(u1 G + u2 Q), brought below p, then reduced mod n
      "dual set-up 0", pka_op(0xD, 4, 7, P.m, 10), reduce(10, P), from_mont(10, P), reduce(10, P),
      to_mont(10, N), reduce(10, N), from_mont(10, N), reduce(10, N), "read 7", "read 6", "read 5", "read 4",
      "read 3", "read 2", "read 1", "read 0"};
  EXPECT_EQ(seen, expected);
}

std::string escape_regex(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (std::strchr("\\^$.|?*+()[]{}", ch)) out += '\\';
    out += ch;
  }
  return out;
}

// A PKA operation that never finishes: the wait gives up after 100 ms of the clock, logs the
// register and ends the app through the assertion.
TEST_F(PkaDriver, NeverFinishingOperationEndsTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Known k = known_p256();
  EXPECT_DEATH(
      {
        pka_.pka.knobs().never_finish = true;
        world_->set_gettime_step_ns(10000000);
        verify(32, k.q, concat(k.r, k.s), k.digest);
      },
      escape_regex("sss-wait: ") + "[0-9]+" + escape_regex(": Waiting for PKA sfr1=0x00000001 timedout\n") +
          "(.|\n)*" +
          escape_regex(
              "Assert fail: (mmio_read32((volatile uint32_t *)(((sss_io_base + 0x00004000) + 0x0004))) & "
              "mask) == val ("));
}

// The ECDH peer-point check: each length, type and range fault, and the curve check that refuses
// points off P-256 (X = p - 1 is below p but no point of the curve has it).
TEST_F(PkaDriver, EcdhInputCheck) {
  std::vector<Bytes> edge = oracle_lines({"edge", "P-256"});
  ASSERT_EQ(edge.size(), 3u);
  ASSERT_EQ(edge[2], Bytes{0}) << "a P-256 point with X = p - 1 exists";
  const Bytes g = be(kEcP256.g, 64), p = be(kEcP256.p, 32), gx = be(kEcP256.g, 32),
              gy = be(kEcP256.g + 32, 32);
  const Bytes key(32, 0x11), short_key(28, 0x11);
  Bytes off_curve = g;
  off_curve.back() ^= 1;
  struct Row {
    const char* name;
    size_t shr_len;
    const Bytes* prv;
    uint32_t key_type;
    Bytes pub;
    int32_t want;
  };
  const Row rows[] = {
      {"G with a given key", 32, &key, 1, g, NO_ERROR},
      {"G with the device key", 32, nullptr, 2, g, NO_ERROR},
      {"Y = p - y, just below p", 32, nullptr, 2, concat(edge[0], edge[1]), NO_ERROR},
      {"secret buffer of 28", 28, nullptr, 2, g, ERR_INVALID_ARGS},
      {"key type 3", 32, nullptr, 3, g, ERR_INVALID_ARGS},
      {"peer key of 60 bytes", 32, nullptr, 2, Bytes(g.begin(), g.end() - 4), ERR_INVALID_ARGS},
      {"given key of 28 bytes", 32, &short_key, 1, g, ERR_INVALID_ARGS},
      {"device key with a private key", 32, &key, 2, g, ERR_INVALID_ARGS},
      {"all zero", 32, nullptr, 2, Bytes(64, 0), ERR_INVALID_ARGS},
      {"X = p", 32, nullptr, 2, concat(p, gy), ERR_INVALID_ARGS},
      {"Y = p", 32, nullptr, 2, concat(gx, p), ERR_INVALID_ARGS},
      {"X = p - 1, off the curve", 32, nullptr, 2, concat(minus_one(p), gy), ERR_INVALID_ARGS},
      {"G with Y changed, off the curve", 32, &key, 1, off_curve, ERR_INVALID_ARGS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(validate(row.shr_len, row.prv, row.key_type, row.pub), row.want);
  }
}

}  // namespace
