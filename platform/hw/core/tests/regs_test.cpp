/*
 * Checks how a register bank applies a driver's write through two masks per register, one for bits
 * that are stored and one for bits that a written 1 clears. Direct model access with `set`, `get`
 * and the bit helpers goes round those masks.
 */
#include "hw/regs.h"

#include <gtest/gtest.h>

namespace {

constexpr hw::Register kLayout[] = {
    {0x00, "CTRL", 0x00000010, 0x000000FF, 0},             // low byte writable
    {0x04, "STATUS", 0x80000000, 0x0000FF00, 0x000000FF},  // byte 0 write-1-to-clear, byte 1 writable
    {0x08, "ID", 0x12345678, 0, 0},                        // read-only
};

TEST(RegisterBank, WritesHonourTheMasks) {
  // In the second case 0xF3 loses the written bits 0x21 and leaves 0xD2, while bit 31 is in
  // neither mask and stays.
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t before;
    uint32_t written;
    uint32_t after;
  } const cases[] = {
      {"writable bits stored, others kept", 0x00, 0xAB000010, 0xFFFFFF42, 0xAB000042},
      {"w1c clears only the ones written", 0x04, 0x800000F3, 0x00000021, 0x800000D2},
      {"w1c ignores zeros, writable byte stored", 0x04, 0x000000FF, 0x00005500, 0x000055FF},
      {"read-only register unchanged", 0x08, 0x12345678, 0xFFFFFFFF, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hw::RegisterBank bank(kLayout);
    bank.set(c.offset, c.before);
    // True means that the offset is known, even if the masks let nothing change.
    EXPECT_TRUE(bank.write(c.offset, c.written));
    EXPECT_EQ(bank.get(c.offset), c.after);
  }
}

TEST(RegisterBank, UnnamedOffsetsAndReset) {
  hw::RegisterBank bank(kLayout);
  EXPECT_EQ(bank.get(0x04), 0x80000000u);
  EXPECT_EQ(bank.find(0x0C), nullptr);
  EXPECT_STREQ(bank.find(0x08)->name, "ID");
  EXPECT_FALSE(bank.write(0x0C, 1));
  // Setting an unnamed offset is ignored, and it reads as zero.
  bank.set(0x0C, 1);
  EXPECT_EQ(bank.get(0x0C), 0u);
  bank.set_bits(0x04, 0x3);
  bank.clear_bits(0x04, 0x80000000);
  EXPECT_EQ(bank.get(0x04), 0x3u);
  bank.reset();
  EXPECT_EQ(bank.get(0x04), 0x80000000u);
  EXPECT_EQ(bank.get(0x00), 0x10u);
}

}  // namespace
