// The AES port as its clients see it: reply layout, every framing fault (no reply, channel closed),
// every argument fault (an 8-byte reply with its status, channel kept), the release of regions and
// handles on every path, and the allow-list.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "hwaes_client.h"

namespace hwaes_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;
using hwkey_test::from_hex;

// NIST SP 800-38A, F.2.1 (CBC-AES128.Encrypt), the first two blocks.
const Bytes kKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
// Sixteen bytes, the one IV length CBC mode takes here; the CbcIvOf12Bytes row shows a shorter one
// refused.
const Bytes kIv = from_hex("000102030405060708090a0b0c0d0e0f");
// Two AES blocks, so a 32-byte text passes the block-multiple rule, and an error in chaining the
// second block would show.
const Bytes kPt = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
// The expected output comes from the standard and not from a request, so an encryption that is
// wrong but reversible still fails the tests.
const Bytes kCt = from_hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");

// The client behind chan_ and behind the memory references that the tests and rows create. A
// handle belongs to the client that made it, so regions must be made for the same client that
// sends the request.
const uuid_t& kClient = kClientCUuid;

// A valid request that most rows start from. With no regions the payload begins at 200, so the
// default layout is key 200..216, iv 216..232 and text 232..264. The output length follows the
// text, so a caller that passes a 15-byte text still has equal lengths and reaches the block-size
// check.
AesRequest cbc_request(const Bytes& text = kPt, uint64_t out_offset = 8) {
  AesRequest r(HWAES_CBC_MODE, true);
  r.in(&hwaes_aes_req::key, kKey).in(&hwaes_aes_req::iv, kIv).in(&hwaes_aes_req::text_in, text);
  r.out(&hwaes_aes_req::text_out, out_offset, text.size());
  return r;
}

// GCM over 20 bytes with 5 bytes of AAD, everything inside the message.
AesRequest gcm_request(bool encrypt, size_t iv_len = 12, size_t tag_len = 16) {
  AesRequest r(HWAES_GCM_MODE, encrypt);
  // The lengths of iv and tag are parameters so that rows can break just one of them. With the
  // defaults the key is at 200..216, iv at 216..228, aad at 228..233 and text at 233..253.
  r.in(&hwaes_aes_req::key, kKey).in(&hwaes_aes_req::iv, Bytes(iv_len, 0x11));
  r.in(&hwaes_aes_req::aad, Bytes(5, 0x22)).in(&hwaes_aes_req::text_in, Bytes(20, 0x33));
  // Appended after the text because inputs inside the message have to come in ascending order,
  // each starting no earlier than the end of the one before. The constant tag does not match the
  // data, so a well-formed decrypt request ends in the engine's tag mismatch.
  if (!encrypt) r.in(&hwaes_aes_req::tag_in, Bytes(tag_len, 0x44));
  r.out(&hwaes_aes_req::text_out, 8, 20);
  // The text ends at 8 + 20 = 28, which is the lowest offset the tag may have. With a 16-byte tag
  // the reply is 44 bytes long.
  if (encrypt) r.out(&hwaes_aes_req::tag_out, 28, tag_len);
  return r;
}

// CBC with the text in region 0 (one page, write flag `write`) and the output in the reply.
AesRequest cbc_region_request(uint64_t size = 4096, uint32_t write = 0) {
  // `size` and `write` are only what the message declares. The caller makes the memory reference
  // itself, which lets a row declare 8192 bytes for a reference of 4096.
  AesRequest r(HWAES_CBC_MODE, true);
  // Must come before in(): the 16-byte region descriptor moves the start of the payload from 200
  // to 216, and in() computes its offsets from the regions declared so far.
  r.region(size, write);
  r.in(&hwaes_aes_req::key, kKey).in(&hwaes_aes_req::iv, kIv);
  r.shm(&hwaes_aes_req::text_in, 0, 0, 32).out(&hwaes_aes_req::text_out, 8, 32);
  return r;
}

// Opens one channel per test. Tests that expect the channel to survive keep using it, and those
// that lose it store a new one in chan_.
class HwaesRequest : public HwaesTest {
 protected:
  void SetUp() override {
    HwaesTest::SetUp();
    chan_ = aes_channel(kClient);
  }
  // Hides the base class method of the same name, hence the qualified call; client and channel are
  // fixed to kClient and chan_.
  Received send(const AesRequest& req, std::vector<handle_t> handles = {}) {
    return HwaesTest::send(kClient, chan_, req, std::move(handles));
  }
  // Belongs to kClient. Zero until SetUp has connected.
  handle_t chan_ = 0;
};

