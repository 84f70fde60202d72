// Opaque keys end to end: a client takes a token from "com.orvik.halden.hwkey" and runs AES-GCM
// under it through "com.orvik.halden.hwaes", with the arguments in the message and in shared
// memory. The keys behind the four opaque slots (black keys from the fuses, keys wrapped under the
// ROM-heap software key) are recomputed by python3-cryptography.

#include <gtest/gtest.h>

#include <array>
#include <sstream>

#include "crypto/sss/sss.h"
#include "hw/sss/key_manager.h"
#include "hwaes/hwaes_ops.h"
#include "hwaes_client.h"
#include "testsupport/oracle.h"

namespace hwaes_test {
namespace {

using hwkey_test::from_hex;
using hwkey_test::to_hex;
using A = hwaes_aes_req;

const Bytes kIv = from_hex("cafebabefacedbaddecaf888");
const Bytes kAad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const Bytes kPt =
    from_hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24");

// One answer of the Python oracle per request line.
Bytes aes_oracle(const std::string& request) {
  testsupport::OracleResult r =
      testsupport::run_oracle(HWAES_ORACLE_DIR "/aes_oracle.py", {}, request + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  std::string line;
  std::getline(out, line);
  return from_hex(line);
}

std::string hex_or_dash(const Bytes& b) {
  return b.empty() ? "-" : to_hex(b);
}

Bytes oracle_gcm(const Bytes& key, const Bytes& pt) {
  return aes_oracle("gcm_enc " + to_hex(key) + " " + to_hex(kIv) + " " + hex_or_dash(kAad) + " " +
                    to_hex(pt));
}

// The wrapped key that a ".1" slot holds.
Bytes wrapped_key_of(const std::string& slot_id) {
  for (size_t i = 0; i < hwkey_builtin_slot_count; ++i) {
    if (slot_id != hwkey_builtin_slots[i].key_id) continue;
    auto* opaque = static_cast<const opaque_handle_data*>(hwkey_builtin_slots[i].priv);
    auto* derived = static_cast<const derived_key_data*>(opaque->priv);
    return Bytes(derived->encrypted_key_data, derived->encrypted_key_data + *derived->encrypted_key_size_ptr);
  }
  ADD_FAILURE() << "no slot " << slot_id;
  return {};
}

enum class Backing { black_key, rom_heap };

struct SlotRow {
  const char* name;
  const uuid_t* reader;
  const char* slot_id;
  Backing backing;
};

class OpaqueKeys : public HwaesTest {
 protected:
  // Fuses holding the black key of `red`: eight words of region 20, then the four spare words of
  // region 23 (the OR of the words at 16 + 4i and 80 + 4i, of which the second are zero here).
  void burn_black_key(const std::array<uint8_t, 32>& red) {
    std::array<uint8_t, 48> black =
        hw::sss::make_black_key(hw_.km.huk(), kftest::kContextWord0, kftest::kContextWord1, red);
    const uint8_t zeros[16] = {};
    fuse_config_.load(0, black.data(), 32);
    regions_.fuse_spare.load(16, black.data() + 32, 16);
    regions_.fuse_spare.load(80, zeros, sizeof zeros);
  }

  // The key a slot stands for, as the test's fuse and ROM-heap contents imply it.
  Bytes key_behind(const SlotRow& row) {
    if (row.backing == Backing::rom_heap)
      return aes_oracle("unwrap " + swk_hex() + " " + to_hex(wrapped_key_of(row.slot_id)));
    std::array<uint8_t, 32> red;
    for (size_t i = 0; i < red.size(); ++i) red[i] = uint8_t(0x5c ^ (i * 11));
    burn_black_key(red);
    return Bytes(red.begin(), red.end());
  }

  // GCM encryption under the token with every argument inside the message.
  Received encrypt_in_message(const uuid_t& who, handle_t chan, const Bytes& token) {
    AesRequest r(HWAES_GCM_MODE, true);
    r.opaque().in(&A::key, token).in(&A::iv, kIv).in(&A::aad, kAad).in(&A::text_in, kPt);
    r.out(&A::text_out, 8, kPt.size()).out(&A::tag_out, 8 + kPt.size(), 16);
    return send(who, chan, r);
  }
};

class EveryOpaqueSlot : public OpaqueKeys, public ::testing::WithParamInterface<SlotRow> {};

// The road of a typical request, for each opaque slot: the token from the key service, then GCM
// encryption through the AES port inside the message, and decryption with the token, the
// ciphertext and the tag in one read-only region and the plaintext written into another.
TEST_P(EveryOpaqueSlot, TokenRunsGcmUnderTheSlotsKey) {
  const SlotRow& row = GetParam();
  Bytes key = key_behind(row);
  Bytes expected = oracle_gcm(key, kPt);
  ASSERT_EQ(expected.size(), kPt.size() + 16);

  handle_t hwkey_chan = connect(*row.reader);
  Bytes token = issue_token(*row.reader, hwkey_chan, row.slot_id);
  ASSERT_EQ(token.size(), size_t(HWKEY_OPAQUE_HANDLE_SIZE));
  handle_t aes_chan = aes_channel(*row.reader);

  Received enc = encrypt_in_message(*row.reader, aes_chan, token);
  ASSERT_EQ(reply_status(enc), HWAES_NO_ERROR) << world_.logs();
  ASSERT_EQ(enc.bytes.size(), 8 + expected.size());
  EXPECT_EQ(reply_range(enc, 8, expected.size()), expected);

  SharedBuffer in = memref(*row.reader, 4096, false);
  SharedBuffer out = memref(*row.reader, 4096, true);
  std::memcpy(in.data + 512, token.data(), token.size());
  std::memcpy(in.data + 1024, expected.data(), expected.size());
  AesRequest dec(HWAES_GCM_MODE, false);
  dec.region(4096, 0).region(4096, 1).opaque();
  dec.shm(&A::key, 0, 512, token.size()).in(&A::iv, kIv).in(&A::aad, kAad);
  dec.shm(&A::text_in, 0, 1024, kPt.size()).shm(&A::tag_in, 0, 1024 + kPt.size(), 16);
  dec.shm(&A::text_out, 1, 0, kPt.size());
  Received r = send(*row.reader, aes_chan, dec, {in.handle, out.handle});
  ASSERT_EQ(r.bytes.size(), 8u);
  EXPECT_EQ(reply_status(r), HWAES_NO_ERROR) << world_.logs();
  EXPECT_EQ(Bytes(out.data, out.data + kPt.size()), kPt);

  EXPECT_EQ(hw_.aes.key_registers(), (std::array<uint8_t, 32>{}));
  EXPECT_FALSE(hw_.aes.holds_internal_key());
  expect_released();
  EXPECT_EQ(world_.logs().find(to_hex(key)), std::string::npos);
  client(*row.reader).close(hwkey_chan);
}

const SlotRow kSlots[] = {
    {"AppLoaderBlackKey", &kAppLoaderUuid, "com.orvik.halden.apploader.encrypt.key.0", Backing::black_key},
    {"AppLoaderWrappedKey", &kAppLoaderUuid, "com.orvik.halden.apploader.encrypt.key.1", Backing::rom_heap},
    {"FaceAuthBlackKey", &kFaceAuthUuid, "com.orvik.halden.faceauth.encrypt.key.0", Backing::black_key},
    {"FaceAuthWrappedKey", &kFaceAuthUuid, "com.orvik.halden.faceauth.encrypt.key.1", Backing::rom_heap},
};

INSTANTIATE_TEST_SUITE_P(Slots, EveryOpaqueSlot, ::testing::ValuesIn(kSlots),
                         [](const auto& p) { return std::string(p.param.name); });

// A token lives as long as the key-service channel that obtained it; any client of the AES port
// holding it may use it until then.
TEST_F(OpaqueKeys, TokenEndsWithItsChannel) {
  const SlotRow& row = kSlots[1];
  Bytes expected = oracle_gcm(key_behind(row), kPt);
  handle_t hwkey_chan = connect(kAppLoaderUuid);
  Bytes token = issue_token(kAppLoaderUuid, hwkey_chan, row.slot_id);

  handle_t other = aes_channel(kClientCUuid);
  EXPECT_EQ(reply_range(encrypt_in_message(kClientCUuid, other, token), 8, expected.size()), expected);

  client(kAppLoaderUuid).close(hwkey_chan);
  ASSERT_TRUE(world_.wait_idle());
  Received r = encrypt_in_message(kClientCUuid, other, token);
  EXPECT_EQ(r.bytes.size(), 8u);
  EXPECT_EQ(reply_status(r), HWAES_ERR_IO);
  EXPECT_TRUE(logged("hwaes", "Failed to retrieve opaque key: 5\n"));
}

// A failing slot retriever (here: the ROM heap cannot be mapped) is answered as a token that could
// not be redeemed.
TEST_F(OpaqueKeys, RetrieverFailureIsStatus3) {
  handle_t hwkey_chan = connect(kAppLoaderUuid);
  Bytes token = issue_token(kAppLoaderUuid, hwkey_chan, "com.orvik.halden.apploader.encrypt.key.1");
  world_.inject(
      halden::testing::Fault(halden::testing::Call::mmap).region(21).app(app_).status(ERR_NO_MEMORY));
  Received r = encrypt_in_message(kAppLoaderUuid, aes_channel(kAppLoaderUuid), token);
  EXPECT_EQ(reply_status(r), HWAES_ERR_IO);
  EXPECT_TRUE(logged("fleet_keys_pellin", "Failed to map ROM_HEAP.\n"));
  EXPECT_TRUE(logged("hwaes", "Failed to retrieve opaque key: 1\n"));
  client(kAppLoaderUuid).close(hwkey_chan);
}

// What a redeemed descriptor becomes for the engine: a black key whatever its length, a plain key
// of 16, 24 or 32 bytes; a plain key of another length and an unknown type are refused.
TEST_F(OpaqueKeys, DescriptorTypeMapping) {
  const struct {
    uint32_t type;
    size_t key_len;
    int result;
    uint32_t sss_type;
  } rows[] = {
      {HWAES_FUSE_KEY_BLACK, 48, NO_ERROR, SSS_KEY_TYPE_BLACK},
      {HWAES_FUSE_KEY_BLACK, 20, NO_ERROR, SSS_KEY_TYPE_BLACK},
      {HWAES_FUSE_KEY_PLAIN, 16, NO_ERROR, SSS_KEY_TYPE_USER},
      {HWAES_FUSE_KEY_PLAIN, 24, NO_ERROR, SSS_KEY_TYPE_USER},
      {HWAES_FUSE_KEY_PLAIN, 32, NO_ERROR, SSS_KEY_TYPE_USER},
      {HWAES_FUSE_KEY_PLAIN, 48, ERR_INVALID_ARGS, 0},
      {2, 32, HWAES_ERR_INVALID_ARGS, 0},
  };
  for (const auto& row : rows) {
    uint32_t sss_type = 0;
    int rc =
        as_app([&] { return hwaes_key_type_mapping(hwaes_fuse_key_desc{row.type}, row.key_len, &sss_type); });
    EXPECT_EQ(rc, row.result) << row.type << "/" << row.key_len;
    EXPECT_EQ(sss_type, row.sss_type) << row.type << "/" << row.key_len;
  }
  EXPECT_TRUE(logged("hwaes", "key length is invalid: 48\n"));
}

}  // namespace
}  // namespace hwaes_test
