// The key-provisioning sub-protocol through the mailbox relay, command 84 and its 4 KiB buffer, on
// qor_keyforge and the engine model: the framing of the command, the versions, public keys and ECDH
// against python3-cryptography, the versioned derivations recomputed in Python (RFC 5869, and the
// engine model's device-key derivation), the signed counter checked by an independent COSE
// verifier, the refusals, and the crypto channel found again after qor_keyforge restarted, with the
// output area of each failure zeroed.

#include <gtest/gtest.h>

#include "otp_rig.h"

namespace otp_test {
namespace {

constexpr uint32_t kDeviceKey = 2, kGivenKey = 1;  // key sources
constexpr uint32_t kShadowApmHash = 1216;          // APM public-key hash j at 1216 + 8 j

class Wkv : public OtpSrvTest {
 protected:
  Bytes device_priv() {
    auto lock = chain_.qor_sss.engine.mailbox.guard();
    const auto& key = chain_.qor_sss.engine.pk_firmware.knobs().device_ec_key;
    return Bytes(key.begin(), key.end());
  }
  Bytes device_pub() { return wkv_oracle({"pub", to_hex(device_priv())}); }
  Bytes device_secret() {
    return Bytes(chain_.qor_sss.engine.device_secret.begin(), chain_.qor_sss.engine.device_secret.end());
  }
  Bytes apm_hash(uint32_t j) { return shadow_field(kShadowApmHash + 8 * j); }
  // The buffer as it is now, from `from` to `to`.
  Bytes buffer(size_t from, size_t to) const { return Bytes(buf_.data + from, buf_.data + to); }
};

// A derivation request: the 16-byte header, then the payload.
Bytes derivation(uint32_t sub, uint32_t key_len, uint8_t version, uint8_t type, uint8_t second,
                 const Bytes& payload) {
  return cat({words({sub, key_len, uint32_t(payload.size())}), Bytes{version, type, second, 0x5A}, payload});
}

// The derivation context, built by the oracle from the request's fields.
Bytes app_info(uint8_t second, uint8_t version, uint8_t type, const Bytes& payload) {
  return wkv_oracle(
      {"app_info", std::to_string(second), std::to_string(version), std::to_string(type), to_hex(payload)});
}

Bytes label() {
  return Bytes(wkv_kdf_label, wkv_kdf_label + sizeof wkv_kdf_label);
}

const Bytes kPayload = from_hex("636f6e746578742d6f662d7468652d6b6579");
const Bytes kPriv = from_hex("0f7ad3c8a4e1b6290c5d8f3e7a1b4c6d9e2f5a8b1c4d7e0f3a6b9c2d5e8f1a4b");

// ---- Command 84 ----

TEST_F(Wkv, CommandFraming) {
  boot();
  struct {
    std::vector<uint32_t> args;
    const char* line;
  } const refused[] = {
      {{0, 0, 4096}, "Unexpected REQ argc\n"},
      {{0, 0, 4097, 4}, "Invalid buffer size\n"},
      {{0, 0, 16, 17}, "Invalid msg length\n"},
  };
  for (const auto& r : refused) {
    Reply reply = command(QOR_MB_CMD_WKV, r.args, {}, buf_.handle);
    EXPECT_EQ(reply.rsp.status, 1u) << r.line;
    EXPECT_EQ(reply.rsp.nvals, 0u);
    EXPECT_TRUE(logged(kSrvTag, r.line)) << world().logs();
  }
  EXPECT_EQ(command(QOR_MB_CMD_WKV, {0, 0, 4096, 4}).rsp.status, 1u);
  EXPECT_TRUE(logged(kSrvTag, "Failed to mmap request\n"));
  SharedBuffer read_only = chain_.relay->header_page(words({7}));
  EXPECT_EQ(command(QOR_MB_CMD_WKV, {0, 0, 4096, 4}, {}, read_only.handle).rsp.status, 1u)
      << "the buffer must be writable";
  chain_.relay->release(read_only);

  // Too short, or no such sub-command: status 0 with the value 0, and the buffer untouched.
  struct {
    uint32_t sub, len;
  } const unanswered[] = {{7, 3}, {9, 16}, {0, 4}};
  for (const auto& u : unanswered) {
    std::memset(buf_.data, 0xEE, buf_.size);
    std::memcpy(buf_.data, &u.sub, 4);
    Bytes before = buffer(0, buf_.size);
    Reply r = command(QOR_MB_CMD_WKV, {0, 0, 4096, u.len}, {}, buf_.handle);
    EXPECT_EQ(r.rsp.status, 0u);
    EXPECT_EQ(r.values(), (std::vector<uint32_t>{0})) << u.sub;
    EXPECT_EQ(buffer(0, buf_.size), before);
  }
  EXPECT_TRUE(logged(kSrvTag, "bad request length\n"));
  EXPECT_EQ(world().resources(chain_.boardkeeper).memrefs, 0u);
  EXPECT_EQ(world().resources(chain_.boardkeeper).memref_mappings, 0u);
}

// ---- Versions ----

TEST_F(Wkv, VersionsAndTheSubProtocolVersion) {
  boot();
  EXPECT_EQ(wkv(words({7})), words({0x80000007, 0, 2, 0, 0, 0}));

  ASSERT_EQ(chain_.register_rows({{"APBL", 0, 9}}), 0u);
  EXPECT_EQ(wkv(words({5})), failure(0x80000005, -8)) << "no boot image registered";
  ASSERT_EQ(
      chain_.register_rows({{"EPBL", 0, 5}, {"BL31", 0, 5}, {"LDFW", 0, 5}, {"TZSW", 0, 5}, {"BL2", 0, 5}}),
      0u);
  EXPECT_EQ(wkv(words({5})), failure(0x80000005, -8)) << "OBL missing";

  ASSERT_EQ(chain_.register_running_version(4), 0u);
  chain_.dev_otp.set_committed_version(2);
  EXPECT_EQ(wkv(words({5})), words({0x80000005, 0, 4, 2, 0, 0}));
  chain_.dev_otp.set_committed_version(9);
  EXPECT_EQ(wkv(words({5})), words({0x80000005, 0, 4, 4, 0, 0})) << "the lesser of the two";
  chain_.dev_otp.set_committed_version(ERR_BAD_LEN);
  EXPECT_EQ(wkv(words({5})), failure(0x80000005, -8));
}

// ---- Public keys and ECDH ----

TEST_F(Wkv, PublicKeysAndEcdhAgreeWithPython) {
  boot();
  const Bytes pub = wkv_oracle({"pub", to_hex(kPriv)});
  EXPECT_EQ(wkv(words({1, 32, kDeviceKey})), cat({words({0x80000001, 0}), device_pub()}));
  EXPECT_EQ(wkv(words({1, 32, kGivenKey}, kPriv)), cat({words({0x80000001, 0}), pub}));

  const Bytes secret = wkv_oracle({"ecdh", to_hex(kPriv), to_hex(device_pub())});
  EXPECT_EQ(secret, wkv_oracle({"ecdh", to_hex(device_priv()), to_hex(pub)}));
  EXPECT_EQ(wkv(words({2, 32, 64, kDeviceKey}, pub)), cat({words({0x80000002, 0}), secret}));
  EXPECT_EQ(wkv(words({2, 32, 64, kGivenKey}, cat({device_pub(), kPriv}))),
            cat({words({0x80000002, 0}), secret}));
  EXPECT_EQ(buffer(80, 112), Bytes(32, 0)) << "the private key at byte 80 is zeroed after use";
  EXPECT_EQ(buffer(112, 116), Bytes(4, 0xEE));
}

// The private key a request hands in does not stay in the shared buffer when the request fails.
TEST_F(Wkv, GivenPrivateKeyIsZeroedOnAFailureToo) {
  boot();
  Bytes off_curve(64, 0);
  off_curve[31] = 1, off_curve[63] = 1;
  EXPECT_EQ(wkv(words({2, 32, 64, kGivenKey}, cat({off_curve, kPriv}))).size(), 8u);
  EXPECT_EQ(buffer(80, 112), Bytes(32, 0));
  EXPECT_EQ(wkv(words({2, 33, 64, kGivenKey}, cat({off_curve, kPriv}))), failure(0x80000002, -8));
  EXPECT_EQ(buffer(80, 112), Bytes(32, 0)) << "refused before use";
}

// A reply is written only when it fits the buffer size the request declared: otherwise the 8-byte
// failure -9, and nothing beyond the declared size is written (not even the header into fewer than
// 8 bytes).
TEST_F(Wkv, ReplyLargerThanTheDeclaredBufferIsAFailure) {
  boot();
  ASSERT_EQ(chain_.register_running_version(4), 0u);
  EXPECT_EQ(wkv(words({7}), 24), words({0x80000007, 0, 2, 0, 0, 0})) << "fits exactly";
  EXPECT_EQ(wkv(words({7}), 8), failure(0x80000007, ERR_NOT_ENOUGH_BUFFER));
  EXPECT_EQ(buffer(8, 32), Bytes(24, 0xEE));
  EXPECT_EQ(wkv(words({6, 0, 0, 0, 0}), 20), failure(0x80000005, ERR_NOT_ENOUGH_BUFFER));
  EXPECT_EQ(buffer(8, 20), Bytes(12, 0)) << "the failure's output area, as far as it fits";
  EXPECT_EQ(buffer(20, 208), Bytes(188, 0xEE));
  EXPECT_EQ(wkv(words({7}), 4), Bytes{}) << "not even a header fits";
  EXPECT_EQ(buffer(4, 32), Bytes(28, 0xEE));
}

// The request is taken from the shared buffer once: a requester that rewrites the buffer while the
// request runs (here while "dev/otp" is asked for the committed version) changes nothing.
TEST_F(Wkv, BufferRewrittenWhileTheRequestRunsChangesNothing) {
  boot();
  ASSERT_EQ(chain_.register_running_version(4), 0u);
  chain_.dev_otp.set_committed_version(3);
  chain_.dev_otp.on_request([this] {
    std::memset(buf_.data + 4, 0x01, 12);  // key length, payload length and versions
    std::memset(buf_.data + 16, 'X', kPayload.size());
  });
  const Bytes info = app_info(0, 3, 2, kPayload);
  EXPECT_EQ(wkv(derivation(4, 32, 3, 2, 0, kPayload)),
            cat({words({0x80000004, 0}),
                 wkv_oracle({"derive", to_hex(apm_hash(0)), to_hex(label()), to_hex(info), "32"})}));
  EXPECT_EQ(wkv(derivation(3, 48, 3, 2, 0, kPayload)),
            cat({words({0x80000003, 0}), wkv_oracle({"device_derive", to_hex(device_secret()),
                                                     to_hex(label()), to_hex(info), "48"})}));
  chain_.dev_otp.on_request(nullptr);
}

TEST_F(Wkv, PeerKeyOffTheCurveIsRefusedByTheCryptoPort) {
  boot();
  Bytes off_curve(64, 0);
  off_curve[31] = 1, off_curve[63] = 1;
  Bytes r = wkv(words({2, 32, 64, kDeviceKey}, off_curve));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(le32(r.data()), 0x80000002u);
  EXPECT_LT(int32_t(le32(r.data() + 4)), 0);
  EXPECT_EQ(buffer(8, 40), Bytes(32, 0)) << "the output area is zeroed";
}

// ---- Versioned derivations ----

struct DeriveCase {
  const char* name;
  uint8_t version, type, second;
  uint32_t key_len;
};

class WkvDerive : public Wkv, public ::testing::WithParamInterface<DeriveCase> {
 protected:
  void SetUp() override {
    Wkv::SetUp();
    boot();
    ASSERT_EQ(chain_.register_running_version(4), 0u);
    chain_.dev_otp.set_committed_version(3);
  }
};

// HKDF-Expand keyed by the engine's device key of the label, over the context.
TEST_P(WkvDerive, VersionedHw) {
  const DeriveCase& c = GetParam();
  Bytes key =
      wkv_oracle({"device_derive", to_hex(device_secret()), to_hex(label()),
                  to_hex(app_info(c.second, c.version, c.type, kPayload)), std::to_string(c.key_len)});
  EXPECT_EQ(wkv(derivation(3, c.key_len, c.version, c.type, c.second, kPayload)),
            cat({words({0x80000003, 0}), key}));
}

// HKDF-SHA-256 with the label as salt, keyed by APM hash 0, or with a second version by
// SHA-256(APM hash 1 || SHA-256 of the 1024 bytes of physical memory at 0x800).
TEST_P(WkvDerive, Versioned) {
  const DeriveCase& c = GetParam();
  Bytes ikm =
      c.second == 0
          ? apm_hash(0)
          : wkv_oracle({"input_key", to_hex(apm_hash(1)),
                        to_hex(Bytes(chain_.derivation_memory.begin(), chain_.derivation_memory.end()))});
  Bytes key =
      wkv_oracle({"derive", to_hex(ikm), to_hex(label()),
                  to_hex(app_info(c.second, c.version, c.type, kPayload)), std::to_string(c.key_len)});
  EXPECT_EQ(wkv(derivation(4, c.key_len, c.version, c.type, c.second, kPayload)),
            cat({words({0x80000004, 0}), key}));
}

INSTANTIATE_TEST_SUITE_P(Contexts, WkvDerive,
                         ::testing::Values(DeriveCase{"RunningVersion", 4, 1, 0, 32},
                                           DeriveCase{"CommittedVersionSecondVersion1", 3, 2, 1, 64},
                                           DeriveCase{"OlderVersionSecondVersion2", 0, 1, 2, 17},
                                           DeriveCase{"LongestKeyOfTheCryptoPort", 4, 1, 1, 256}),
                         [](const ::testing::TestParamInfo<DeriveCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(Wkv, DerivationRefusals) {
  boot();
  ASSERT_EQ(chain_.register_running_version(4), 0u);
  chain_.dev_otp.set_committed_version(3);
  EXPECT_EQ(wkv(derivation(4, 32, 5, 1, 0, {})), failure(0x80000004, -8));
  EXPECT_TRUE(logged(kSrvTag, "Unsupported version 5 vs. 4\n")) << world().logs();
  EXPECT_EQ(wkv(derivation(3, 32, 4, 2, 0, {})), failure(0x80000003, -8)) << "committed is 3";
  EXPECT_TRUE(logged(kSrvTag, "Unsupported version 4 vs. 3\n"));
  EXPECT_TRUE(logged(kSrvTag, "Failed to build app_info\n"));
  EXPECT_EQ(wkv(derivation(3, 32, 0, 3, 0, {})), failure(0x80000003, -8)) << "version type 3";
  EXPECT_EQ(wkv(derivation(4, 32, 0, 1, 0, Bytes(193, 0x61))), failure(0x80000004, -8));
  EXPECT_TRUE(logged(kSrvTag, "app info data are too long\n"));
  EXPECT_EQ(wkv(derivation(4, 32, 4, 1, 3, kPayload)), failure(0x80000004, -8));
  EXPECT_TRUE(logged(kSrvTag, "Unsupported QOR version 3 vs. 2\n"));
  // Above what the crypto port derives: its refusal comes back.
  EXPECT_EQ(wkv(derivation(4, 257, 4, 1, 0, kPayload)), failure(0x80000004, -8));
  EXPECT_EQ(buffer(8, 8 + 257), Bytes(257, 0)) << "the output area is zeroed";
}

// A second version of 3: the input key is computed before the context is refused, so a crypto
// failure on the way is what the reply carries.
TEST_F(Wkv, InputKeyComesBeforeTheContext) {
  boot();
  ASSERT_EQ(chain_.register_running_version(4), 0u);
  world().inject(Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(chain_.boardkeeper).status(ERR_IO));
  EXPECT_EQ(wkv(derivation(4, 32, 4, 1, 3, kPayload)), failure(0x80000004, ERR_IO));
  EXPECT_FALSE(logged(kSrvTag, "Unsupported QOR version"));
}

// ---- The signed anti-rollback counter ----

class WkvSignedCounter : public Wkv {
 protected:
  void SetUp() override {
    Wkv::SetUp();
    boot();
    ASSERT_EQ(chain_.register_running_version(30), 0u);
  }
  // u32 6, then zeros up to the u32 at byte 16.
  static Bytes request(uint32_t at16 = 0) { return words({6, 0, 0, 0, at16}); }
};

TEST_F(WkvSignedCounter, VerifiesIndependently) {
  const Bytes pub = device_pub();
  for (int t : {0, 23}) {
    chain_.dev_otp.set_committed_version(t);
    Bytes r = wkv(request());
    ASSERT_EQ(r.size(), 200u) << world().logs();
    EXPECT_EQ(oracle("signed_counter_check.py", {}, to_hex(r)),
              "counter=" + std::to_string(t) + " x=" + to_hex(Bytes(pub.begin(), pub.begin() + 32)) +
                  " y=" + to_hex(Bytes(pub.begin() + 32, pub.end())));
  }
  EXPECT_EQ(buf_.data[42], 0x17) << "the payload byte of 23";
}

struct SigningFailure {
  const char* name;
  uint32_t nth;  // the crypto-port request that fails: 1 the public key, 2 the digest, 3 the signature
};

class WkvSigningFailure : public WkvSignedCounter, public ::testing::WithParamInterface<SigningFailure> {};

// A failed digest or signature is that call's status under the reply word 0x80000005, and the
// crypto channel is reopened: here the reopening connect fails, and says so.
TEST_P(WkvSigningFailure, IsItsStatusAndReopensTheChannel) {
  chain_.dev_otp.set_committed_version(5);
  world().inject(Fault(Call::send_msg)
                     .port(KEYFORGE_QOR_PORT)
                     .app(chain_.boardkeeper)
                     .status(ERR_IO)
                     .nth(GetParam().nth));
  world().inject(Fault(Call::connect).port(KEYFORGE_QOR_PORT).app(chain_.boardkeeper).status(ERR_NOT_FOUND));
  EXPECT_EQ(wkv(request()), failure(0x80000005, ERR_IO));
  EXPECT_EQ(buffer(8, 200), Bytes(192, 0)) << "the output area is zeroed";
  EXPECT_TRUE(logged("boardkeeper-auth-srv", "Failed (-2) to open keyforge session\n")) << world().logs();
}

INSTANTIATE_TEST_SUITE_P(Steps, WkvSigningFailure,
                         ::testing::Values(SigningFailure{"Digest", 2}, SigningFailure{"Signature", 3}),
                         [](const ::testing::TestParamInfo<SigningFailure>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(WkvSignedCounter, Refusals) {
  chain_.dev_otp.set_committed_version(24);
  EXPECT_EQ(wkv(request()), failure(0x80000005, -24)) << "above 23";
  chain_.dev_otp.set_committed_version(5);
  EXPECT_EQ(wkv(request(3916)), failure(0x80000005, -8)) << "checked after signing";
  EXPECT_EQ(wkv(request(3915)).size(), 200u);
  chain_.dev_otp.set_committed_version(ERR_IO);
  EXPECT_EQ(wkv(request()), failure(0x80000005, -8)) << "no committed version";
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
  boot();
  ASSERT_EQ(chain_.register_running_version(4), 0u);
  // No crypto call is made: one would fail with this status.
  world().inject(Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(chain_.boardkeeper).status(ERR_IO));
  EXPECT_EQ(wkv(c.request), c.reply);
  if (c.line) {
    EXPECT_TRUE(logged(kSrvTag, c.line)) << world().logs();
  }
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

// ---- After a qor_keyforge restart ----

// The base point of P-256, X then Y: a peer key on the curve.
const Bytes kGenerator = from_hex(
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

struct Restarted {
  const char* name;
  Bytes request;
  uint32_t reply_word;
  std::optional<int32_t> status;  // of the first reply; unset: the transport's error
};

class WkvAfterRestart : public Wkv, public ::testing::WithParamInterface<Restarted> {};

// The first crypto call after the restart fails on the old channel and reopens it: the request
// fails with its output area zeroed, and the same request then succeeds.
TEST_P(WkvAfterRestart, FailsOnceThenSucceeds) {
  const Restarted& c = GetParam();
  boot();
  ASSERT_EQ(chain_.register_running_version(4), 0u);
  ASSERT_TRUE(world().stop_app(chain_.qor_keyforge).has_value());
  chain_.qor_keyforge = world().restart_app(chain_.qor_keyforge);
  ASSERT_TRUE(world().wait_port(kCore, KEYFORGE_QOR_PORT));

  Bytes first = wkv(c.request);
  ASSERT_EQ(first.size(), 8u) << world().logs();
  EXPECT_EQ(le32(first.data()), c.reply_word);
  if (c.status) {
    EXPECT_EQ(int32_t(le32(first.data() + 4)), *c.status);
  } else {
    EXPECT_LT(int32_t(le32(first.data() + 4)), 0);
  }
  EXPECT_EQ(buffer(8, 40), Bytes(32, 0)) << "the output area is zeroed";
  Bytes second = wkv(c.request);
  EXPECT_GT(second.size(), 8u) << world().logs();
  EXPECT_EQ(le32(second.data() + 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    FirstCalls, WkvAfterRestart,
    ::testing::Values(
        Restarted{"PublicKey", words({1, 32, kDeviceKey}), 0x80000001, std::nullopt},
        Restarted{"Ecdh", words({2, 32, 64, kDeviceKey}, kGenerator), 0x80000002, std::nullopt},
        Restarted{"DeviceKeyDerivation", derivation(3, 32, 4, 1, 0, kPayload), 0x80000003, std::nullopt},
        Restarted{"Derivation", derivation(4, 32, 4, 1, 0, kPayload), 0x80000004, std::nullopt},
        Restarted{"DerivationMemoryDigest", derivation(4, 32, 4, 1, 1, kPayload), 0x80000004, std::nullopt},
        // The signed counter answers -8 for a failed public key.
        Restarted{"SignedCounter", words({6, 0, 0, 0, 0}), 0x80000005, -8}),
    [](const ::testing::TestParamInfo<Restarted>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace otp_test
