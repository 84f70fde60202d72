// The key-provisioning sub-protocol through command 84 and its 4 KiB buffer: the framing of the
// command, every sub-command's requests to the crypto port and its reply, the versions, the
// versioned derivations with their context built independently in Python, the signed counter
// checked by an independent COSE verifier, the refusals, and crypto failures that leave the output
// zeroed and the crypto channel reopened.

#include <gtest/gtest.h>

#include "otp_rig.h"

namespace otp_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

constexpr uint32_t kDeviceKey = KEYFORGE_KEY_DEVICE, kGivenKey = KEYFORGE_KEY_PLAIN;

Bytes cat(std::initializer_list<Bytes> parts) {
  return kfclient_test::cat(parts);
}
Bytes filled(size_t n, uint8_t first) {
  return kfclient_test::filled(n, first);
}
std::string label_hex() {
  return to_hex(wkv_kdf_label, sizeof wkv_kdf_label);
}

class Wkv : public OtpSrvTest {
 protected:
  // Fills the rest of the buffer with `fill` after the request, as the relay may leave it.
  Bytes wkv_over(const Bytes& request, uint8_t fill) {
    std::memset(buf_.data, fill, buf_.size);
    std::memcpy(buf_.data, request.data(), request.size());
    MbReply r = command(QOR_MB_CMD_WKV, {0, 0, WKV_BUF_SIZE, uint32_t(request.size())}, {}, true);
    EXPECT_EQ(r.status, 0u);
    return Bytes(buf_.data, buf_.data + r.vals[0]);
  }
  // Watches for the crypto channel being reopened: the reconnect fails once, with its log line.
  int watch_reopen() {
    return world_.inject(Fault(Call::connect).port(KEYFORGE_QOR_PORT).app(app_).status(ERR_NOT_FOUND));
  }
  bool reopened(int watch) {
    return world_.hits(watch) == 1 &&
           logged("boardkeeper-auth-srv", "Failed (-2) to open keyforge session\n");
  }
};

// ---- Command 84 ----

TEST_F(Wkv, CommandFraming) {
  start();
  struct {
    std::vector<uint32_t> args;
    const char* line;
  } const refused[] = {
      {{0, 0, 4096}, "Unexpected REQ argc\n"},
      {{0, 0, 4097, 4}, "Invalid buffer size\n"},
      {{0, 0, 16, 17}, "Invalid msg length\n"},
  };
  for (const auto& r : refused) {
    MbReply reply = command(QOR_MB_CMD_WKV, r.args, {}, true);
    EXPECT_EQ(reply.status, 1u) << r.line;
    EXPECT_EQ(reply.nvals, 0u);
    EXPECT_TRUE(logged(kSrvTag, r.line)) << world_.logs();
  }
  MbReply none = command(QOR_MB_CMD_WKV, {0, 0, 4096, 4});
  EXPECT_EQ(none.status, 1u);
  EXPECT_TRUE(logged(kSrvTag, "Failed to mmap request\n"));
  SharedBuffer read_only = relay_->make_memref(4096, MMAP_FLAG_PROT_READ);
  MbReply ro = decode(relay_->call(chan_, mb_request(QOR_MB_CMD_WKV, {0, 0, 4096, 4}),
                                   std::span<const handle_t>(&read_only.handle, 1)));
  EXPECT_EQ(ro.status, 1u) << "the buffer must be writable";
  relay_->close(read_only.handle);

  // Too short, or no such sub-command: status 0 with the value 0, and the buffer untouched.
  struct {
    uint32_t sub, len;
  } const unanswered[] = {{7, 3}, {9, 16}, {0, 4}};
  for (const auto& u : unanswered) {
    std::memset(buf_.data, 0xEE, buf_.size);
    std::memcpy(buf_.data, &u.sub, 4);
    Bytes before(buf_.data, buf_.data + buf_.size);
    MbReply r = command(QOR_MB_CMD_WKV, {0, 0, 4096, u.len}, {}, true);
    EXPECT_EQ(r.status, 0u);
    ASSERT_EQ(r.nvals, 1u);
    EXPECT_EQ(r.vals[0], 0u) << u.sub;
    EXPECT_EQ(Bytes(buf_.data, buf_.data + buf_.size), before);
  }
  EXPECT_TRUE(logged(kSrvTag, "bad request length\n"));
  EXPECT_EQ(world_.resources(app_).memrefs, 0u);
  EXPECT_EQ(world_.resources(app_).memref_mappings, 0u);
}

