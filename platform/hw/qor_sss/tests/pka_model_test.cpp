// The PKA model on its own window, through its registers only: the arithmetic against Python in
// the normal and lazy-reduction modes, the stale-modulus mode, the dual scalar multiplication
// against python3-cryptography with doubling, inverse points and infinity, the misuse it refuses,
// and the busy bit with its never-finishing knob.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hw/fault.h"
#include "hw/mmio.h"
#include "hw/qor_sss/pka.h"
#include "hw/testing.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace {

using hw::qor_sss::Pka;
using hw::qor_sss::PkaWindow;
using testsupport::Bytes;

constexpr uint32_t kP256Control = 0x700, kP384Control = 0x501;

class PkaModel : public hw::testing::HwTest {
 public:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(dev_, 0x7000);
    ASSERT_NE(base_, 0u);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  uint32_t r32(uint32_t off) { return mmio_read32(base_ + off); }
  void w32(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }

  // A big-endian number into a slot, all 18 words, and its bit in the slot map cleared.
  void load(uint32_t slot, const Bytes& be) {
    for (uint32_t w = 0; w < Pka::kSlotWords; ++w) {
      uint32_t v = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        size_t from_end = 4 * w + i;
        if (from_end < be.size()) v |= uint32_t(be[be.size() - 1 - from_end]) << (8 * i);
      }
      w32(Pka::kRegSlots + Pka::kSlotStride * slot + 4 * w, v);
    }
    w32(Pka::kRegSlotMap, r32(Pka::kRegSlotMap) & ~(1u << slot));
  }
  // One operation, polled to its end.
  void op(uint32_t code, uint32_t a, uint32_t b, uint32_t m, uint32_t d, bool rederive) {
    w32(Pka::kRegOperand, a << 24 | b << 16 | m << 8 | d);
    w32(Pka::kRegFormat, Pka::kFormatWord);
    w32(Pka::kRegOpArm, 1);
    w32(Pka::kRegCommand, code << 8 | 0x01 | (rederive ? 0x10 : 0));
    while (r32(Pka::kRegCommand) & 1) {
    }
  }
  Bytes slot(uint32_t s, size_t len) { return dev_.pka.slot_bytes(s, len); }

  PkaWindow dev_;
  uintptr_t base_ = 0;
};

