// Tokenized logs: the token hash against an independent implementation, and rendering.
#include "tokens.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sample_client.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace {

// The hash as the log convention defines it, in Python: seeded with the length, multiplier 65599,
// at most 128 bytes, modulo 2^32.
constexpr const char* kHashOracle = R"(
import sys
for line in sys.stdin.read().split():
    data = bytes.fromhex(line) if line != '-' else b''
    h, c = len(data), 65599
    for b in data[:128]:
        h = (h + c * b) % 2**32
        c = (c * 65599) % 2**32
    print('%08x' % h)
)";

// Hashes the same texts with TokenOf and with the Python script, then compares the two outputs as
// one string, one line of eight hex digits per text.
TEST(Tokens, HashMatchesAnIndependentImplementation) {
  // The lengths surround the 128-byte limit: exactly at it, far beyond it, and 130 bytes, where
  // 'x' is the last byte hashed and "yz" counts only through the length seed. The bytes from 0x80
  // up would expose a hash that reads char as signed.
  const std::vector<std::string> texts = {"",
                                          "[NG] start",
                                          "[NG] Timer for %llu seconds",
                                          std::string(128, 'a'),
                                          std::string(300, 'z'),
                                          std::string("\xff\x80\x01", 3),
                                          std::string(127, 'q') + "xyz"};
  std::string input;
  // Hex keeps spaces and non-ASCII bytes intact through the script's split(). An empty line would
  // vanish there, so the empty text travels as "-".
  for (const std::string& text : texts)
    input +=
        (text.empty() ? "-"
                      : testsupport::to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size())) +
        "\n";
  testsupport::OracleResult oracle = testsupport::run_oracle_code(kHashOracle, {}, input);
  // Stops here if the script failed, showing its error output instead of a confusing difference
  // between hashes.
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::string expected;
  for (const std::string& text : texts) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x\n", mosa::TokenOf(text));
    expected += hex;
  }
  EXPECT_EQ(expected, oracle.out);
  // The nanoapp's compile-time hash agrees with the runtime's.
  static_assert(mosa_tokenize::Hash("[NG] start", 10) == 0x0C80AB55u);
  EXPECT_EQ(mosa::TokenOf("[NG] start"), 0x0C80AB55u);
}

// Gives a double as the raw word an argument carries; FormatOne copies the bits back the same way.
// A numeric cast would lose the fraction.
uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Builds a type word: the count in the low four bits, then two bits per argument, first argument
// lowest. Types({2, 2}) is 2 + (2 << 4) + (2 << 6) = 162. The fifteenth type sits at bit 32, so
// each type is widened to 64 bits before the shift.
uint64_t Types(std::initializer_list<unsigned> types) {
  uint64_t word = types.size();
  unsigned shift = 4;
  for (unsigned t : types) {
    word |= uint64_t{t} << shift;
    shift += 2;
  }
  return word;
}

// One call of RenderFormat and its outcome. The text is compared for failing cases too, so it must
// include the marks.
struct RenderCase {
  const char* name;
  const char* format;
  uint64_t types;
  std::vector<uint64_t> arguments;
  std::string text;
  bool ok;
};

class Render : public testing::TestWithParam<RenderCase> {};