// ---- Sub-commands answered from boardkeeper's own state ----

TEST_F(Wkv, VersionsAndTheSubProtocolVersion) {
  start();
  EXPECT_EQ(wkv(words({7})), words({0x80000007, 0, 2, 0, 0, 0}));

  register_rows({{IMG_MAGIC_APBL, 0, 9}});
  EXPECT_EQ(wkv(words({5})), failure(0x80000005, -8)) << "no boot image registered";
  register_rows({{IMG_MAGIC_EPBL, 0, 5},
                 {IMG_MAGIC_BL31, 0, 5},
                 {IMG_MAGIC_LDFW, 0, 5},
                 {IMG_MAGIC_TZSW, 0, 5},
                 {IMG_MAGIC_BL2, 0, 5},
                 {IMG_MAGIC_APBL, 0, 5}});
  EXPECT_EQ(wkv(words({5})), failure(0x80000005, -8)) << "OBL missing";

  register_running_version(4);
  committed_.answer(2);
  EXPECT_EQ(wkv(words({5})), words({0x80000005, 0, 4, 2, 0, 0}));
  committed_.answer(9);
  EXPECT_EQ(wkv(words({5})), words({0x80000005, 0, 4, 4, 0, 0})) << "the lesser of the two";
  committed_.answer(ERR_BAD_LEN);
  EXPECT_EQ(wkv(words({5})), failure(0x80000005, -8));
  EXPECT_TRUE(keyforge_.requests().empty());
}

// ---- Sub-commands served by the crypto port ----

const Bytes kPriv = from_hex("0f7ad3c8a4e1b6290c5d8f3e7a1b4c6d9e2f5a8b1c4d7e0f3a6b9c2d5e8f1a4b");
const Bytes kPub = filled(64, 0x90);
const Bytes kPeer = filled(64, 0x30);
const Bytes kSecret = filled(32, 0xC0);

TEST_F(Wkv, PublicKeysOfTheDeviceKeyAndOfAGivenKey) {
  start();
  keyforge_.then(reply(KEYFORGE_CMD_EC_PUBLIC_KEY, 0, kPub));
  EXPECT_EQ(wkv(words({1, 32, kDeviceKey})), cat({words({0x80000001, 0}), kPub}));
  keyforge_.then(reply(KEYFORGE_CMD_EC_PUBLIC_KEY, 0, kPub));
  EXPECT_EQ(wkv(words({1, 32, kGivenKey}, kPriv)), cat({words({0x80000001, 0}), kPub}));
  EXPECT_EQ(crypto_requests(), (std::vector<std::string>{
                                   to_hex(words({KEYFORGE_CMD_EC_PUBLIC_KEY, 1, kDeviceKey, 0})),
                                   to_hex(words({KEYFORGE_CMD_EC_PUBLIC_KEY, 1, kGivenKey, 32}, kPriv)),
                               }));
}

TEST_F(Wkv, EcdhWithTheDeviceKeyAndWithAGivenKey) {
  start();
  keyforge_.then(reply(KEYFORGE_CMD_ECDH, 0, kSecret));
  EXPECT_EQ(wkv(words({2, 32, 64, kDeviceKey}, kPeer)), cat({words({0x80000002, 0}), kSecret}));
  keyforge_.then(reply(KEYFORGE_CMD_ECDH, 0, kSecret));
  EXPECT_EQ(wkv(words({2, 32, 64, kGivenKey}, cat({kPeer, kPriv}))), cat({words({0x80000002, 0}), kSecret}));
  EXPECT_EQ(crypto_requests(),
            (std::vector<std::string>{
                to_hex(words({KEYFORGE_CMD_ECDH, 1, kDeviceKey, 64, 0}, kPeer)),
                to_hex(words({KEYFORGE_CMD_ECDH, 1, kGivenKey, 64, 32}, cat({kPeer, kPriv}))),
            }));
}

