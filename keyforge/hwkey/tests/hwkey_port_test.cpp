// The key service as its clients see it: framing faults, slot readers, opaque tokens and their
// redemption, the unwrapped and fuse-held keys behind them, and the status of every argument fault.

#include <set>

#include "hwkey_fixture.h"

namespace hwkey_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

// Messages the service refuses without a reply: the channel closes.
struct FramingRow {
  const char* name;
  uint32_t cmd;
  size_t len;
};
// The lengths sit just under each minimum: 19 is one byte short of the five words (20 bytes) that
// keyslot_request and derive_request write before their payload, and 59 is one short of
// versioned_request's fifteen words (5 + 8 versions + options + key size = 60 bytes). Command 6 is
// refused here at 11 bytes, while UnknownSlotAndUnknownCommand sends it with 16 and gets a reply.
const FramingRow kFramingRows[] = {
    {"HeaderOnly8", 0, 8},    {"KeyslotOf12", 0, 12},     {"KeyslotOf19", 0, 19},
    {"DeriveOf12", 2, 12},    {"DeriveOf19", 2, 19},      {"VersionedOf12", 4, 12},
    {"VersionedOf59", 4, 59}, {"Oversized2049", 0, 2049}, {"UnknownOf11", 6, 11},
};

class Framing : public HwkeyTest, public ::testing::WithParamInterface<FramingRow> {};

