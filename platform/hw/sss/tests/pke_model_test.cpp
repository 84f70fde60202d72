// The public-key engine model on its own, through its registers only: exponentiation with the
// Montgomery constant of each size, a wrong R^2 giving a wrong result, the lazy Montgomery product,
// misuse, an even modulus, and the busy bit with its safety valve.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hw/fault.h"
#include "hw/mmio.h"
#include "hw/sss/sss_hardware.h"
#include "hw/testing.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace {

using testsupport::Bytes;

constexpr uint32_t kSize = 0x4000, kCommand = 0x4004, kOperand = 0x4008, kParameter = 0x400C, kFlags = 0x4010;
constexpr uint32_t kParameterValue = 0x00082440;

// Python evaluates `expr` over the hex arguments a, b, n (as integers) and prints it as `len` bytes.
Bytes python_value(const std::string& expr, const Bytes& a, const Bytes& b, const Bytes& n, size_t len) {
  testsupport::OracleResult r =
      testsupport::run_oracle_code("import sys\na, b, n = (int(x, 16) for x in sys.argv[1:4])\nprint((" +
                                       expr + ").to_bytes(" + std::to_string(len) + ", 'big').hex())",
                                   {testsupport::to_hex(a), testsupport::to_hex(b), testsupport::to_hex(n)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return testsupport::from_hex(r.out.substr(0, r.out.find('\n')));
}

class PkeModel : public hw::testing::HwTest {
 public:
  void SetUp() override {
    HwTest::SetUp();
    base_ = hw::mmio_map(hw_.engine, hw::sss::kEngineWindowSize);
    ASSERT_NE(base_, 0u);
  }
  void TearDown() override {
    hw::mmio_unmap(base_);
    HwTest::TearDown();
  }
  uint32_t r32(uint32_t off) { return mmio_read32(base_ + off); }
  void w32(uint32_t off, uint32_t v) { mmio_write32(base_ + off, v); }

  // A big-endian number into slot s, least significant word first; the slot's load flag cleared.
  void load(uint32_t s, const Bytes& be) {
    for (uint32_t w = 0; w < 144; ++w) {
      uint32_t v = 0;
      if (w < be.size() / 4) {
        const uint8_t* p = be.data() + be.size() - 4 * (w + 1);
        v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      }
      w32(0x5000 + 0x240 * s + 4 * w, v);
    }
    w32(kFlags, 0);
  }
  // Runs one command and polls it to its end; the number of busy reads.
  uint64_t run(uint32_t operand, uint32_t command) {
    w32(kOperand, operand);
    w32(kParameter, kParameterValue);
    w32(kCommand, command);
    uint64_t busy = 0;
    while (r32(kCommand) & 1) ++busy;
    return busy;
  }
  void modexp() {
    run(0x02030004, 0x3011);
    run(0x04010005, 0x3411);
    run(0x05000006, 0x3111);
    run(0x06000007, 0x3211);
  }

  hw::sss::SssHardware hw_;
  uintptr_t base_ = 0;
};

struct Operands {
  Bytes n, base, e;
};

Operands random_operands(size_t k, uint32_t e, unsigned seed) {
  std::mt19937 rng(seed);
  Operands o{Bytes(k), Bytes(k), Bytes{uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)}};
  for (size_t i = 0; i < k; ++i) o.n[i] = uint8_t(rng()), o.base[i] = uint8_t(rng());
  o.n[0] |= 0x80;
  o.n.back() |= 1;
  o.base[0] &= 0x7F;
  return o;
}

// R = 2^(E/2) per size: with the size's R^2 the four commands give base^e mod N; with R^2 of the
// modulus width's R (a plausible driver mistake) they do not.
TEST_F(PkeModel, ExponentiationNeedsTheSizesRSquared) {
  struct Size {
    size_t k;
    uint32_t value;
    unsigned e2;
  };
  for (const Size sz : {Size{128, 0x307, 2560}, Size{384, 0x50F, 7168}}) {
    Operands o = random_operands(sz.k, 65537, unsigned(sz.k));
    w32(kSize, sz.value);
    load(0, o.n);
    load(1, o.e);
    load(2, o.base);
    const Bytes expected = python_value("pow(a, b, n)", o.base, o.e, o.n, sz.k);
    for (unsigned e2 : {sz.e2, unsigned(2 * 8 * sz.k)}) {
      load(3, python_value("pow(2, " + std::to_string(e2) + ", n)", o.base, o.e, o.n, sz.k));
      modexp();
      if (e2 == sz.e2) {
        EXPECT_EQ(hw_.pke.slot_bytes(7, sz.k), expected) << sz.k;
      } else {
        EXPECT_NE(hw_.pke.slot_bytes(7, sz.k), expected) << sz.k;
      }
    }
    const Bytes whole = hw_.pke.slot_bytes(7, 576);
    EXPECT_EQ(Bytes(whole.begin(), whole.end() - sz.k), Bytes(576 - sz.k, 0)) << "words above the result";
  }
}

// 0x3011 is a Montgomery product without the final subtraction: congruent to a*b*R^-1, below 2N.
TEST_F(PkeModel, MontgomeryProduct) {
  Operands o = random_operands(128, 3, 11);
  const Bytes b = random_operands(128, 3, 12).base;
  w32(kSize, 0x307);
  load(0, o.n);
  load(2, o.base);
  load(3, b);
  run(0x02030004, 0x3011);
  const Bytes got = hw_.pke.slot_bytes(4, 132);
  testsupport::OracleResult r = testsupport::run_oracle_code(
      "import sys\na, b, n, r = (int(x, 16) for x in sys.argv[1:5])\n"
      "print(int((r - a * b * pow(2 ** 1280, -1, n)) % n == 0 and r < 2 * n))",
      {testsupport::to_hex(o.base), testsupport::to_hex(b), testsupport::to_hex(o.n),
       testsupport::to_hex(got)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

TEST_F(PkeModel, EvenModulusGivesZero) {
  Operands o = random_operands(128, 65537, 5);
  o.n.back() &= 0xFE;
  w32(kSize, 0x307);
  load(0, o.n);
  load(1, o.e);
  load(2, o.base);
  load(3, o.base);
  load(7, Bytes(128, 0xEE));
  modexp();
  EXPECT_EQ(hw_.pke.slot_bytes(7, 128), Bytes(128, 0));
}

// Misuse is reported, changes no slot, and the command still ends.
TEST_F(PkeModel, MisuseIsReportedAndChangesNothing) {
  struct Case {
    const char* name;
    uint32_t size, parameter, operand, command, flags;
  };
  const Case cases[] = {
      {"size", 0x308, kParameterValue, 0x02030004, 0x3011, 0},
      {"parameter", 0x307, 0x00082441, 0x02030004, 0x3011, 0},
      {"source slot", 0x307, kParameterValue, 0x09030004, 0x3011, 0},
      {"middle byte", 0x307, kParameterValue, 0x02030104, 0x3011, 0},
      {"second source of a unary command", 0x307, kParameterValue, 0x05010006, 0x3111, 0},
      {"command", 0x307, kParameterValue, 0x02030004, 0x3012, 0},
      {"load flag", 0x307, kParameterValue, 0x02030004, 0x3011, 0x4},
  };
  Operands o = random_operands(128, 3, 9);
  for (const Case& c : cases) {
    load(0, o.n);
    load(2, o.base);
    load(3, o.base);
    load(4, Bytes(128, 0x5A));
    w32(kSize, c.size);
    w32(kFlags, c.flags);
    w32(kOperand, c.operand);
    w32(kParameter, c.parameter);
    w32(kCommand, c.command);
    while (r32(kCommand) & 1) {
    }
    EXPECT_EQ(hw::take_faults().size(), 1u) << c.name;
    EXPECT_EQ(hw_.pke.slot_bytes(4, 128), Bytes(128, 0x5A)) << c.name;
  }
}

TEST_F(PkeModel, BusyBitAndSafetyValve) {
  Operands o = random_operands(128, 3, 3);
  w32(kSize, 0x307);
  load(0, o.n);
  load(2, o.base);
  load(3, o.base);
  hw_.pke.knobs().busy_polls = 5;
  EXPECT_EQ(run(0x02030004, 0x3011), 5u);

  // A command written while one runs is a misuse.
  w32(kCommand, 0x3011);
  w32(kCommand, 0x3011);
  while (r32(kCommand) & 1) {
  }
  EXPECT_EQ(hw::take_faults().size(), 1u);

  hw_.pke.knobs().never_finish = true;
  EXPECT_EQ(run(0x02030004, 0x3011), hw::sss::Pke::kSafetyValvePolls);
  std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].message.find("safety valve"), std::string::npos);
}

}  // namespace