// A derivation request: the 16-byte header, then the payload.
Bytes derivation(uint32_t sub, uint32_t key_len, uint8_t version, uint8_t type, uint8_t second,
                 const Bytes& payload) {
  return cat({words({sub, key_len, uint32_t(payload.size())}), Bytes{version, type, second, 0x5A}, payload});
}

// The derivation context, built by the oracle from the request's fields.
Bytes app_info(uint8_t second, uint8_t version, uint8_t type, const Bytes& payload) {
  return from_hex(oracle("wkv_oracle.py", {"app_info", std::to_string(second), std::to_string(version),
                                           std::to_string(type), to_hex(payload)}));
}

const Bytes kPayload = from_hex("636f6e746578742d6f662d7468652d6b6579");

struct DeriveCase {
  const char* name;
  uint8_t version, type, second;
  uint32_t key_len;
};

class WkvDerive : public Wkv, public ::testing::WithParamInterface<DeriveCase> {
 protected:
  void SetUp() override {
    Wkv::SetUp();
    fuse_field(6144, kApm0);
    fuse_field(6400, kApm1);
    register_running_version(4);
    committed_.answer(3);
    start();
  }
  const Bytes kApm0 = filled(32, 0x00), kApm1 = filled(32, 0x80);
};

// The hardware-key derivation hands the label as the device-key descriptor.
TEST_P(WkvDerive, VersionedHw) {
  const DeriveCase& c = GetParam();
  const Bytes key = filled(c.key_len, 0x21);
  keyforge_.then(reply(KEYFORGE_CMD_KDF, 0, key));
  Bytes info = app_info(c.second, c.version, c.type, kPayload);
  EXPECT_EQ(wkv(derivation(3, c.key_len, c.version, c.type, c.second, kPayload)),
            cat({words({0x80000003, 0}), key}));
  EXPECT_EQ(crypto_requests(), (std::vector<std::string>{to_hex(
                                   cat({words({KEYFORGE_CMD_KDF, 2, c.key_len, 28, 0, uint32_t(info.size())}),
                                        from_hex(label_hex()), info}))}));
}

// HKDF keyed by APM hash 0, or with a second version by SHA-256(APM hash 1 || SHA-256 of the
// 1024 bytes of physical memory at 0x800), with the label as salt.
TEST_P(WkvDerive, Versioned) {
  const DeriveCase& c = GetParam();
  const Bytes key = filled(c.key_len, 0x41);
  const Bytes memory_digest = filled(32, 0xA0), input_key = filled(32, 0xB0);
  std::vector<std::string> expected;
  Bytes ikm = kApm0;
  if (c.second != 0) {
    keyforge_.then(reply(KEYFORGE_CMD_HASH_PHYS, 0, memory_digest));
    keyforge_.then(reply(KEYFORGE_CMD_HASH, 0, input_key));
    expected.push_back(to_hex(words({KEYFORGE_CMD_HASH_PHYS, 0x800, 0, 1, 1024, 0})));
    expected.push_back(to_hex(words({KEYFORGE_CMD_HASH, 1, 64}, cat({kApm1, memory_digest}))));
    ikm = input_key;
  }
  keyforge_.then(reply(KEYFORGE_CMD_KDF, 0, key));
  Bytes info = app_info(c.second, c.version, c.type, kPayload);
  expected.push_back(to_hex(cat({words({KEYFORGE_CMD_KDF, 1, c.key_len, 32, 28, uint32_t(info.size())}), ikm,
                                 from_hex(label_hex()), info})));
  EXPECT_EQ(wkv(derivation(4, c.key_len, c.version, c.type, c.second, kPayload)),
            cat({words({0x80000004, 0}), key}));
  EXPECT_EQ(crypto_requests(), expected);
}