Bytes random_bytes(size_t len, std::mt19937& rng) {
  Bytes b(len);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Python evaluates each expression over the named hex integers; one big-endian hex line each.
std::vector<Bytes> python_values(const std::vector<std::pair<std::string, Bytes>>& names,
                                 const std::vector<std::string>& exprs, size_t len) {
  std::string code =
      "import sys\nv = dict(a.split('=') for a in sys.argv[1:])\n"
      "g = {k: int(x, 16) for k, x in v.items()}\n";
  for (const std::string& e : exprs)
    code += "print((eval('" + e + "', g)).to_bytes(" + std::to_string(len) + ", 'big').hex())\n";
  std::vector<std::string> args;
  for (const auto& [name, value] : names) args.push_back(name + "=" + testsupport::to_hex(value));
  testsupport::OracleResult r = testsupport::run_oracle_code(code, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Bytes> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(testsupport::from_hex(line));
  EXPECT_EQ(out.size(), exprs.size());
  out.resize(exprs.size());
  return out;
}

// a - b of two big-endian numbers of one length, and whether it went below 0.
std::pair<Bytes, bool> minus(const Bytes& a, const Bytes& b) {
  Bytes diff(a.size());
  int borrow = 0;
  for (size_t k = a.size(); k-- > 0;) {
    int v = int(a[k]) - int(b[k]) - borrow;
    borrow = v < 0;
    diff[k] = uint8_t(v + (borrow ? 256 : 0));
  }
  return {diff, borrow != 0};
}

struct Size {
  const char* name;
  uint32_t control;
  size_t len;  // operand bytes
  unsigned r_bits;
};
constexpr Size kSizes[] = {{"P256", kP256Control, 32, 288}, {"P384", kP384Control, 48, 448}};

struct ArithCase {
  Size size;
  bool lazy;
};

void PrintTo(const ArithCase& c, std::ostream* os) {
  *os << c.size.name << (c.lazy ? " lazy" : " exact");
}

class PkaArithmetic : public PkaModel, public ::testing::WithParamInterface<ArithCase> {};

// Every operation code on random operands, with the R of the control word. Lazily reduced results
// must still be congruent and lie in [M, 2M); the reduction always gives [0, M).
TEST_P(PkaArithmetic, MatchesPython) {
  const ArithCase c = GetParam();
  dev_.pka.knobs().lazy_reduction = c.lazy;
  std::mt19937 rng(c.size.control + c.lazy);
  Bytes m = random_bytes(c.size.len, rng), a = random_bytes(c.size.len, rng),
        b = random_bytes(c.size.len, rng);
  m[0] |= 0x80, m.back() |= 1, a[0] &= 0x7F, b[0] &= 0x7F;
  const Bytes e = random_bytes(8, rng), wide = random_bytes(70, rng);
  w32(Pka::kRegControl, c.size.control);
  load(0, m);
  load(4, a);
  load(5, b);
  load(6, e);
  load(7, wide);
  op(Pka::kOpMontMul, 4, 5, 0, 10, true);
  op(Pka::kOpFromMont, 4, 0, 0, 11, false);
  op(Pka::kOpReduce, 7, 0, 0, 12, false);
  op(Pka::kOpExp, 4, 6, 0, 13, false);
  const std::string rinv = "pow(2 ** " + std::to_string(c.size.r_bits) + ", -1, m)";
  const std::string r = "2 ** " + std::to_string(c.size.r_bits);
  std::vector<Bytes> want = python_values({{"m", m}, {"a", a}, {"b", b}, {"e", e}, {"w", wide}},
                                          {"a * b * " + rinv + " % m", "a * " + rinv + " % m", "w % m",
                                           "pow(a * " + rinv + ", e, m) * " + r + " % m", "m"},
                                          c.size.len + 1);
  ASSERT_EQ(want.size(), 5u);
  const Bytes modulus = want[4];
  EXPECT_EQ(slot(12, c.size.len + 1), want[2]) << "reduction";
  const uint32_t lazy_slots[] = {10, 11, 13};
  for (size_t i = 0; i < 3; ++i) {
    Bytes got = slot(lazy_slots[i], c.size.len + 1);
    if (!c.lazy) {
      EXPECT_EQ(got, want[i == 2 ? 3 : i]) << "slot " << lazy_slots[i];
      continue;
    }
    auto [diff, borrow] = minus(got, modulus);
    EXPECT_FALSE(borrow) << "slot " << lazy_slots[i] << " below M in lazy mode";
    EXPECT_EQ(diff, want[i == 2 ? 3 : i]) << "slot " << lazy_slots[i];
  }
  const Bytes whole = slot(10, 4 * Pka::kSlotWords);
  EXPECT_EQ(Bytes(whole.begin(), whole.end() - c.size.len - 1), Bytes(whole.size() - c.size.len - 1, 0))
      << "words above the result";
}

std::string arith_name(const ::testing::TestParamInfo<ArithCase>& info) {
  return std::string(info.param.size.name) + (info.param.lazy ? "_lazy" : "_exact");
}

INSTANTIATE_TEST_SUITE_P(Modes, PkaArithmetic,
                         ::testing::Values(ArithCase{kSizes[0], false}, ArithCase{kSizes[0], true},
                                           ArithCase{kSizes[1], false}, ArithCase{kSizes[1], true}),
                         arith_name);

// Two moduli in slots 0 and 2. A reduction by slot 2 without the 0x10 bit, right after slot 0's
// constants were derived, uses slot 2 in the normal mode and slot 0's modulus in the stale mode;
// with the bit both modes use slot 2. So does a modulus reloaded into the same slot.
TEST_F(PkaModel, StaleModulusModeKeepsTheDerivedModulus) {
  std::mt19937 rng(7);
  Bytes m1 = random_bytes(32, rng), m2 = random_bytes(32, rng), x = random_bytes(64, rng);
  m1[0] |= 0x80, m1.back() |= 1, m2[0] = 0x40, m2.back() |= 1;
  std::vector<Bytes> want = python_values({{"a", m1}, {"b", m2}, {"x", x}}, {"x % a", "x % b"}, 33);
  ASSERT_EQ(want.size(), 2u);
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "normal");
    dev_.pka.knobs().stale_modulus = stale;
    w32(Pka::kRegControl, kP256Control);
    load(0, m1);
    load(2, m2);
    load(4, x);
    op(Pka::kOpReduce, 4, 0, 0, 5, true);
    EXPECT_EQ(slot(5, 33), want[0]);
    op(Pka::kOpReduce, 4, 2, 2, 6, false);
    EXPECT_EQ(slot(6, 33), want[stale ? 0 : 1]);
    op(Pka::kOpReduce, 4, 2, 2, 7, true);
    EXPECT_EQ(slot(7, 33), want[1]);
    load(2, m1);
    op(Pka::kOpReduce, 4, 2, 2, 8, false);
    EXPECT_EQ(slot(8, 33), want[stale ? 1 : 0]);
  }
}

