// Derivations through the key service against the Python model: plain derivations in both UUID
// modes, versioned derivations through the security core, the KAK, rescue KAKs and timestamp seed,
// the KAK hand-over to the chip, and the argument faults of both derive commands.

#include "hwkey_fixture.h"

namespace hwkey_test {
namespace {

using halden::testing::uuid_of;

// Sends the same client and context twice, with CDT flag 0 changed in between. The second answer
// has to follow the new mode, so the flag must be read for each derivation and not remembered from
// the first. The context is 18 bytes long and so is the key, because a plain derivation returns as
// many bytes as it was given.
TEST_F(HwkeyTest, DeriveMatchesTheModelInBothUuidModes) {
  const Bytes context = from_hex("00112233445566778899aabbccddeeff0102");
  Received full = ask(kClientCUuid, derive_request(context));
  cdt_script().set_flag(0, 1);
  Received eight = ask(kClientCUuid, derive_request(context));
  const std::string uuid = to_hex(kClientCUuid.bytes, 16);
  std::vector<Bytes> want = oracle({
      "derive " + huk_prf() + " " + uuid + " 16 " + to_hex(context) + " 18",
      "derive " + huk_prf() + " " + uuid + " 8 " + to_hex(context) + " 18",
  });
  // The reply has a 20-byte header with the status at offset 8 and the key after it. The status is
  // asserted first because a key comparison means nothing after a refusal.
  ASSERT_EQ(get32(full.bytes, 8), 0u);
  EXPECT_EQ(get32(full.bytes, 4), 0x55u);
  EXPECT_EQ(get32(full.bytes, 16), 0xabcdef01u) << "reserved word echoed";
  EXPECT_EQ(tail(full.bytes, 20), want[0]);
  EXPECT_EQ(tail(eight.bytes, 20), want[1]);
  EXPECT_NE(want[0], want[1]);
}

// Two identities that share their first 8 bytes derive one key only in the 8-byte mode.
TEST_F(HwkeyTest, EightByteModeJoinsUuidsWithOnePrefix) {
  uuid_t a = uuid_of(0x31), b = uuid_of(0x31);
  // Byte 12 lies outside the first 8 bytes, so the two identities differ only in the part that the
  // short mode leaves out.
  b.bytes[12] = 0x99;
  const Bytes context = {'k', 'e', 'y'};
  auto derive_for = [&](const uuid_t& u) {
    Bytes key(16);
    EXPECT_EQ(
        as_app([&] { return derive_key_v1(&u, context.data(), context.size(), key.data(), key.size()); }),
        0u);
    return key;
  };
  EXPECT_NE(derive_for(a), derive_for(b));
  cdt_script().set_flag(0, 1);
  EXPECT_EQ(derive_for(a), derive_for(b));
  // A value of 2 behaves like the full mode: the short UUID is chosen by the value 1, not by any
  // non-zero flag.
  cdt_script().set_flag(0, 2);
  EXPECT_NE(derive_for(a), derive_for(b));
}

// The UUID length is essential: when the CDT flag cannot be read, the app stops.
TEST_F(HwkeyTest, UnreadableUuidModeStopsTheApp) {
  // The threadsafe style runs the test binary again for the child instead of only forking. The
  // statement runs in that child, so the scripted flag failure does not reach the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        cdt_script().fail_flag(0, ERR_NOT_FOUND);
        ask(kClientCUuid, derive_request({1, 2}));
      },
      "get_uuid_size failed -2");
}

TEST_F(HwkeyTest, DeriveInputLimitFollowsTheUuidMode) {
  // The UUID and the context share one limited input: 16 + 470 = 486 bytes are refused, 8 + 470 =
  // 478 are accepted.
  const Bytes context(470, 0x42);
  Received sixteen = ask(kClientCUuid, derive_request(context));
  EXPECT_EQ(get32(sixteen.bytes, 8), uint32_t(HWKEY_ERR_BAD_LEN));
  // A refused plain derivation still answers with a key field of the context's length, filled with
  // zeros.
  EXPECT_EQ(tail(sixteen.bytes, 20), Bytes(470, 0));
  cdt_script().set_flag(0, 1);
  Received eight = ask(kClientCUuid, derive_request(context));
  EXPECT_EQ(get32(eight.bytes, 8), 0u);
  EXPECT_EQ(tail(eight.bytes, 20), oracle({"derive " + huk_prf() + " " + to_hex(kClientCUuid.bytes, 16) +
                                           " 8 " + to_hex(context) + " 470"})[0]);
}