INSTANTIATE_TEST_SUITE_P(Contexts, WkvDerive,
                         ::testing::Values(DeriveCase{"RunningVersion", 4, 1, 0, 32},
                                           DeriveCase{"CommittedVersionSecondVersion1", 3, 2, 1, 64},
                                           DeriveCase{"OlderVersionSecondVersion2", 0, 1, 2, 17}),
                         [](const ::testing::TestParamInfo<DeriveCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(Wkv, DerivationRefusals) {
  register_running_version(4);
  committed_.answer(3);
  start();
  EXPECT_EQ(wkv(derivation(4, 32, 5, 1, 0, {})), failure(0x80000004, -8));
  EXPECT_TRUE(logged(kSrvTag, "Unsupported version 5 vs. 4\n")) << world_.logs();
  EXPECT_EQ(wkv(derivation(3, 32, 4, 2, 0, {})), failure(0x80000003, -8)) << "committed is 3";
  EXPECT_TRUE(logged(kSrvTag, "Unsupported version 4 vs. 3\n"));
  EXPECT_TRUE(logged(kSrvTag, "Failed to build app_info\n"));
  EXPECT_EQ(wkv(derivation(3, 32, 0, 3, 0, {})), failure(0x80000003, -8)) << "version type 3";
  EXPECT_EQ(wkv(derivation(4, 32, 0, 1, 0, Bytes(193, 0x61))), failure(0x80000004, -8));
  EXPECT_TRUE(logged(kSrvTag, "app info data are too long\n"));

  // A second version of 3: the input key is still computed, then the context is refused.
  keyforge_.then(reply(KEYFORGE_CMD_HASH_PHYS, 0, filled(32, 1)));
  keyforge_.then(reply(KEYFORGE_CMD_HASH, 0, filled(32, 2)));
  EXPECT_EQ(wkv(derivation(4, 32, 4, 1, 3, kPayload)), failure(0x80000004, -8));
  EXPECT_TRUE(logged(kSrvTag, "Unsupported QOR version 3 vs. 2\n"));
  EXPECT_EQ(keyforge_.requests().size(), 2u) << "the input key is computed before the context";
  EXPECT_EQ(keyforge_.unused(), 0u);
}

// ---- The signed anti-rollback counter ----

// The device key of the scripted crypto port.
const Bytes kDevicePriv = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

class WkvSignedCounter : public Wkv {
 protected:
  void SetUp() override {
    Wkv::SetUp();
    register_running_version(30);
    start();
    device_pub_ = from_hex(oracle("wkv_oracle.py", {"pub", to_hex(kDevicePriv)}));
  }
  // Scripts the port's public key, digest and signature for counter `t`; returns the requests
  // boardkeeper must send for them.
  std::vector<std::string> script(int t, int steps = 3) {
    Bytes tbs = from_hex(oracle("wkv_oracle.py", {"tbs", std::to_string(t)}));
    Bytes digest = from_hex(oracle("wkv_oracle.py", {"sha256", to_hex(tbs)}));
    Bytes sig = from_hex(oracle("wkv_oracle.py", {"sign", to_hex(kDevicePriv), to_hex(digest)}));
    keyforge_.then(reply(KEYFORGE_CMD_EC_PUBLIC_KEY, 0, device_pub_));
    if (steps > 1) keyforge_.then(reply(KEYFORGE_CMD_HASH, 0, digest));
    if (steps > 2) keyforge_.then(reply(KEYFORGE_CMD_ECDSA_SIGN, 0, sig));
    return {to_hex(words({KEYFORGE_CMD_EC_PUBLIC_KEY, 1, kDeviceKey, 0})),
            to_hex(words({KEYFORGE_CMD_HASH, 1, 19}, tbs)),
            to_hex(words({KEYFORGE_CMD_ECDSA_SIGN, 1, 1, kDeviceKey, 0}, digest))};
  }
  // The request: u32 6, then zeros up to the u32 at byte 16.
  static Bytes request(uint32_t at16 = 0) { return words({6, 0, 0, 0, at16}); }

  Bytes device_pub_;
};

TEST_F(WkvSignedCounter, VerifiesIndependently) {
  for (int t : {0, 23}) {
    committed_.answer(t);
    std::vector<std::string> expected = script(t);
    Bytes r = wkv(request());
    ASSERT_EQ(r.size(), 200u) << world_.logs();
    std::string verdict = oracle("signed_counter_check.py", {}, to_hex(r));
    EXPECT_EQ(verdict, "counter=" + std::to_string(t) +
                           " x=" + to_hex(Bytes(device_pub_.begin(), device_pub_.begin() + 32)) +
                           " y=" + to_hex(Bytes(device_pub_.begin() + 32, device_pub_.end())));
    std::vector<std::string> sent = crypto_requests();
    EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()), expected);
  }
  EXPECT_EQ(buf_.data[42], 0x17) << "the payload byte of 23";
}