TEST_P(Render, FormatsLikePrintfOrMarksTheMismatch) {
  std::string text;
  EXPECT_EQ(mosa::RenderFormat(GetParam().format, GetParam().types, GetParam().arguments, text),
            GetParam().ok);
  EXPECT_EQ(text, GetParam().text);
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits or
// underscores. 0xFFFFFFFD is the 32-bit pattern of -3, and 85.75 lies exactly between two
// one-digit results and rounds to the even 85.8. In the last case both the count, 15 against 16,
// and the missing type make the result false.
INSTANTIATE_TEST_SUITE_P(
    Tokens, Render,
    testing::Values(
        RenderCase{"NoArguments", "[NG] start", Types({}), {}, "[NG] start", true},
        RenderCase{"Int32SignedAndUnsigned", "%d and %u", Types({0, 0}), {0xFFFFFFFDu, 7}, "-3 and 7", true},
        RenderCase{"Int64", "%llu s %lli", Types({1, 1}), {600, static_cast<uint64_t>(-2)}, "600 s -2", true},
        RenderCase{"SizeAndHex", "%zu bytes %x", Types({1, 0}), {4096, 255}, "4096 bytes ff", true},
        RenderCase{"DoublesAndPercent",
                   "%.1f dB %5.2f%%",
                   Types({2, 2}),
                   {Bits(85.75), Bits(-1.5)},
                   "85.8 dB -1.50%",
                   true},
        RenderCase{"IntegerGivenDouble", "%d", Types({2}), {Bits(1.0)}, "<bad argument>", false},
        RenderCase{"DoubleGivenInteger", "%f", Types({0}), {1}, "<bad argument>", false},
        RenderCase{"TooFewArguments", "%u %u", Types({0}), {1}, "1 <missing>", false},
        RenderCase{"TooManyArguments", "%u", Types({0, 0}), {1, 2}, "1", false},
        RenderCase{"WidthAndPrecisionAtTheirBound",
                   "%255.255u|",
                   Types({0}),
                   {7},
                   std::string(254, '0') + "7|",
                   true},
        // Sizes a renderer would spend seconds padding to are refused at once.
        RenderCase{"WidthBeyondTheBound", "a %2147483647.1lu b", Types({1}), {1}, "a <bad format>", false},
        RenderCase{"PrecisionBeyondTheBound", "%.256f", Types({2}), {Bits(1.0)}, "<bad format>", false},
        // A type word describes at most 15 arguments; a 16th has no type.
        RenderCase{"ArgumentBeyondTheTypeWord",
                   "%u %u %u %u %u %u %u %u %u %u %u %u %u %u %u %u",
                   Types({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                   "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 <bad argument>",
                   false}),
    [](const testing::TestParamInfo<RenderCase>& p) { return p.param.name; });

// A length modifier on a char conversion is undefined in C; the sanitize preset's printf
// interceptor reports the format it is given ("unexpected format specifier") on the error stream.
TEST(Tokens, CharConversionsDropTheirLengthModifier) {
  std::string text;
  // The capture encloses just the rendering, so a printf complaint found in it can come only from
  // this format.
  testing::internal::CaptureStderr();
  const bool ok = mosa::RenderFormat("%hhc%hc%c", Types({0, 0, 0}), {'o', 'k', '!'}, text);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "ok!");
  EXPECT_EQ(reported, "");
}

TEST(Tokens, NanoappLinesAreDecodedAndUnknownTokensMarked) {
  mosa::Runtime runtime;
  sample::Client app(runtime, sample::LoadOrFail(runtime, SAMPLE_SO));
  // The loop has no break, so this ends at the last tokenized line logged so far. It is read only
  // before the commands below log more.
  const mosa::LogLine* start = nullptr;
  for (const mosa::LogLine& line : runtime.Logs())
    if (line.tokenized) start = &line;
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->token, mosa::TokenOf("[SA] start count %u time %llu"));
  // The second argument is the time of the start line, so this holds only while the runtime's
  // clock has not moved since the load.
  EXPECT_EQ(start->arguments, (std::vector<uint64_t>{1, runtime.Now()}));
  EXPECT_EQ(start->level, MOSA_LOG_INFO);
  EXPECT_EQ(start->instance_id, app.id());

  app.Command(99, {}, 12);  // an unknown command logs a warning with two arguments
  EXPECT_TRUE(runtime.HasLog("[SA] unknown command 99 from 12"));

  // The type word 1 describes a single 32-bit argument. No format is known for 0x1234, so the line
  // shows the token as eight hex digits and the argument in decimal.
  runtime.RunAs(app.id(), [] { platform_mosaPwTokenizedLog(MOSA_LOG_INFO, 0x1234, 1, 5); });
  EXPECT_TRUE(runtime.HasLog("$00001234 5"));
  ASSERT_FALSE(runtime.Errors().empty());
}

}  // namespace