TEST_F(HwaesRequest, CbcInsideTheMessageRepliesWithTheOutputAtItsOffset) {
  Received r = send(cbc_request());
  ASSERT_EQ(r.status, 0);
  // Eight bytes of header, then the 32 bytes of text_out at offset 8.
  ASSERT_EQ(r.bytes.size(), 40u);
  EXPECT_EQ(get32(r.bytes, 0), HWAES_CMD_AES | 1u);
  EXPECT_EQ(reply_status(r), HWAES_NO_ERROR);
  EXPECT_EQ(reply_range(r, 8, 32), kCt);

  // Decrypts the known ciphertext instead of the reply just received, so this half checks
  // decryption independently of the first.
  AesRequest back(HWAES_CBC_MODE, false);
  back.in(&hwaes_aes_req::key, kKey).in(&hwaes_aes_req::iv, kIv).in(&hwaes_aes_req::text_in, kCt);
  back.out(&hwaes_aes_req::text_out, 8, 32);
  r = send(back);
  EXPECT_EQ(reply_status(r), HWAES_NO_ERROR);
  EXPECT_EQ(reply_range(r, 8, 32), kPt);
  expect_released();
}

TEST_F(HwaesRequest, OutputAtOffset100LeavesTheGapZero) {
  // The output is asked for at 100, well past the 8-byte header, which leaves bytes 8..100
  // belonging to no argument.
  Received r = send(cbc_request(kPt, 100));
  // The reply reaches to the end of the output: 100 + 32 = 132.
  ASSERT_EQ(r.bytes.size(), 132u);
  EXPECT_EQ(reply_status(r), HWAES_NO_ERROR);
  // The 92 unclaimed bytes must be zero; anything else would be keyforge memory handed to the
  // client.
  EXPECT_EQ(reply_range(r, 8, 92), Bytes(92, 0));
  EXPECT_EQ(reply_range(r, 100, 32), kCt);
}

// Inputs read from a read-only region, outputs written into a read-write one: the reply is the
// bare header and the client's memory holds the result.
TEST_F(HwaesRequest, OutputsInARegionGiveAnEightByteReply) {
  SharedBuffer in = memref(kClient, 4096, false);
  SharedBuffer out = memref(kClient, 8192, true);
  // The read-only protection applies to the mapping of the receiver; the client still fills the
  // buffer through its own pointer.
  std::memcpy(in.data + 100, kPt.data(), kPt.size());
  // A filler other than zero, so that both a missing write and a write outside the output range
  // can be seen.
  std::memset(out.data, 0xEE, out.size);
  AesRequest r(HWAES_CBC_MODE, true);
  r.region(4096, 0).region(8192, 1);
  r.in(&hwaes_aes_req::key, kKey).in(&hwaes_aes_req::iv, kIv);
  // The input starts at an unaligned offset, and the output covers 4090..4122, crossing the page
  // boundary at 4096. That is why the second region has two pages.
  r.shm(&hwaes_aes_req::text_in, 0, 100, 32).shm(&hwaes_aes_req::text_out, 1, 4090, 32);
  // The order of the handles has to match the order of the region() calls: region 0 is mapped from
  // the first handle, region 1 from the second.
  Received reply = send(r, {in.handle, out.handle});
  ASSERT_EQ(reply.bytes.size(), 8u);
  EXPECT_EQ(reply_status(reply), HWAES_NO_ERROR);
  EXPECT_EQ(Bytes(out.data + 4090, out.data + 4122), kCt);
  // The bytes just before and just after the output, 4089 and 4122, must keep the filler.
  EXPECT_EQ(out.data[4089], 0xEE);
  EXPECT_EQ(out.data[4122], 0xEE);
  expect_released();
}