TEST_F(WkvSignedCounter, Refusals) {
  committed_.answer(24);
  script(24, 1);
  EXPECT_EQ(wkv(request()), failure(0x80000005, -24)) << "above 23";

  committed_.answer(5);
  script(5);
  EXPECT_EQ(wkv(request(3916)), failure(0x80000005, -8)) << "checked after signing";
  EXPECT_EQ(keyforge_.unused(), 0u);
  script(5);
  EXPECT_EQ(wkv(request(3915)).size(), 200u);

  register_rows({{IMG_MAGIC_APBL, 0, 9}});
  EXPECT_EQ(wkv(request()), failure(0x80000005, -8)) << "no rollback version";
}

// ---- Requests refused before any crypto call ----

struct BadRequest {
  const char* name;
  Bytes request;
  Bytes reply;
  const char* line;  // null: none
};

class WkvBadRequest : public Wkv, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(WkvBadRequest, IsAnEightByteFailure) {
  const BadRequest& c = GetParam();
  register_running_version(4);
  start();
  EXPECT_EQ(wkv(c.request), c.reply);
  if (c.line) {
    EXPECT_TRUE(logged(kSrvTag, c.line)) << world_.logs();
  }
  EXPECT_TRUE(keyforge_.requests().empty());
}

Bytes sized(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WkvBadRequest,
    ::testing::Values(
        BadRequest{"PublicKeyOf11Bytes", sized(words({1, 32, 2}), 11), failure(0x80000000, -8), nullptr},
        BadRequest{"PublicKeyOf4Bytes", words({1}), failure(0x80000000, -8), nullptr},
        BadRequest{"PublicKeySource2Of44Bytes", sized(words({1, 32, 2}), 44), failure(0x80000001, -8),
                   nullptr},
        BadRequest{"PublicKeySource1Of12Bytes", words({1, 32, 1}), failure(0x80000001, -8), nullptr},
        BadRequest{"PublicKeyOf31ByteKey", words({1, 31, 2}), failure(0x80000001, -8),
                   "Unsupported private key len 31\n"},
        BadRequest{"PublicKeySource3", words({1, 32, 3}), failure(0x80000001, -8), nullptr},
        BadRequest{"EcdhOf15Bytes", sized(words({2, 32, 64, 2}), 15), failure(0x80000002, -8), nullptr},
        BadRequest{"EcdhNoPeerKey", sized(words({2, 32, 0, 2}), 80), failure(0x80000002, -8), nullptr},
        BadRequest{"EcdhOf33ByteKey", sized(words({2, 33, 64, 2}), 80), failure(0x80000002, -8),
                   "Unsupported private key len 33\n"},
        BadRequest{"EcdhPeerKeyOf65Bytes", sized(words({2, 32, 65, 2}), 80), failure(0x80000002, -8),
                   nullptr},
        BadRequest{"EcdhSource2Of112Bytes", sized(words({2, 32, 64, 2}), 112), failure(0x80000002, -8),
                   nullptr},
        BadRequest{"EcdhSource1Of80Bytes", sized(words({2, 32, 64, 1}), 80), failure(0x80000002, -8),
                   nullptr},
        BadRequest{"DeriveHwOf15Bytes", sized(words({3, 32}), 15), failure(0x80000003, -8), "Bad request\n"},
        BadRequest{"DeriveHwPayloadMismatch", sized(words({3, 32, 5, 0}), 20), failure(0x80000003, -8),
                   "Bad request\n"},
        BadRequest{"DeriveHwKeyOf4089Bytes", words({3, 4089, 0, 0}), failure(0x80000003, -8),
                   "Bad request\n"},
        BadRequest{"DerivePayloadMismatch", sized(words({4, 32, 0, 0}), 17), failure(0x80000004, -8),
                   nullptr},
        BadRequest{"DeriveKeyOf4089Bytes", words({4, 4089, 0, 0}), failure(0x80000004, -8), nullptr}),
    [](const ::testing::TestParamInfo<BadRequest>& p) { return std::string(p.param.name); });

// ---- Crypto failures: the output zeroed, the channel reopened ----

