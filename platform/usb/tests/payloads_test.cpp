// Payload headers, frame splitting and the probe block encoding.
#include <gtest/gtest.h>

#include <set>

#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "usb_standin/uvc_camera.h"

namespace usb_standin {
namespace {

// Checks each payload's header against the options, then strips the headers and compares the
// joined data with the frame. The sizes sit around the payload limit: with 12 header bytes and a
// limit of 100, a payload holds 88, so 89 bytes need a second payload for the last one.
TEST(Payloads, FramesSplitIntoHeadedPayloads) {
  struct Case {
    uint8_t header_length;
    size_t max_payload;
    size_t frame_size;
    bool fid;
    bool error;
    size_t payloads;
  };
  const Case cases[] = {
      {2, 100, 490, false, false, 5},  // 98 data bytes each: 4 full, 1 of 98
      {6, 100, 94, true, false, 1},    // exactly one
      {12, 100, 89, false, true, 2},   // 88 per payload
      {12, 100, 0, true, false, 1},    // an empty frame: one header-only payload
      {2, 0, 5000, false, false, 1},   // no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "header " << int(c.header_length) << " frame " << c.frame_size);
    PayloadOptions options;
    options.header_length = c.header_length;
    options.max_payload = c.max_payload;
    options.error = c.error;
    options.pts = 0x11223344;
    std::vector<uint8_t> frame = test_frame(c.frame_size, 9);
    auto payloads = split_frame(frame, c.fid, options);
    ASSERT_EQ(payloads.size(), c.payloads);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < payloads.size(); ++i) {
      const auto& p = payloads[i];
      ASSERT_GE(p.size(), c.header_length);
      // A max_payload of 0 means no limit, so there is no upper bound to check.
      if (c.max_payload) {
        EXPECT_LE(p.size(), c.max_payload);
      }
      EXPECT_EQ(p[0], c.header_length);
      const uint8_t flags = p[1];
      EXPECT_EQ(flags & kUvcEoh, kUvcEoh);
      EXPECT_EQ((flags & kUvcFid) != 0, c.fid);
      EXPECT_EQ((flags & kUvcErr) != 0, c.error);
      EXPECT_EQ((flags & kUvcEof) != 0, i + 1 == payloads.size()) << "EOF on the last only";
      // The header length decides the optional fields: 2 bytes of length and flags, 4 more for the
      // PTS make 6, and 6 more for the SCR make 12.
      EXPECT_EQ((flags & kUvcPts) != 0, c.header_length >= 6);
      EXPECT_EQ((flags & kUvcScr) != 0, c.header_length >= 12);
      if (c.header_length >= 6) {
        EXPECT_EQ(testsupport::to_hex(p.data() + 2, 4), "44332211");
      }
      joined.insert(joined.end(), p.begin() + c.header_length, p.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(Payloads, TestFramesDifferByWordAndSeed) {
  std::vector<uint8_t> a = test_frame(4096, 1), b = test_frame(4096, 2);
  EXPECT_EQ(a, test_frame(4096, 1));
  std::set<uint32_t> words;
  for (size_t i = 0; i < a.size(); i += 4) {
    // The top byte is widened before the shift, since shifting a promoted int by 24 could reach
    // the sign bit.
    uint32_t wa = a[i] | (a[i + 1] << 8) | (a[i + 2] << 16) | (static_cast<uint32_t>(a[i + 3]) << 24);
    uint32_t wb = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
    EXPECT_NE(wa, wb) << i;
    words.insert(wa);
  }
  EXPECT_EQ(words.size(), a.size() / 4) << "a shifted copy would show up";
}

// Neighbouring fields get different values, so swapping two of them changes the bytes. Python's
// struct packs the same values independently: "<" means little-endian without padding, which gives
// 26 bytes for the short block and 34 with the clock, framing and version fields.
TEST(Payloads, ProbeBlockMatchesTheStructLayout) {
  ProbeControl c;
  c.bmHint = 0x0102;
  c.bFormatIndex = 3;
  c.bFrameIndex = 4;
  c.dwFrameInterval = 333333;
  c.wKeyFrameRate = 5;
  c.wPFrameRate = 6;
  c.wCompQuality = 7;
  c.wCompWindowSize = 8;
  c.wDelay = 9;
  c.dwMaxVideoFrameSize = 614400;
  c.dwMaxPayloadTransferSize = 3072;
  c.dwClockFrequency = 48000000;
  c.bmFramingInfo = 3;
  c.bPreferedVersion = 1;
  c.bMinVersion = 2;
  c.bMaxVersion = 4;
  auto oracle = testsupport::run_oracle_code(
      "import struct\n"
      "v=(0x0102,3,4,333333,5,6,7,8,9,614400,3072)\n"
      "print(struct.pack('<HBBIHHHHHII',*v).hex())\n"
      "print(struct.pack('<HBBIHHHHHIIIBBBB',*v,48000000,3,1,2,4).hex())\n",
      {});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  // Each print in the script ends its line, hence the two newlines.
  const std::string expected =
      testsupport::to_hex(encode_probe(c, 26)) + "\n" + testsupport::to_hex(encode_probe(c, 34)) + "\n";
  EXPECT_EQ(oracle.out, expected);
  std::vector<uint8_t> block = encode_probe(c, 34);
  ProbeControl back = decode_probe(block);
  EXPECT_EQ(encode_probe(back, 34), block);
  // Five bytes cover bmHint, both indexes and the first byte of the interval. 333333 is 0x51615,
  // so only 0x15 is left of it.
  ProbeControl partial = decode_probe(std::span(block.data(), 5));
  EXPECT_EQ(partial.bFrameIndex, 4);
  EXPECT_EQ(partial.dwFrameInterval, 333333u & 0xFF) << "bytes past the answer read as 0";
}

}  // namespace
}  // namespace usb_standin