// The engine writes the decrypted text before the tag is checked; a refused text must not stay in
// the client's output region.
TEST_F(HwaesRequest, TagMismatchWipesTheOutputRegion) {
  // Gets a genuine ciphertext and tag from the service. The key, iv and aad of the decryption
  // below must equal those in gcm_request, or the authentic pass would fail as well.
  Received enc = send(gcm_request(true));
  ASSERT_EQ(reply_status(enc), HWAES_NO_ERROR);
  Bytes ct = reply_range(enc, 8, 20), tag = reply_range(enc, 28, 16);

  SharedBuffer out = memref(kClient, 4096, true);
  // The authentic pass comes first and proves that the request really decrypts into the region;
  // without it, zeros after the refused pass could just mean that the request failed earlier.
  for (bool authentic : {true, false}) {
    // Refilled for each pass, so the zeros expected after a mismatch have to be written by the
    // service and cannot be left over.
    std::memset(out.data, 0xEE, out.size);
    Bytes sent_tag = tag;
    // One flipped bit in the last byte keeps the length valid and makes a comparison that stops
    // short of the full 16 bytes fail this test.
    if (!authentic) sent_tag[15] ^= 1;
    AesRequest dec(HWAES_GCM_MODE, false);
    dec.region(4096, 1);
    dec.in(&hwaes_aes_req::key, kKey)
        .in(&hwaes_aes_req::iv, Bytes(12, 0x11))
        .in(&hwaes_aes_req::aad, Bytes(5, 0x22));
    dec.in(&hwaes_aes_req::text_in, ct).in(&hwaes_aes_req::tag_in, sent_tag);
    dec.shm(&hwaes_aes_req::text_out, 0, 64, 20);
    Received r = send(dec, {out.handle});
    ASSERT_EQ(r.bytes.size(), 8u);
    if (authentic) {
      EXPECT_EQ(reply_status(r), HWAES_NO_ERROR);
      EXPECT_EQ(Bytes(out.data + 64, out.data + 84), Bytes(20, 0x33));
    } else {
      EXPECT_EQ(reply_status(r), HWAES_ERR_GENERIC);
      // Zeros, and neither the plaintext 0x33 nor the filler 0xEE: the output range was
      // overwritten after the refusal.
      EXPECT_EQ(Bytes(out.data + 64, out.data + 84), Bytes(20, 0));
      // The wipe covers exactly 64..84; the client's neighbouring bytes are not touched.
      EXPECT_EQ(out.data[63], 0xEE);
      EXPECT_EQ(out.data[84], 0xEE);
    }
  }
  expect_released();
}

// ---- Argument faults: an 8-byte reply {cmd | 1, status}; the channel stays open. ----

struct Sent {
  // AesRequest has no default constructor, so the member needs this initializer. StatusReply
  // replaces it with cbc_request() before a row sees it.
  AesRequest req{HWAES_CBC_MODE, true};
  std::vector<handle_t> handles;
};

// One argument fault. `build` receives a request that would succeed and either edits it or
// replaces it, adding the handles its regions need.
struct StatusRow {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char* name;
  std::function<void(HwaesTest&, Sent&)> build;
  uint32_t status;
  // Each of these lines has to be in the log, but their order is not checked and other lines may
  // be there too. They tell apart faults that share a status.
  std::vector<testsupport::LogLine> logs;
};

using A = hwaes_aes_req;

// A region of one page made by the client, sent as the request's handle i.
void add_region(HwaesTest& t, Sent& s, bool writable, size_t size = 4096) {
  // The n-th call supplies region n, so calls must follow the order of the region descriptors.
  // `size` is the real size of the reference, whatever the request declares. The fixture closes
  // the handle in TearDown.
  s.handles.push_back(t.memref(kClient, size, writable).handle);
}

// A message of exactly 4096 bytes whose key argument is the 2-byte token "x\0" at its very end.
void token_at_message_end(HwaesTest& t, Sent& s) {
  // A fresh request, because the filler has to be sized before the key is placed and after the
  // region is declared.
  s.req = AesRequest(HWAES_CBC_MODE, true);
  s.req.region(4096, 0).opaque();
  add_region(t, s, false);
  // Zero filler that pushes the token to the end: the payload starts at 200 + 16 = 216, so 4096 -
  // 216 - 2 = 3878 bytes of filler put the key at 4094..4096. A read past the declared two bytes
  // would leave the message.
  s.req.payload().assign(HWAES_MAX_MSG_SIZE - s.req.payload_start() - 2, 0);
  s.req.in(&A::key, Bytes{'x', 0});
  // The message is full, so iv and text have to come from the region, at 0..16 and 16..48.
  s.req.shm(&A::iv, 0, 0, 16).shm(&A::text_in, 0, 16, 32).out(&A::text_out, 8, 32);
}

// The same token in the last two bytes of a region.
void token_at_region_end(HwaesTest& t, Sent& s) {
  s.req = cbc_region_request();
  // Redirects the key descriptor to the region. The key bytes that cbc_region_request placed in
  // the message stay there unreferenced, and the iv keeps its offset of 232.
  s.req.opaque().shm(&A::key, 0, 4094, 2);
  SharedBuffer b = t.memref(kClient, 4096, false);
  // Only the letter is written; the terminator is the zero already at 4095, the last byte of the
  // region.
  b.data[4094] = 'x';
  s.handles.push_back(b.handle);
}