TEST_F(HwkeyTest, DeriveArgumentFaults) {
  struct Row {
    const char* name;
    Bytes context;
    uint32_t kdf_version;
    uint32_t status;
    uint32_t kdf_answered;
    size_t key_bytes;
  };
  // Version 0 lets the service choose and is answered with the version it used, 1; an unknown
  // version is echoed as it came. The last column is the context's length even on failure, so
  // UnknownVersion expects five zero bytes.
  const Row rows[] = {
      {"EmptyContext", {}, 1, HWKEY_ERR_NOT_VALID, 1, 0},
      {"BestVersionAnsweredAsOne", {1, 2, 3}, 0, HWKEY_NO_ERROR, 1, 3},
      {"UnknownVersion", {1, 2, 3, 4, 5}, 7, HWKEY_ERR_NOT_IMPLEMENTED, 7, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Received r = ask(kClientK2Uuid, derive_request(row.context, row.kdf_version));
    // This is the status of the exchange itself; the service's own verdict is the word at offset
    // 8.
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(get32(r.bytes, 0), 3u);
    EXPECT_EQ(get32(r.bytes, 8), row.status);
    EXPECT_EQ(get32(r.bytes, 12), row.kdf_answered);
    Bytes key = tail(r.bytes, 20);
    EXPECT_EQ(key.size(), row.key_bytes);
    if (row.status != HWKEY_NO_ERROR) {
      EXPECT_EQ(key, Bytes(row.key_bytes, 0));
    }
  }
}

TEST_F(HwkeyTest, VersionedDerivationsMatchTheModel) {
  // Running 9, committed 6. The version asked for below, 4, is no higher than either, so both
  // sources can serve it.
  wkv_relay_script().set_versions(9, 6);
  const Bytes context = from_hex("c0ffee");
  const std::string uuid = to_hex(kClientK3Uuid.bytes, 16);
  const std::string ikm = to_hex(kWkvTestInputKey.data(), 32);
  const std::string salt = to_hex(kWkvTestLabel.data(), kWkvTestLabel.size());

  // The two requests differ in three ways. The shared one takes the committed source and 40 bytes;
  // the unique one takes the running source and 24 bytes, and its model also needs the hardware
  // root key. In the model's arguments the pair "4 2" is version 4 with WKV_VERSION_COMMITTED, and
  // "4 1" the same version with WKV_VERSION_RUNNING.
  Versioned shared;
  shared.versions[0] = 4;
  shared.options = 1;
  shared.key_size = 40;
  shared.context = context;
  Versioned unique = shared;
  unique.options = 0;
  unique.source = 1;
  unique.key_size = 24;
  Received rs = ask(kClientK3Uuid, versioned_request(shared));
  Received ru = ask(kClientK3Uuid, versioned_request(unique));
  std::vector<Bytes> want = oracle({
      "shared " + ikm + " " + salt + " 4 2 " + uuid + " " + to_hex(context) + " 40",
      "unique " + huk_prf() + " " + ikm + " " + salt + " 4 1 " + uuid + " " + to_hex(context) + " 24",
  });
  ASSERT_EQ(get32(rs.bytes, 8), 0u);
  EXPECT_EQ(get32(rs.bytes, 56), 40u);
  EXPECT_EQ(tail(rs.bytes, 60), want[0]);
  ASSERT_EQ(get32(ru.bytes, 8), 0u);
  EXPECT_EQ(tail(ru.bytes, 60), want[1]);

  // What went to the security core: the header, then label, UUID, 28 zero bytes and the context.
  std::vector<Bytes> sent = wkv_relay_script().requests();
  // One derivation for each request and nothing else: an explicit version is used without asking
  // for the current one first.
  ASSERT_EQ(sent.size(), 2u);
  Bytes hdr;
  put32(hdr, 4);
  // The client wanted 24 bytes, yet the security core is asked for 32: a unique key is finished on
  // this side, where the hardware root key comes in and the length is set.
  put32(hdr, 32);
  // 62 is the fixed part, an 18-byte label with its closing zero, 16 UUID bytes and 28 zeros; the
  // 3 context bytes make it 65.
  put32(hdr, 62 + 3);
  for (uint8_t b : {4, 1, 0, 0}) hdr.push_back(b);
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 16), hdr);
  Bytes input(sent[1].begin() + 16, sent[1].end());
  Bytes expected_input = {'D', 'E', 'R', 'I', 'V', 'E', ' ', 'V', 'E',
                          'R', ' ', 'U', 'N', 'I', 'Q', 'U', 'E', 0};
  expected_input.insert(expected_input.end(), kClientK3Uuid.bytes, kClientK3Uuid.bytes + 16);
  expected_input.resize(expected_input.size() + 28, 0);
  expected_input.insert(expected_input.end(), context.begin(), context.end());
  EXPECT_EQ(input, expected_input);
  EXPECT_EQ(get32(sent[0], 4), 40u) << "shared keys come at their own length";
  EXPECT_EQ(sent[0][13], 2) << "committed source";
}