TEST_P(Framing, ClosesTheChannelWithoutReply) {
  const FramingRow& row = GetParam();
  Client& c = client(kAppLoaderUuid);
  handle_t chan = connect(kAppLoaderUuid);
  Bytes msg(row.len, 0);
  std::memcpy(msg.data(), &row.cmd, std::min<size_t>(4, row.len));
  // The send itself must succeed even for a bad length; the refusal shows only in the receive
  // after it, as a closed channel instead of a reply.
  ASSERT_GE(c.send_unchecked(chan, msg), 0);
  Received r = c.receive(chan);
  EXPECT_EQ(r.status, ERR_CHANNEL_CLOSED) << "reply of " << r.bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Rows, Framing, ::testing::ValuesIn(kFramingRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HwkeyTest, FramingFaultRevokesTheChannelsToken) {
  handle_t chan = connect(kAppLoaderUuid);
  Received first = call(kAppLoaderUuid, chan, keyslot_request("com.orvik.halden.apploader.encrypt.key.0"));
  ASSERT_EQ(get32(first.bytes, 8), 0u);
  Bytes token = tail(first.bytes, 20);
  // Fourteen zero bytes read as command 0 with a truncated header, the same fault as the
  // KeyslotOf12 and KeyslotOf19 rows, but now on a channel that owns a token.
  ASSERT_EQ(client(kAppLoaderUuid).send(chan, Bytes(14, 0)), 14);
  EXPECT_TRUE(client(kAppLoaderUuid).wait_hangup(chan));
  // The service hangs up first and revokes the token in its clean-up after: wait until it is done.
  ASSERT_TRUE(world_.wait_idle());
  size_t klen = 0;
  uint8_t kbuf[HWAES_FUSE_KEY_DESC_MAX_SIZE];
  // Redemption has no command on the port, so the test calls get_opaque_key inside the running
  // app, where the issued tokens live. The same call succeeds while the channel is open (see
  // TokenLifeCycle), so NOT_FOUND here is the effect of the hang-up.
  EXPECT_EQ(as_app([&] {
              return get_opaque_key(&kHwaesRedeemerUuid, reinterpret_cast<const char*>(token.data()), kbuf,
                                    sizeof kbuf, &klen);
            }),
            uint32_t(HWKEY_ERR_NOT_FOUND));
}

// Each slot answers its own reader only; another allowed client gets 5 and no key bytes.
struct SlotRow {
  const char* id;
  const uuid_t* reader;
  // Bytes that follow the 20-byte reply header. For the apploader and faceauth slots this is the
  // length of the opaque token, not of the key: their redeemed descriptors are 52, 20 or 36 bytes
  // long.
  size_t key_len;
};
const SlotRow kSlots[] = {
    {"com.orvik.halden.vaultry.kak", &kKeystoreUuid, 32},
    {"com.orvik.halden.ovra_rescue.outbound_kak", &kRescueUuid, 32},
    {"com.orvik.halden.ovra_rescue.inbound_kak", &kRescueUuid, 32},
    {"com.orvik.halden.apploader.encrypt.key.0", &kAppLoaderUuid, 32},
    {"com.orvik.halden.apploader.encrypt.key.1", &kAppLoaderUuid, 32},
    {"com.orvik.halden.faceauth.encrypt.key.0", &kFaceAuthUuid, 32},
    {"com.orvik.halden.faceauth.encrypt.key.1", &kFaceAuthUuid, 32},
    {"com.orvik.halden.timestamp.seed", &kTimestampUuid, 32},
};

TEST_F(HwkeyTest, EachSlotIsReadOnlyByItsReader) {
  const uuid_t* others[] = {&kAppLoaderUuid, &kKeystoreUuid, &kClientCUuid, &kTimestampUuid};
  for (const SlotRow& slot : kSlots) {
    SCOPED_TRACE(slot.id);
    for (const uuid_t* other : others) {
      // Compares addresses, not UUID bytes, so this list and kSlots must name the same uuid
      // objects. The rescue and face-auth readers are not in the list, so their slots are tried by
      // all four others.
      if (other == slot.reader) continue;
      Received r = ask(*other, keyslot_request(slot.id));
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(get32(r.bytes, 8), uint32_t(HWKEY_ERR_NOT_FOUND));
      EXPECT_EQ(r.bytes.size(), 20u);
    }
    // The reader asks last, after the refusals, which shows that a refused request does not use up
    // the slot. ask() closes the channel, so a token issued here does not outlive it.
    Received mine = ask(*slot.reader, keyslot_request(slot.id, 0xbeef));
    ASSERT_EQ(mine.status, 0);
    EXPECT_EQ(get32(mine.bytes, 0), 1u);
    EXPECT_EQ(get32(mine.bytes, 4), 0xbeefu);
    EXPECT_EQ(get32(mine.bytes, 8), uint32_t(HWKEY_NO_ERROR));
    EXPECT_EQ(mine.bytes.size(), 20 + slot.key_len);
  }
}

TEST_F(HwkeyTest, UnknownSlotAndUnknownCommand) {
  Received r = ask(kKeystoreUuid, keyslot_request("com.orvik.halden.no.such.slot"));
  EXPECT_EQ(get32(r.bytes, 8), uint32_t(HWKEY_ERR_NOT_FOUND));
  EXPECT_EQ(r.bytes.size(), 20u);

  Bytes unknown;
  put32(unknown, 6);
  put32(unknown, 0xfeedf00d);
  put32(unknown, 0);
  put32(unknown, 0x99);
  Received u = ask(kClientCUuid, unknown);
  ASSERT_EQ(u.status, 0);
  // An unknown command gets a bare 12-byte header with no further words: command 6 with bit 0 set
  // gives 7, then the request id 0xfeedf00d in little-endian order, then status 4.
  EXPECT_EQ(u.bytes, (Bytes{7, 0, 0, 0, 0x0d, 0xf0, 0xed, 0xfe, 4, 0, 0, 0}));
}

// Token life: 31 random non-zero bytes and a NUL; one per slot while its channel is open; only
// the AES service's identity redeems it; gone with the channel.
TEST_F(HwkeyTest, TokenLifeCycle) {
  const char* id = "com.orvik.halden.apploader.encrypt.key.0";
  handle_t chan = connect(kAppLoaderUuid);
  Received first = call(kAppLoaderUuid, chan, keyslot_request(id));
  ASSERT_EQ(get32(first.bytes, 8), 0u);
  Bytes token = tail(first.bytes, 20);
  ASSERT_EQ(token.size(), size_t(HWKEY_OPAQUE_HANDLE_SIZE));
  EXPECT_EQ(token[31], 0);
  for (size_t i = 0; i < 31; ++i) EXPECT_NE(token[i], 0) << i;

  // Issued already: on the same channel and on another.
  EXPECT_EQ(get32(call(kAppLoaderUuid, chan, keyslot_request(id)).bytes, 8),
            uint32_t(HWKEY_ERR_ALREADY_EXISTS));
  // ask() opens and closes a second channel of the same client. The token must survive that
  // hang-up, because it belongs to the first channel; the redemptions below would fail if any
  // channel of the client revoked it.
  EXPECT_EQ(get32(ask(kAppLoaderUuid, keyslot_request(id)).bytes, 8), uint32_t(HWKEY_ERR_ALREADY_EXISTS));
  // A client of the port cannot redeem it, not even its owner.
  std::string as_id(token.begin(), token.begin() + 31);
  EXPECT_EQ(get32(call(kAppLoaderUuid, chan, keyslot_request(as_id)).bytes, 8),
            uint32_t(HWKEY_ERR_NOT_FOUND));

  // Redeems token `t` under the identity `who` and returns the status. `out` may be null when only
  // the status matters; otherwise it receives the klen bytes that were written.
  auto redeem = [&](const uuid_t& who, const Bytes& t, Bytes* out) {
    uint8_t kbuf[HWAES_FUSE_KEY_DESC_MAX_SIZE] = {};
    size_t klen = 0;
    uint32_t st = as_app([&] {
      return get_opaque_key(&who, reinterpret_cast<const char*>(t.data()), kbuf, sizeof kbuf, &klen);
    });
    if (out) *out = Bytes(kbuf, kbuf + klen);
    return st;
  };
  Bytes desc;
  EXPECT_EQ(redeem(kHwaesRedeemerUuid, token, &desc), uint32_t(HWKEY_NO_ERROR));
  EXPECT_EQ(desc.size(), 52u);
  EXPECT_EQ(redeem(kHwaesRedeemerUuid, token, nullptr), uint32_t(HWKEY_NO_ERROR)) << "redeemable again";
  EXPECT_EQ(redeem(kAppLoaderUuid, token, nullptr), uint32_t(HWKEY_ERR_NOT_FOUND));
  Bytes wrong = token;
  // Byte 30 is the last random byte before the NUL, so flipping its low bit leaves a token that is
  // wrong only at its very end; a comparison that stopped earlier would accept it.
  wrong[30] ^= 1;
  EXPECT_EQ(redeem(kHwaesRedeemerUuid, wrong, nullptr), uint32_t(HWKEY_ERR_NOT_FOUND));

  client(kAppLoaderUuid).close(chan);
  // Revocation runs in the service after the close, so the test must wait for idle before it
  // expects the token to be gone and the slot to be free.
  ASSERT_TRUE(world_.wait_idle());
  EXPECT_EQ(redeem(kHwaesRedeemerUuid, token, nullptr), uint32_t(HWKEY_ERR_NOT_FOUND));
  Received again = ask(kAppLoaderUuid, keyslot_request(id));
  ASSERT_EQ(get32(again.bytes, 8), 0u);
  // A freed slot draws a new token instead of handing out the old one, so a stale copy stays
  // useless after its owner reconnects.
  EXPECT_NE(tail(again.bytes, 20), token);
}

// The draw keeps only non-zero bytes, draws again when 34 bytes hold fewer than 31 of them, and
// gives up after a bounded number of draws.
TEST_F(HwkeyTest, TokenDrawSkipsZerosAndRedraws) {
  Bytes sparse(34, 0x5a);
  for (size_t i : {0u, 5u, 9u, 33u}) sparse[i] = 0;  // 30 non-zero bytes: drawn again
  Bytes second(34);
  for (size_t i = 0; i < 34; ++i) second[i] = uint8_t(i % 3 == 0 ? 0 : i);  // 22 non-zero
  Bytes third(34);
  // Only index 2 is zero, which leaves 33 usable bytes. The token takes 0x80, 0x81, 0x83 and so on
  // up to 0x9f at index 31, which makes 31 bytes; 0xa0 and 0xa1 are dropped. Nothing from the two
  // rejected draws may be carried over into it.
  for (size_t i = 0; i < 34; ++i) third[i] = uint8_t(i == 2 ? 0 : 0x80 + i);
  hwrng_script().queue_bytes(sparse);
  hwrng_script().queue_bytes(second);
  hwrng_script().queue_bytes(third);
  Received r = ask(kFaceAuthUuid, keyslot_request("com.orvik.halden.faceauth.encrypt.key.0"));
  ASSERT_EQ(get32(r.bytes, 8), 0u);
  Bytes expected;
  for (uint8_t b : third)
    if (b != 0 && expected.size() < 31) expected.push_back(b);
  expected.push_back(0);
  EXPECT_EQ(tail(r.bytes, 20), expected);
  EXPECT_EQ(hwrng_script().requests(), 3u);

  // Enough zeros for seventeen draws of 34 bytes, none of which gives a usable byte. The request
  // count afterwards pins the limit at exactly seventeen draws for one token.
  hwrng_script().queue_bytes(Bytes(34 * 17, 0));
  Received none = ask(kFaceAuthUuid, keyslot_request("com.orvik.halden.faceauth.encrypt.key.1"));
  EXPECT_EQ(get32(none.bytes, 8), uint32_t(ERR_GENERIC));
  EXPECT_EQ(none.bytes.size(), 20u);
  EXPECT_EQ(hwrng_script().requests(), 3u + 17u);
}

TEST_F(HwkeyTest, FailedDrawAnswersTheErrorAndLeavesNoToken) {
  const char* id = "com.orvik.halden.apploader.encrypt.key.1";
  hwrng_script().fail_next(ERR_IO);
  Received r = ask(kAppLoaderUuid, keyslot_request(id));
  EXPECT_EQ(get32(r.bytes, 8), uint32_t(ERR_IO));
  EXPECT_EQ(r.bytes.size(), 20u);
  // Here the random-number service does answer, but with a reply of altered length, which must be
  // reported as ERR_BAD_LEN and not turned into a token.
  hwrng_script().faults.push(services::ReplyFault::resize(-3));
  EXPECT_EQ(get32(ask(kAppLoaderUuid, keyslot_request(id)).bytes, 8), uint32_t(ERR_BAD_LEN));
  // The slot is free again.
  EXPECT_EQ(get32(ask(kAppLoaderUuid, keyslot_request(id)).bytes, 8), 0u);
}

// What the AES service gets for each opaque slot: the fuse-held black key, or the built-in key
// unwrapped with the ROM-heap software key.
TEST_F(HwkeyTest, RedeemedDescriptorsHoldTheSlotsKeys) {
  struct Row {
    const uuid_t* reader;
    const char* id;
  };
  const Row rows[] = {{&kAppLoaderUuid, "com.orvik.halden.apploader.encrypt.key.0"},
                      {&kAppLoaderUuid, "com.orvik.halden.apploader.encrypt.key.1"},
                      {&kFaceAuthUuid, "com.orvik.halden.faceauth.encrypt.key.0"},
                      {&kFaceAuthUuid, "com.orvik.halden.faceauth.encrypt.key.1"}};
  std::vector<Bytes> descs;
  // Channels stay open until the end of the test because closing one revokes its token; each token
  // is redeemed while its channel is still up.
  std::vector<std::pair<const uuid_t*, handle_t>> chans;
  for (const Row& row : rows) {
    handle_t chan = connect(*row.reader);
    chans.emplace_back(row.reader, chan);
    Bytes token = tail(call(*row.reader, chan, keyslot_request(row.id)).bytes, 20);
    ASSERT_EQ(token.size(), 32u) << row.id;
    uint8_t kbuf[HWAES_FUSE_KEY_DESC_MAX_SIZE] = {};
    size_t klen = 0;
    ASSERT_EQ(as_app([&] {
                return get_opaque_key(&kHwaesRedeemerUuid, reinterpret_cast<const char*>(token.data()), kbuf,
                                      sizeof kbuf, &klen);
              }),
              0u)
        << row.id;
    descs.emplace_back(kbuf, kbuf + klen);
  }
  Bytes bk = {0, 0, 0, 0};
  for (uint32_t i = 0; i < 8; ++i) put32(bk, 0x11111111u * (i + 1));
  // The last four words are each the OR of two spare-fuse words that boot() stored at 16 + 4i and
  // 80 + 4i. For i = 1 that is 0x0f0f0001 | 0x01e001e0 = 0x0fef01e1. With the leading zero word
  // and eight config words the descriptor has 4 + 32 + 16 = 52 bytes.
  for (uint32_t i = 0; i < 4; ++i) put32(bk, (0x0f0f0000u + i) | (0x00f000f0u << i));
  EXPECT_EQ(descs[0], bk);
  EXPECT_EQ(descs[2], bk);
  std::vector<Bytes> unwrapped = oracle({
      "unwrap " + swk_hex() + " a7c40e9b2f5d81e6c3b09d4a7f2e15c8d6b3a0f9e42c71b5d8b1d0f09c2b4d7e",
      "unwrap " + swk_hex() +
          " e1b7d40a9c3f26e85b0d7a4c1f9e83b62d5a0c7e4b1f98d3a6c2e05b7d9f14a8c3e6b0d52a7f19c4e8b3d60a5f2c7e91",
  });
  // The leading word tells the descriptor kinds apart: 1 for an unwrapped key, 0 for the fuse-held
  // one above. The wrapped blobs are 32 and 48 bytes including a 16-byte IV, so the keys are 16
  // and 32 bytes and the descriptors 20 and 36.
  Bytes plain = {1, 0, 0, 0};
  Bytes loader = plain, face = plain;
  loader.insert(loader.end(), unwrapped[0].begin(), unwrapped[0].end());
  face.insert(face.end(), unwrapped[1].begin(), unwrapped[1].end());
  EXPECT_EQ(descs[1], loader);
  EXPECT_EQ(descs[1].size(), 20u);
  EXPECT_EQ(descs[3], face);
  EXPECT_EQ(descs[3].size(), 36u);
  for (auto [who, chan] : chans) client(*who).close(chan);
}

// A short token at the very end of the caller's memory is copied into a zeroed buffer by the
// caller; it matches nothing.
TEST_F(HwkeyTest, ShortTokenMatchesNothing) {
  handle_t chan = connect(kAppLoaderUuid);
  Bytes token =
      tail(call(kAppLoaderUuid, chan, keyslot_request("com.orvik.halden.apploader.encrypt.key.0")).bytes, 20);
  ASSERT_EQ(token.size(), 32u);
  uint8_t padded[HWKEY_OPAQUE_HANDLE_SIZE] = {};
  // Copies 30 of the 31 random bytes, so the buffer differs from the live token only at byte 30,
  // which is zero here. A comparison limited to the shorter string's length would wrongly match.
  std::memcpy(padded, token.data(), 30);
  uint8_t kbuf[HWAES_FUSE_KEY_DESC_MAX_SIZE];
  size_t klen = 0;
  EXPECT_EQ(as_app([&] {
              return get_opaque_key(&kHwaesRedeemerUuid, reinterpret_cast<const char*>(padded), kbuf,
                                    sizeof kbuf, &klen);
            }),
            uint32_t(HWKEY_ERR_NOT_FOUND));
  client(kAppLoaderUuid).close(chan);
}

TEST_F(HwkeyTest, FuseMapFailuresGiveStatusOne) {
  for (int region : {20, 23}) {
    SCOPED_TRACE(region);
    handle_t chan = connect(kAppLoaderUuid);
    Bytes token = tail(
        call(kAppLoaderUuid, chan, keyslot_request("com.orvik.halden.apploader.encrypt.key.0")).bytes, 20);
    // The fault goes in after the token is issued: the fuses are mapped at redemption, so the
    // failure surfaces from get_opaque_key and not in the reply to the slot request.
    world_.inject(Fault(Call::mmap).region(region).status(ERR_NO_MEMORY));
    uint8_t kbuf[HWAES_FUSE_KEY_DESC_MAX_SIZE];
    size_t klen = 0;
    EXPECT_EQ(as_app([&] {
                return get_opaque_key(&kHwaesRedeemerUuid, reinterpret_cast<const char*>(token.data()), kbuf,
                                      sizeof kbuf, &klen);
              }),
              uint32_t(HWKEY_ERR_GENERIC));
    client(kAppLoaderUuid).close(chan);
    // The next round asks for the same slot, which would answer ALREADY_EXISTS if the old token
    // were not yet revoked.
    ASSERT_TRUE(world_.wait_idle());
  }
  EXPECT_TRUE(logged("fleet_keys_pellin", "Failed to map FUSE_SW_CUSTOM_CONFIG_1.\n") &&
              logged("fleet_keys_pellin", "Failed to map FUSE_FERRO_SPARE.\n"));
  // The timestamp seed is not an opaque slot: its key is produced while the request is served, so
  // a failed ROM-heap mapping shows up directly in the reply's status.
  world_.inject(Fault(Call::mmap).region(21).status(ERR_NO_MEMORY));
  EXPECT_EQ(get32(ask(kTimestampUuid, keyslot_request("com.orvik.halden.timestamp.seed")).bytes, 8),
            uint32_t(HWKEY_ERR_GENERIC));
  EXPECT_TRUE(logged("fleet_keys_pellin", "Failed to map ROM_HEAP.\n"));
}

}  // namespace
}  // namespace hwkey_test