// Rows without a replacement request edit the default layout, where the message ends at 264.
// Moving iv back by 8 gives 208, inside the key that ends at 216; a text_in of 33 bytes ends at
// 232 + 33 = 265, one past the message. The reply is limited to 4096 bytes, so an output at 4072
// with 32 bytes ends at 4104. A row that breaks one rule must satisfy those checked before it, or
// a different log line appears.
const StatusRow kStatusRows[] = {
    {"UnsupportedCommand",
     [](HwaesTest&, Sent& s) { s.req.header().cmd = 3; },
     HWAES_ERR_NOT_IMPLEMENTED,
     {{"hwaes_srv", "unsupported request: 3\n"}}},
    {"PaddingNotImplemented",
     [](HwaesTest&, Sent& s) { s.req.header().aes.padding = 1; },
     HWAES_ERR_NOT_IMPLEMENTED,
     {{"hwaes", "the padding type is not implemented yet\n"}}},
    {"ModeNotImplemented",
     [](HwaesTest&, Sent& s) { s.req.header().aes.mode = 2; },
     HWAES_ERR_NOT_IMPLEMENTED,
     {{"hwaes", "AES mode 2 is not implemented yet\n"}}},
    // Region descriptors.
    {"RegionReservedNotZero",
     [](HwaesTest& t, Sent& s) {
       s.req = cbc_region_request();
       s.req.regions()[0].reserved = 7;
       add_region(t, s, false);
     },
     HWAES_ERR_IO,
     {{"hwaes_srv", "bad shared memory descriptor, reserved not 0, (7)\n"},
      {"hwaes_srv", "failed to hwaes_map_shm()\n"}}},
    {"RegionWriteFlagTwo",
     [](HwaesTest& t, Sent& s) {
       // The reference is writable, so the flag value alone is at fault and not the protection.
       s.req = cbc_region_request(4096, 2);
       add_region(t, s, true);
     },
     HWAES_ERR_IO,
     {{"hwaes_srv", "the write flag (2) of shared memory is invalid.\n"}}},
    {"RegionSizeNotAPageMultiple",
     [](HwaesTest& t, Sent& s) {
       // The reference has two pages, enough to hold 4097 bytes, so only the page-multiple rule
       // can refuse this.
       s.req = cbc_region_request(4097);
       add_region(t, s, false, 8192);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "size (4097) of shared memory is invalid.\n"}}},
    {"RegionSizeZero",
     [](HwaesTest& t, Sent& s) {
       s.req = cbc_region_request(0);
       add_region(t, s, false);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "size (0) of shared memory is invalid.\n"}}},
    {"RegionLargerThanTheMemref",
     [](HwaesTest& t, Sent& s) {
       // 8192 is a valid multiple of the page size, so the size check passes and the fault shows
       // only when the one-page reference is mapped.
       s.req = cbc_region_request(8192);
       add_region(t, s, false);
     },
     HWAES_ERR_BAD_HANDLE,
     {{"hwaes_srv", "failed to mmap() shared memory for handle (0).\n"}}},
    {"WritableMappingOfAReadOnlyMemref",
     [](HwaesTest& t, Sent& s) {
       // The message asks for write access that the client did not grant with the reference.
       s.req = cbc_region_request(4096, 1);
       add_region(t, s, false);
     },
     HWAES_ERR_BAD_HANDLE,
     {{"hwaes_srv", "failed to mmap() shared memory for handle (0).\n"}}},
    {"SecondRegionNotMappable",  // the first one, already mapped, is released all the same
     [](HwaesTest& t, Sent& s) {
       s.req = AesRequest(HWAES_CBC_MODE, true);
       // Both references have one page, but region 1 claims two. Region 0 is therefore already
       // mapped when the request fails, and expect_released() checks that this mapping is undone.
       s.req.region(4096, 0).region(8192, 0).in(&A::key, kKey).in(&A::iv, kIv);
       s.req.shm(&A::text_in, 0, 0, 32).out(&A::text_out, 8, 32);
       add_region(t, s, false);
       add_region(t, s, false);
     },
     HWAES_ERR_BAD_HANDLE,
     {{"hwaes_srv", "failed to mmap() shared memory for handle (1).\n"}}},
    // Data descriptors.
    {"DataReservedNotZero",
     [](HwaesTest&, Sent& s) { s.req.header().aes.key.reserved = 1; },
     HWAES_ERR_IO,
     {{"hwaes_srv", "bad data descriptor, reserved not 0, (1)\n"}, {"hwaes_srv", "failed to set key\n"}}},
    {"RegionIndexOutOfRange",
     [](HwaesTest& t, Sent& s) {
       s.req = cbc_region_request();
       // One region is declared, so 0 is the only valid index.
       s.req.shm(&A::text_in, 1, 0, 32);
       add_region(t, s, false);
     },
     HWAES_ERR_IO,
     {{"hwaes_srv", "invalid shared memory index\n"}, {"hwaes_srv", "failed to set text_in\n"}}},
    {"OutputInAReadOnlyRegion",
     [](HwaesTest& t, Sent& s) {
       s.req = cbc_region_request();
       // The range 64..96 lies within the region and clear of the input; the refusal comes from
       // the write flag of 0 in the region's descriptor.
       s.req.shm(&A::text_out, 0, 64, 32);
       add_region(t, s, false);
     },
     HWAES_ERR_IO,
     {{"hwaes_srv", "invalid shared memory protect flag\n"}, {"hwaes_srv", "failed to set text_out\n"}}},
    {"IvBeforeTheKeysEnd",
     [](HwaesTest&, Sent& s) { s.req.header().aes.iv.offset -= 8; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "invalid descriptor offset (208 < 216)\n"}, {"hwaes_srv", "failed to set iv\n"}}},
    {"OffsetOverflows",
     [](HwaesTest&, Sent& s) {
       // Adding the 32-byte length to this offset wraps around to 27, which a plain comparison of
       // the end with the message size would accept.
       s.req.header().aes.text_in.offset = std::numeric_limits<uint64_t>::max() - 4;
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "the calculation of offset overflows\n"}, {"hwaes_srv", "failed to set text_in\n"}}},
    {"InputBeyondTheMessage",
     [](HwaesTest&, Sent& s) { s.req.header().aes.text_in.len = 33; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "offset (265) exceeds the maximum message size\n"},
      {"hwaes_srv", "failed to set text_in\n"}}},
    {"OutputBeyondTheReply",
     [](HwaesTest&, Sent& s) { s.req.out(&A::text_out, 4072, 32); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "offset (4104) exceeds the maximum message size\n"},
      {"hwaes_srv", "failed to set text_out\n"}}},
    {"TagOutBeforeTheTextsEnd",
     [](HwaesTest&, Sent& s) {
       s.req = gcm_request(true);
       // text_out occupies 8..28 of the reply, so a tag at 20 would overwrite its last 8 bytes.
       s.req.out(&A::tag_out, 20, 16);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "invalid descriptor offset (20 < 28)\n"}, {"hwaes_srv", "failed to set tag_out\n"}}},
    {"RegionEndOverflows",
     [](HwaesTest& t, Sent& s) {
       s.req = cbc_region_request();
       // The same wrap as in OffsetOverflows, for an argument in a region: offset plus length
       // would come out as 27, seemingly inside the 4096 bytes.
       s.req.shm(&A::text_in, 0, std::numeric_limits<uint64_t>::max() - 4, 32);
       add_region(t, s, false);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "the calculation of end_offset overflows \n"}}},
    {"BeyondTheRegion",
     [](HwaesTest& t, Sent& s) {
       s.req = cbc_region_request();
       // 4080 + 32 = 4112, 16 bytes past the end of the region.
       s.req.shm(&A::text_in, 0, 4080, 32);
       add_region(t, s, false);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes_srv", "data exceeds shared memory boundaries\n"}}},
    // Missing arguments and lengths.
    {"MissingKey",
     [](HwaesTest&, Sent& s) { s.req.header().aes.key.len = 0; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "key argument is missing\n"}}},
    {"MissingIv",
     [](HwaesTest&, Sent& s) { s.req.header().aes.iv.len = 0; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "iv argument is missing\n"}}},
    {"MissingTextIn",
     [](HwaesTest&, Sent& s) { s.req.header().aes.text_in.len = 0; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "text_in argument is missing\n"}}},
    {"MissingTextOut",
     [](HwaesTest&, Sent& s) { s.req.header().aes.text_out.len = 0; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "text_out argument is missing\n"}}},
    {"UnequalTextLengths",
     [](HwaesTest&, Sent& s) { s.req.header().aes.text_out.len = 16; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "text_in_len (32) is not equal to text_out_len (16)\n"}}},
    {"PlainKeyOf20Bytes",
     [](HwaesTest&, Sent& s) {
       s.req = AesRequest(HWAES_CBC_MODE, true);
       // The length is consistent with the message, so the framing and descriptor checks pass and
       // the key length itself is what gets refused.
       s.req.in(&A::key, Bytes(20, 1)).in(&A::iv, kIv).in(&A::text_in, kPt).out(&A::text_out, 8, 32);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "key length is invalid: 20\n"}, {"hwaes", "plaintext key length is invalid\n"}}},
    {"KeyTypeTwo",
     [](HwaesTest&, Sent& s) { s.req.header().aes.key_type = 2; },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "key type is invalid\n"}}},
    // CBC rules.
    {"CbcTextOf15Bytes",
     [](HwaesTest&, Sent& s) { s.req = cbc_request(Bytes(15, 1)); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "text_in_len (15) is not a multiple of AES_BLOCK_SIZE\n"}}},
    {"CbcIvOf12Bytes",
     [](HwaesTest&, Sent& s) {
       s.req = AesRequest(HWAES_CBC_MODE, true);
       s.req.in(&A::key, kKey).in(&A::iv, Bytes(12, 0)).in(&A::text_in, kPt).out(&A::text_out, 8, 32);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "IV length is invalid in CBC mode\n"}}},
    {"CbcWithAad",
     [](HwaesTest&, Sent& s) {
       s.req = AesRequest(HWAES_CBC_MODE, true);
       // aad goes between iv and text_in to keep the offsets ascending; added last, by contrast,
       // it would start behind the text.
       s.req.in(&A::key, kKey).in(&A::iv, kIv).in(&A::aad, Bytes(4, 0)).in(&A::text_in, kPt);
       s.req.out(&A::text_out, 8, 32);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "AAD is not supported in CBC mode\n"}}},
    {"CbcWithTagOut",
     [](HwaesTest&, Sent& s) { s.req.out(&A::tag_out, 40, 16); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Authentication tag is not supported in CBC mode\n"}}},
    // GCM rules.
    {"GcmIvOf13Bytes",
     [](HwaesTest&, Sent& s) { s.req = gcm_request(true, 13); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "IV length is invalid in GCM mode\n"}}},
    {"GcmEncryptWithTagIn",
     [](HwaesTest&, Sent& s) {
       s.req = gcm_request(true);
       // Lands right after the text, where a decrypt request has it too, so only the direction
       // makes it wrong.
       s.req.in(&A::tag_in, Bytes(16, 0));
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Input authentication tag set while encrypting in GCM mode\n"}}},
    {"GcmEncryptWithoutTagOut",
     [](HwaesTest&, Sent& s) {
       s.req = gcm_request(true);
       // Only the length is cleared: a length of 0 is what makes an argument count as absent,
       // whatever its offset says.
       s.req.header().aes.tag_out.len = 0;
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Missing output authentication tag in GCM mode\n"}}},
    {"GcmEncryptTagOutOf17Bytes",
     [](HwaesTest&, Sent& s) { s.req = gcm_request(true, 12, 17); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Output authentication tag length is invalid in GCM mode\n"}}},
    {"GcmDecryptWithoutTagIn",
     [](HwaesTest&, Sent& s) {
       s.req = gcm_request(false);
       s.req.header().aes.tag_in.len = 0;
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Missing input authentication tag in GCM mode\n"}}},
    {"GcmDecryptWithTagOut",
     [](HwaesTest&, Sent& s) {
       s.req = gcm_request(false);
       // Placed directly behind the 20-byte text, at 8 + 20 = 28, so the descriptor is valid and
       // the mode rule is reached.
       s.req.out(&A::tag_out, 28, 16);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Output authentication tag set while decrypting in GCM mode\n"}}},
    {"GcmDecryptTagInOf17Bytes",
     [](HwaesTest&, Sent& s) { s.req = gcm_request(false, 12, 17); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Input authentication tag length is invalid in GCM mode\n"}}},
    // The engine's refusals.
    {"GcmIvOf8Bytes",
     [](HwaesTest&, Sent& s) { s.req = gcm_request(true, 8); },
     HWAES_ERR_GENERIC,
     {{"sss_aes", "Fail to load IV\n"}, {"hwaes", "(-32) != (20)\n"}}},
    {"GcmWrongTag",
     [](HwaesTest&, Sent& s) { s.req = gcm_request(false); },
     HWAES_ERR_GENERIC,
     {{"sss_aes", "Tag hash mismatch\n"}, {"hwaes", "(-40) != (20)\n"}}},
    // Tokens.
    {"TokenOf129Bytes",
     [](HwaesTest&, Sent& s) {
       s.req = AesRequest(HWAES_CBC_MODE, true);
       // The other arguments are valid, so the token's length alone decides.
       s.req.opaque()
           .in(&A::key, Bytes(129, 0))
           .in(&A::iv, kIv)
           .in(&A::text_in, kPt)
           .out(&A::text_out, 8, 32);
     },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Wrong opaque handle length: 129\n"}}},
    {"TokenNotNulTerminated",
     [](HwaesTest&, Sent& s) { s.req.opaque(); },
     HWAES_ERR_INVALID_ARGS,
     {{"hwaes", "Opaque handle is not null-terminated\n"}}},
    {"TokenNeverIssued",
     [](HwaesTest&, Sent& s) {
       // A well-formed token, 31 characters and a terminator, that nobody issued. It passes the
       // format checks and fails only when the key is looked up.
       Bytes token(31, 'A');
       token.push_back(0);
       s.req = AesRequest(HWAES_CBC_MODE, true);
       s.req.opaque().in(&A::key, token).in(&A::iv, kIv).in(&A::text_in, kPt).out(&A::text_out, 8, 32);
     },
     HWAES_ERR_IO,
     {{"hwaes", "Failed to retrieve opaque key: 5\n"}}},
    {"ShortTokenAtTheMessagesEnd",
     token_at_message_end,
     HWAES_ERR_IO,
     {{"hwaes", "Failed to retrieve opaque key: 5\n"}}},
    {"ShortTokenAtTheRegionsEnd",
     token_at_region_end,
     HWAES_ERR_IO,
     {{"hwaes", "Failed to retrieve opaque key: 5\n"}}},
};

class StatusReply : public HwaesRequest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(StatusReply, EightBytesWithTheStatusAndTheChannelStaysOpen) {
  const StatusRow& row = GetParam();
  Sent s;
  // The valid starting point that the row then breaks.
  s.req = cbc_request();
  row.build(*this, s);
  Received r = send(s.req, s.handles);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.bytes.size(), 8u);
  // The command is read from the request after the row has edited it: UnsupportedCommand sends 3
  // and, since bit 0 is already set, gets 3 back.
  EXPECT_EQ(get32(r.bytes, 0), s.req.header().cmd | 1u);
  EXPECT_EQ(reply_status(r), row.status);
  for (const auto& [tag, text] : row.logs)
    EXPECT_TRUE(logged(tag, text)) << tag << ": " << text << world_.logs();
  expect_released();

  // A correct request on the same channel must succeed, which shows that the channel is open and
  // that nothing of the refused request affects the next one.
  Received again = send(cbc_request());
  EXPECT_EQ(reply_status(again), HWAES_NO_ERROR);
  EXPECT_EQ(reply_range(again, 8, 32), kCt);
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusReply, ::testing::ValuesIn(kStatusRows),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Framing faults: no reply, the channel closes. ----

struct FramingRow {
  const char* name;
  // The row edits the bytes or handles to be sent, or injects a fault into the world for the given
  // app, so that a system call of the service fails while the message itself is valid.
  std::function<void(HwaesRequest&, Bytes&, std::vector<handle_t>&, halden::testing::World&, uint32_t app)>
      build;
  std::vector<testsupport::LogLine> logs;
};

// `edit` runs after the inputs have been placed. A region it adds does not move their offsets: the
// key still says 200, where the region descriptor now begins. That is harmless only in rows
// refused for their framing, before any argument is read.
Bytes request_bytes(const std::function<void(AesRequest&)>& edit) {
  AesRequest r = cbc_request();
  edit(r);
  return r.bytes();
}

const FramingRow kFramingRows[] = {
    {"SevenByteMessage",
     [](HwaesRequest&, Bytes& b, auto&, auto&, uint32_t) { b.resize(7); },
     {{"hwaes_srv", "unexpected msg size: buffer too small or too big\n"},
      {"hwaes_srv", "failed (-32) to hwaes_read_req()\n"}}},
    {"NineHandles",
     [](HwaesRequest& t, Bytes&, std::vector<handle_t>& h, auto&, uint32_t) {
       // The message declares no regions; the number of handles is refused before the header is
       // looked at.
       for (int i = 0; i < 9; ++i) h.push_back(t.memref(kClient, 4096, false).handle);
     },
     {{"hwaes_srv", "too many shared memory handles\n"},
      {"hwaes_srv", "failed (-32) to hwaes_read_req()\n"}}},
    {"TwoHandlesDeclaredOneSent",
     [](HwaesRequest& t, Bytes& b, std::vector<handle_t>& h, auto&, uint32_t) {
       // Both descriptors are in the message, so it is the count of handles that disagrees, 2
       // against 1.
       b = request_bytes([](AesRequest& r) { r.region(4096, 0).region(4096, 0); });
       h.push_back(t.memref(kClient, 4096, false).handle);
     },
     {{"hwaes_srv", "header specified num_handles(2) is not equal to the num_handles(1)\n"}}},
    {"GeneralReservedNotZero",
     [](HwaesRequest&, Bytes& b, auto&, auto&, uint32_t) {
       b = request_bytes([](AesRequest& r) { r.header().reserved = 1; });
     },
     {{"hwaes_srv", "bad general header, reserved not 0, (1)\n"}}},
    {"CommandReservedNotZero",
     [](HwaesRequest&, Bytes& b, auto&, auto&, uint32_t) {
       b = request_bytes([](AesRequest& r) { r.header().aes.reserved = 5; });
     },
     {{"hwaes_srv", "bad cmd header, reserved not 0, (5)\n"}}},
    {"HeaderLongerThanTheMessage",
     [](HwaesRequest&, Bytes& b, auto&, auto&, uint32_t) { b.resize(100); },
     {{"hwaes_srv", "request header size (200) exceeds the message size (100)\n"}}},
    {"RegionDescriptorCutOff",
     [](HwaesRequest& t, Bytes& b, std::vector<handle_t>& h, auto&, uint32_t) {
       b = request_bytes([](AesRequest& r) { r.region(4096, 0); });
       // Header and one descriptor need 200 + 16 = 216 bytes; 208 cuts the descriptor in half. One
       // handle is still sent, so the counts agree and the size check is reached.
       b.resize(208);
       h.push_back(t.memref(kClient, 4096, false).handle);
     },
     {{"hwaes_srv", "request header size (216) exceeds the message size (208)\n"}}},
    {"GetMsgFails",
     [](HwaesRequest&, Bytes&, auto&, halden::testing::World& w, uint32_t app) {
       w.inject(Fault(Call::get_msg).port(kHwaesPort).app(app).status(ERR_IO));
     },
     {{"hwaes_srv", "failed (-20) to get_msg()\n"}, {"hwaes_srv", "failed (-20) to hwaes_read_req()\n"}}},
    {"ReadMsgFails",
     [](HwaesRequest& t, Bytes&, std::vector<handle_t>& h, halden::testing::World& w, uint32_t app) {
       // The handle travels with a message that is never read successfully, and expect_released()
       // checks that the service does not keep it.
       h.push_back(t.memref(kClient, 4096, false).handle);
       w.inject(Fault(Call::read_msg).port(kHwaesPort).app(app).status(ERR_IO));
     },
     {{"hwaes_srv", "failed (-20) to read_msg()\n"}, {"hwaes_srv", "failed (-20) to hwaes_read_req()\n"}}},
    {"ShortSend",
     [](HwaesRequest&, Bytes&, auto&, halden::testing::World& w, uint32_t app) {
       // The request itself succeeds and its 40-byte reply goes out one byte short, so this is a
       // fault after the work is done; the channel closes all the same.
       w.inject(Fault(Call::send_msg).port(kHwaesPort).app(app).short_by(1));
     },
     {{"hwaes_srv", "failed (39) to send message. Expected to send 40 bytes.\n"},
      {"hipc", "failed (-32) to handle event on channel"}}},
};

class FramingFault : public HwaesRequest, public ::testing::WithParamInterface<FramingRow> {};

TEST_P(FramingFault, ClosesTheChannelWithoutAnAnswer) {
  const FramingRow& row = GetParam();
  Bytes bytes = cbc_request().bytes();
  std::vector<handle_t> handles;
  row.build(*this, bytes, handles, world_, app_);
  halden::testing::Client& c = client(kClient);
  // The client's send has to succeed in full even for the faulty rows, since the fault is to be
  // found on the service's side.
  ASSERT_EQ(c.send_unchecked(chan_, bytes, handles), ssize_t(bytes.size()));
  // Waited for before the log is read, since the service reports the fault and closes the channel
  // on its own time.
  EXPECT_TRUE(c.wait_hangup(chan_));
  for (const auto& [tag, text] : row.logs)
    EXPECT_TRUE(logged(tag, text)) << tag << ": " << text << world_.logs();
  expect_released();
  // The client's end is still open after the hangup and has to be closed before chan_ is
  // overwritten below.
  c.close(chan_);

  // The port goes on serving a new channel.
  world_.clear_faults();
  chan_ = aes_channel(kClient);
  EXPECT_EQ(reply_range(send(cbc_request()), 8, 32), kCt);
}

INSTANTIATE_TEST_SUITE_P(Rows, FramingFault, ::testing::ValuesIn(kFramingRows),
                         [](const auto& p) { return std::string(p.param.name); });

// A client on the RSA port's list only never reaches the AES service.
TEST_F(HwaesTest, ClientOfAnotherPortIsRefused) {
  halden::testing::Client& r = client(kClientRUuid);
  // Connects directly, because aes_channel() expects a valid handle and would count a refusal as a
  // failure.
  handle_t chan = r.connect(kHwaesPort);
  // A refusal may show as a failed connect or as a channel that is hung up right after it; either
  // is accepted.
  EXPECT_TRUE(chan < 0 || r.wait_hangup(chan));
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.halden.hwaes\n")) << world_.logs();
  EXPECT_FALSE(logged("hwaes_srv", ""));
}

}  // namespace
}  // namespace hwaes_test