TEST_F(Wkv, MalformedKeyReplyLeavesTheOutputZeroed) {
  register_running_version(4);
  start();
  int watch = watch_reopen();
  keyforge_.then(reply(KEYFORGE_CMD_KDF, 0, filled(31, 0x77)));  // 8 + 31 bytes for a 32-byte key
  EXPECT_EQ(wkv(derivation(4, 32, 4, 1, 0, kPayload)), failure(0x80000004, -32));
  EXPECT_EQ(Bytes(buf_.data + 8, buf_.data + 40), Bytes(32, 0)) << "the output area";
  EXPECT_EQ(buf_.data[40], 0xEE) << "nothing beyond it";
  EXPECT_TRUE(reopened(watch)) << world_.logs();
}

struct CryptoFailure {
  const char* name;
  Bytes request;
  std::vector<Bytes> replies;  // the crypto port's, the last one failing
  Bytes reply;
};

class WkvCryptoFailure : public Wkv, public ::testing::WithParamInterface<CryptoFailure> {};

TEST_P(WkvCryptoFailure, ReopensTheCryptoChannel) {
  const CryptoFailure& c = GetParam();
  register_running_version(4);
  fuse_field(6400, filled(32, 0x80));
  start();
  int watch = watch_reopen();
  for (const Bytes& r : c.replies) keyforge_.then(r);
  Bytes got = wkv_over(c.request, 0xEE);
  EXPECT_EQ(got, c.reply);
  EXPECT_EQ(Bytes(buf_.data + 8, buf_.data + 8 + 32), Bytes(32, 0)) << "the output area is zeroed";
  EXPECT_TRUE(reopened(watch)) << world_.logs();
  EXPECT_EQ(keyforge_.unused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WkvCryptoFailure,
    ::testing::Values(
        CryptoFailure{"PublicKey",
                      words({1, 32, kDeviceKey}),
                      {reply(KEYFORGE_CMD_EC_PUBLIC_KEY, ERR_IO)},
                      failure(0x80000001, ERR_IO)},
        CryptoFailure{"Ecdh",
                      words({2, 32, 64, kDeviceKey}, kPeer),
                      {reply(KEYFORGE_CMD_ECDH, ERR_NOT_VALID)},
                      failure(0x80000002, ERR_NOT_VALID)},
        CryptoFailure{"DeviceKeyDerivation",
                      derivation(3, 32, 4, 1, 0, kPayload),
                      {reply(KEYFORGE_CMD_KDF, ERR_INVALID_ARGS)},
                      failure(0x80000003, ERR_INVALID_ARGS)},
        CryptoFailure{"MemoryDigest",
                      derivation(4, 32, 4, 1, 1, kPayload),
                      {reply(KEYFORGE_CMD_HASH_PHYS, ERR_IO)},
                      failure(0x80000004, ERR_IO)},
        CryptoFailure{"InputKeyDigest",
                      derivation(4, 32, 4, 1, 1, kPayload),
                      {reply(KEYFORGE_CMD_HASH_PHYS, 0, filled(32, 1)), reply(KEYFORGE_CMD_HASH, ERR_IO)},
                      failure(0x80000004, ERR_IO)},
        // The device public key of the signed counter: its failure is answered -8.
        CryptoFailure{"CounterPublicKey",
                      words({6, 0, 0, 0, 0}),
                      {reply(KEYFORGE_CMD_EC_PUBLIC_KEY, ERR_IO)},
                      failure(0x80000005, -8)},
        CryptoFailure{"CounterDigest",
                      words({6, 0, 0, 0, 0}),
                      {reply(KEYFORGE_CMD_EC_PUBLIC_KEY, 0, filled(64, 3)), reply(KEYFORGE_CMD_HASH, ERR_IO)},
                      failure(0x80000005, ERR_IO)},
        CryptoFailure{"CounterSignature",
                      words({6, 0, 0, 0, 0}),
                      {reply(KEYFORGE_CMD_EC_PUBLIC_KEY, 0, filled(64, 3)),
                       reply(KEYFORGE_CMD_HASH, 0, filled(32, 4)), reply(KEYFORGE_CMD_ECDSA_SIGN, ERR_IO)},
                      failure(0x80000005, ERR_IO)}),
    [](const ::testing::TestParamInfo<CryptoFailure>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace otp_test