// -1 asks for the current version of the chosen source, and the reply says which it was.
TEST_F(HwkeyTest, CurrentVersionIsFilledIn) {
  wkv_relay_script().set_versions(9, 6);
  for (uint32_t source : {0u, 1u}) {
    Versioned v;
    v.source = source;
    v.versions[0] = -1;
    Received r = ask(kClientK4Uuid, versioned_request(v));
    ASSERT_EQ(get32(r.bytes, 8), 0u) << source;
    // Offset 20 holds the first version slot, where the -1 of the request has been replaced by the
    // version used: source 0 gives the committed 6, source 1 the running 9.
    EXPECT_EQ(get32(r.bytes, 20), source == 0 ? 6u : 9u);
    EXPECT_EQ(r.bytes.size(), 60u + 32u);
  }
  // With no versions to report, -1 cannot be resolved, so the request fails before a key is made
  // and the key size is answered as 0.
  wkv_relay_script().set_versions_unregistered();
  Versioned v;
  v.versions[0] = -1;
  Received r = ask(kClientK4Uuid, versioned_request(v));
  EXPECT_EQ(get32(r.bytes, 8), uint32_t(HWKEY_ERR_GENERIC));
  EXPECT_EQ(get32(r.bytes, 56), 0u);
}

TEST_F(HwkeyTest, VersionedArgumentFaults) {
  struct Row {
    const char* name;
    Versioned v;
    uint32_t status;
    size_t key_bytes;
  };
  auto with = [](auto f) {
    Versioned v;
    f(v);
    return v;
  };
  // Each row changes a default request: version 0, unshared, a 32-byte key and a short context.
  // That default is served as a plain derivation, which is why an empty context gives
  // HWKEY_ERR_BAD_LEN there but HWKEY_ERR_NOT_VALID once a version is set. VersionAboveCurrent
  // passes the local range check and is turned down later, hence the generic status.
  const Row rows[] = {
      {"SecondSlotSet", with([](Versioned& v) { v.versions[3] = 5; }), HWKEY_ERR_NOT_VALID, 0},
      {"KeyTooLong", with([](Versioned& v) { v.key_size = 1989; }), HWKEY_ERR_BAD_LEN, 0},
      {"ZeroKeyUnsharedVersionZero", with([](Versioned& v) { v.key_size = 0; }), HWKEY_NO_ERROR, 0},
      {"VersionAbove255", with([](Versioned& v) { v.versions[0] = 256; }), HWKEY_ERR_NOT_VALID, 0},
      {"VersionAbove255NoKey", with([](Versioned& v) {
         // The version travels to the security core in one byte, where 256 would turn into 0. It
         // is refused even though no key is wanted, so the range check must come before the
         // shortcut for a zero key size.
         v.versions[0] = 256;
         v.key_size = 0;
       }),
       HWKEY_ERR_NOT_VALID, 0},
      {"NegativeVersion", with([](Versioned& v) { v.versions[0] = -5; }), HWKEY_ERR_NOT_VALID, 0},
      {"VersionFiveNoKey", with([](Versioned& v) {
         v.versions[0] = 5;
         v.key_size = 0;
       }),
       HWKEY_NO_ERROR, 0},
      {"UnknownKdf", with([](Versioned& v) { v.kdf_version = 3; }), HWKEY_ERR_NOT_IMPLEMENTED, 0},
      {"UnknownKdfVersioned", with([](Versioned& v) {
         v.kdf_version = 3;
         v.versions[0] = 1;
       }),
       HWKEY_ERR_NOT_IMPLEMENTED, 0},
      {"EmptyContextVersioned", with([](Versioned& v) {
         v.versions[0] = 1;
         v.context.clear();
       }),
       HWKEY_ERR_NOT_VALID, 0},
      {"EmptyContextPlain", with([](Versioned& v) { v.context.clear(); }), HWKEY_ERR_BAD_LEN, 0},
      {"VersionAboveCurrent", with([](Versioned& v) { v.versions[0] = 200; }), HWKEY_ERR_GENERIC, 0},
      {"UnknownSourceExplicitVersion", with([](Versioned& v) {
         // With an explicit version the source itself is found invalid; in the next row the lookup
         // of the current version fails first and gives the generic status.
         v.versions[0] = 1;
         v.source = 7;
       }),
       HWKEY_ERR_NOT_VALID, 0},
      {"UnknownSourceCurrentVersion", with([](Versioned& v) {
         v.versions[0] = -1;
         v.source = 7;
       }),
       HWKEY_ERR_GENERIC, 0},
      {"PlainVersionZero", with([](Versioned&) {}), HWKEY_NO_ERROR, 32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Received r = ask(kClientK5Uuid, versioned_request(row.v));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(get32(r.bytes, 0), 5u);
    EXPECT_EQ(get32(r.bytes, 4), 0x77u);
    EXPECT_EQ(get32(r.bytes, 8), row.status);
    // Unlike a plain derivation, a refused versioned one carries no zeroed key: the size is 0 and
    // the reply ends after the 60-byte header.
    EXPECT_EQ(get32(r.bytes, 56), uint32_t(row.key_bytes));
    EXPECT_EQ(r.bytes.size(), 60 + row.key_bytes);
  }
  // The plain form of version 0 is the plain derivation.
  Versioned plain;
  Received r = ask(kClientK5Uuid, versioned_request(plain));
  EXPECT_EQ(tail(r.bytes, 60),
            oracle({"derive " + huk_prf() + " " + to_hex(kClientK5Uuid.bytes, 16) + " 16 637478 32"})[0]);
}

// Three kinds of failure, a negative status from the service, a reply of the wrong length and a
// lost channel, all reach the client as HWKEY_ERR_GENERIC.
TEST_F(HwkeyTest, SecurityCoreFailuresGiveStatusOne) {
  Versioned v;
  v.versions[0] = 1;
  wkv_relay_script().fail(4, ERR_IO);
  EXPECT_EQ(get32(ask(kClientK6Uuid, versioned_request(v)).bytes, 8), uint32_t(HWKEY_ERR_GENERIC));
  wkv_relay_script().reset();
  // One byte short of 8 + 32 is 39, which wkv_call accepts, returning 0 with a payload of 31. The
  // derivation has to compare that length with the one it asked for.
  wkv_relay_script().faults.push(services::ReplyFault::resize(-1));
  EXPECT_EQ(get32(ask(kClientK6Uuid, versioned_request(v)).bytes, 8), uint32_t(HWKEY_ERR_GENERIC));
  wkv_relay_script().faults.push(services::ReplyFault::hang_up());
  EXPECT_EQ(get32(ask(kClientK6Uuid, versioned_request(v)).bytes, 8), uint32_t(HWKEY_ERR_GENERIC));
  // The client reconnects after each transport failure.
  Received ok = ask(kClientK6Uuid, versioned_request(v));
  EXPECT_EQ(get32(ok.bytes, 8), 0u);
  EXPECT_EQ(ok.bytes.size(), 92u);
}

TEST_F(HwkeyTest, KakRescueKaksAndSeedMatchTheModel) {
  Received kak = ask(kKeystoreUuid, keyslot_request("com.orvik.halden.vaultry.kak"));
  Received out1 = ask(kRescueUuid, keyslot_request("com.orvik.halden.ovra_rescue.outbound_kak"));
  Received in1 = ask(kRescueUuid, keyslot_request("com.orvik.halden.ovra_rescue.inbound_kak"));
  Received seed = ask(kTimestampUuid, keyslot_request("com.orvik.halden.timestamp.seed"));
  // The KAK and both rescue KAKs are modelled from the hardware root key, the timestamp seed from
  // the fleet software key.
  std::vector<Bytes> want = oracle({"kak " + huk_prf(), "rescue " + huk_prf() + " outbound",
                                    "rescue " + huk_prf() + " inbound", "seed " + swk_hex()});
  EXPECT_EQ(tail(kak.bytes, 20), want[0]);
  EXPECT_EQ(tail(out1.bytes, 20), want[1]);
  EXPECT_EQ(tail(in1.bytes, 20), want[2]);
  EXPECT_EQ(tail(seed.bytes, 20), want[3]);
  EXPECT_NE(want[1], want[2]);
  EXPECT_NE(want[1], want[0]);
  // The rescue KAKs do not depend on who reads them: the KAK they come from is the keystore's.
  EXPECT_NE(to_hex(kRescueUuid.bytes, 16), to_hex(kKeystoreUuid.bytes, 16));
}

TEST_F(HwkeyTest, RescueHandlerRefusesOtherSlots) {
  // Built by hand because the handler chooses its direction from the slot's name, and this name is
  // neither inbound nor outbound.
  const key_slot odd = {"com.orvik.halden.ovra_rescue.sideways_kak", &kRescueUuid, nullptr,
                        get_ovra_rescue_kak_key};
  uint8_t key[32] = {};
  size_t len = 0;
  EXPECT_EQ(as_app([&] { return get_ovra_rescue_kak_key(&odd, key, sizeof key, &len); }),
            uint32_t(HWKEY_ERR_NOT_VALID));
  EXPECT_EQ(len, 0u);
  // The same odd slot with a buffer one byte too small reports the length, so the size is checked
  // before the name.
  EXPECT_EQ(as_app([&] { return get_ovra_rescue_kak_key(&odd, key, 31, &len); }),
            uint32_t(HWKEY_ERR_BAD_LEN));
}

// The KAK reaches the chip once per boot, when the platform asks for it and the chip is not in
// production; failures are retried at the next read, and the reader always gets its KAK.
class KakHandOver : public HwkeyTest {
 protected:
  // Checks the status on each read, so every test below also proves that trouble with the
  // hand-over never reaches the reader.
  Bytes read_kak() {
    Received r = ask(kKeystoreUuid, keyslot_request("com.orvik.halden.vaultry.kak"));
    EXPECT_EQ(get32(r.bytes, 8), 0u);
    return tail(r.bytes, 20);
  }
  // App 1 answers the production query and app 2 takes the KAK, so the two counts show how far a
  // hand-over got.
  size_t chip_calls(uint32_t app) const {
    size_t n = 0;
    for (const auto& req : chip_.requests()) n += req.app_id == app;
    return n;
  }
};

TEST_F(KakHandOver, ReachesTheChipExactlyOnce) {
  system_state_script().set_flag(1, 1);
  chip_.set_production(brenn_chip::Production::no);
  Bytes kak = read_kak();
  ASSERT_TRUE(chip_.kak().has_value());
  EXPECT_EQ(*chip_.kak(), kak);
  EXPECT_EQ(read_kak(), kak);
  EXPECT_EQ(chip_calls(2), 1u);
  EXPECT_EQ(chip_calls(1), 1u);
  // The second read does not even ask the platform: once the KAK is delivered, the whole sequence
  // is skipped.
  EXPECT_EQ(system_state_script().requests(), 1u);
}

TEST_F(KakHandOver, SkippedWhenNotAskedForOrInProduction) {
  read_kak();
  read_kak();
  EXPECT_EQ(chip_.requests().size(), 0u) << "flag 1 is not 1";
  // A "no" from the platform is final for the boot, so the second read does not ask again; only
  // failures are retried.
  EXPECT_EQ(system_state_script().requests(), 1u);
}

TEST_F(KakHandOver, SkippedForAProductionChip) {
  system_state_script().set_flag(1, 1);
  chip_.set_production(brenn_chip::Production::yes);
  read_kak();
  read_kak();
  EXPECT_EQ(chip_calls(1), 1u);
  EXPECT_EQ(chip_calls(2), 0u);
}

// Each read gets one step further: the first fails at the platform flag, the second at the
// production query, the third at the chip's keystore, and the fourth delivers the KAK. The fifth
// does nothing.
TEST_F(KakHandOver, FailuresAreRetriedAtTheNextRead) {
  system_state_script().set_flag(1, 1);
  system_state_script().fail_flag(1, ERR_IO);
  Bytes kak = read_kak();
  EXPECT_EQ(kak.size(), 32u);
  EXPECT_EQ(chip_.requests().size(), 0u);

  system_state_script().set_flag(1, 1);
  chip_.expect({.app_id = 1, .method_id = 0}, brenn_chip::Reply::proxy_failure(ERR_IO));
  EXPECT_EQ(read_kak(), kak);
  EXPECT_TRUE(logged("hwkey_srv", "Could not check KorrinOS production status: -1\n"));
  EXPECT_FALSE(chip_.kak().has_value());

  chip_.set_keystore_error(5);
  EXPECT_EQ(read_kak(), kak);
  EXPECT_TRUE(logged("hwkey_srv", "Could not provision KorrinOS with KAK: "));

  chip_.set_keystore_error(0);
  EXPECT_EQ(read_kak(), kak);
  ASSERT_TRUE(chip_.kak().has_value());
  EXPECT_EQ(*chip_.kak(), kak);
  size_t calls = chip_.requests().size();
  EXPECT_EQ(read_kak(), kak);
  EXPECT_EQ(chip_.requests().size(), calls) << "no chip call after the hand-over";
  // One platform query for each of the four reads up to the delivery, and none for the fifth.
  EXPECT_EQ(system_state_script().requests(), 4u);
}

// The designated diagnostic client's second derivation reports the key versions, once.
TEST_F(HwkeyTest, KeyVersionReportOnTheSecondDiagnosticCall) {
  wkv_relay_script().set_versions(9, 6);
  const char* line = "key versions: committed 6, running 9 (";
  ask(kClientK9Uuid, derive_request({1}));
  EXPECT_FALSE(logged("hwkey_srv", line));
  ask(kClientK9Uuid, derive_request({1}));
  EXPECT_EQ(log_count("hwkey_srv", line), 1u) << world_.logs();
  ask(kClientK9Uuid, derive_request({1}));
  EXPECT_EQ(log_count("hwkey_srv", line), 1u);
  EXPECT_FALSE(logged("hwkey_srv", "derive_key_versioned_v1 failed"));
  // Two check values for each version: shared (4-byte keys over the diagnostic input), then unique.
  std::vector<Bytes> sent = wkv_relay_script().requests();
  // Two version queries come first, then four derivations: committed shared and unique, then
  // running shared and unique. So index 2 is the shared key for version 6 with source type 2, and
  // index 5 the unique key for version 9 with type 1, requested at 32 bytes like other unique
  // keys.
  ASSERT_EQ(sent.size(), 2u + 4u);
  EXPECT_EQ(get32(sent[2], 0), 4u);
  EXPECT_EQ(get32(sent[2], 4), 4u);
  EXPECT_EQ(get32(sent[2], 8), 80u);
  EXPECT_EQ(sent[2][12], 6);
  EXPECT_EQ(sent[2][13], 2);
  EXPECT_EQ(sent[5][12], 9);
  EXPECT_EQ(sent[5][13], 1);
  EXPECT_EQ(get32(sent[5], 4), 32u);
}

}  // namespace
}  // namespace hwkey_test