struct DualCase {
  const char* name;
  Size size;
  const char* u1;
  const char* u2;
  const char* d;  // Q = d * G
};

void PrintTo(const DualCase& c, std::ostream* os) {
  *os << c.name;
}

class PkaDualMul : public PkaModel, public ::testing::WithParamInterface<DualCase> {};

// X(u1 G + u2 Q) R mod p against python3-cryptography's (u1 + u2 d) G, in Montgomery form as the
// operation leaves it; the sums that reach infinity give 0.
TEST_P(PkaDualMul, MatchesCryptography) {
  const DualCase c = GetParam();
  testsupport::OracleResult r = testsupport::run_oracle(
      EC_ORACLE, {"dual", c.size.control == kP256Control ? "P-256" : "P-384", c.u1, c.u2, c.d});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Bytes> v;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) v.push_back(testsupport::from_hex(line));
  ASSERT_EQ(v.size(), 6u);
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "exact");
    dev_.pka.knobs().lazy_reduction = lazy;
    w32(Pka::kRegControl, c.size.control);
    load(0, v[0]);
    load(4, testsupport::from_hex(c.u1));
    load(5, v[1]);
    load(6, v[2]);
    load(7, testsupport::from_hex(c.u2));
    load(8, v[3]);
    load(9, v[4]);
    w32(Pka::kRegDualMulSetup, 0);
    op(Pka::kOpDualMul, 4, 7, 0, 10, true);
    op(Pka::kOpReduce, 10, 0, 0, 11, false);
    EXPECT_EQ(slot(11, c.size.len), v[5]);
  }
}

constexpr const char* kN256Minus1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
constexpr const char* kN384Minus1 =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52972";

INSTANTIATE_TEST_SUITE_P(
    Cases, PkaDualMul,
    ::testing::Values(DualCase{"P256_general", kSizes[0], "5a1e09d3c3b0e4f7",
                               "0123456789abcdef0f1e2d3c4b5a6978", "3c9d0b1e77aa0155"},
                      DualCase{"P256_doubling", kSizes[0], "01234567", "01234567", "01"},
                      DualCase{"P256_inverse_points", kSizes[0], "77", "77", kN256Minus1},
                      DualCase{"P256_sum_is_infinity", kSizes[0], "01", kN256Minus1, "01"},
                      DualCase{"P256_zero_first_scalar", kSizes[0], "00", "abcdef", "99"},
                      DualCase{"P384_general", kSizes[1], "c0ffee1234567890abcdef", "fedcba9876543210",
                               "5eed"},
                      DualCase{"P384_doubling", kSizes[1], "42", "42", "01"},
                      DualCase{"P384_inverse_points", kSizes[1], "03", "03", kN384Minus1}),
    [](const ::testing::TestParamInfo<DualCase>& p) { return std::string(p.param.name); });

// Each misuse is a model fault, and the refused operation leaves its destination as it was.
TEST_F(PkaModel, MisuseIsRefused) {
  struct Case {
    const char* name;
    std::function<void(PkaModel&)> drive;
    const char* says;
  };
  const Case cases[] = {
      {"no 0x000C write",
       [](PkaModel& t) {
         t.w32(Pka::kRegOperand, 0x04000005);
         t.w32(Pka::kRegFormat, Pka::kFormatWord);
         t.w32(Pka::kRegCommand, 0x211);
       },
       "0x000C"},
      {"wrong format word",
       [](PkaModel& t) {
         t.w32(Pka::kRegOperand, 0x04000005);
         t.w32(Pka::kRegFormat, 0x000C2200);
         t.w32(Pka::kRegOpArm, 1);
         t.w32(Pka::kRegCommand, 0x211);
       },
       "format word"},
      {"unknown code", [](PkaModel& t) { t.op(0x3, 4, 0, 0, 5, true); }, "unknown operation code"},
      {"reduction with operand B not the modulus",
       [](PkaModel& t) { t.op(Pka::kOpReduce, 4, 1, 0, 5, true); }, "operand B"},
      {"slot bit left set",
       [](PkaModel& t) {
         t.w32(Pka::kRegSlots + Pka::kSlotStride * 4, 9);
         t.op(Pka::kOpReduce, 4, 0, 0, 5, true);
       },
       "slot 4 read while its bit"},
      {"first operation without 0x10", [](PkaModel& t) { t.op(Pka::kOpReduce, 4, 0, 0, 5, false); },
       "0x10 missing"},
      {"dual multiplication without 0x4018", [](PkaModel& t) { t.op(Pka::kOpDualMul, 4, 7, 0, 5, true); },
       "0x4018"},
      {"even modulus",
       [](PkaModel& t) {
         t.load(0, testsupport::from_hex("10"));
         t.op(Pka::kOpReduce, 4, 0, 0, 5, true);
       },
       "even"},
      {"unknown control word",
       [](PkaModel& t) {
         t.w32(Pka::kRegControl, 0x600);
         t.op(Pka::kOpReduce, 4, 0, 0, 5, true);
       },
       "control word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w32(Pka::kRegControl, kP256Control);
    load(0, testsupport::from_hex("fffffffd"));
    load(4, testsupport::from_hex("12345678"));
    load(5, testsupport::from_hex("abcd"));
    c.drive(*this);
    while (r32(Pka::kRegCommand) & 1) {
    }
    std::vector<hw::Fault> faults = hw::take_faults();
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults.back().message.find(c.says), std::string::npos) << faults.back().message;
    EXPECT_EQ(slot(5, 4), testsupport::from_hex("0000abcd"));
    ASSERT_FALSE(dev_.pka.operations().empty());
    EXPECT_FALSE(dev_.pka.operations().back().ran);
  }
}

// Busy for the polls the knob gives; a never-finishing operation stays busy (the driver's bounded
// wait must end it) until the safety valve, which is a fault; writes while busy are refused.
TEST_F(PkaModel, BusyBitAndNeverFinishing) {
  dev_.pka.knobs().busy_polls = 3;
  w32(Pka::kRegControl, kP256Control);
  load(0, testsupport::from_hex("fffffffd"));
  load(4, testsupport::from_hex("12345678"));
  w32(Pka::kRegOperand, 0x04000005);
  w32(Pka::kRegFormat, Pka::kFormatWord);
  w32(Pka::kRegOpArm, 1);
  w32(Pka::kRegCommand, 0x211);
  EXPECT_EQ(r32(Pka::kRegCommand), 1u);
  w32(Pka::kRegOperand, 0);
  EXPECT_NE(hw::take_faults().at(0).message.find("while an operation runs"), std::string::npos);
  EXPECT_EQ(r32(Pka::kRegCommand), 1u);
  EXPECT_EQ(r32(Pka::kRegCommand), 1u);
  EXPECT_EQ(r32(Pka::kRegCommand), 0u);

  dev_.pka.knobs().never_finish = true;
  w32(Pka::kRegOpArm, 1);
  w32(Pka::kRegCommand, 0x211);
  uint64_t polls = 0;
  while (r32(Pka::kRegCommand) & 1) ++polls;
  EXPECT_EQ(polls, Pka::kSafetyValvePolls);
  std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].message.find("safety valve"), std::string::npos);
}

}  // namespace
