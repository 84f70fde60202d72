// The crypto-port client against a scripted peer: every request byte for byte as the port's
// request layouts give it, the three reply kinds with their size and command checks, the argument
// refusals that send nothing, chunked random bytes, the salt pre-hash, transport failures, and the
// outputs left zeroed by a failing call.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halden/testing.h"
#include "keyforge_client/keyforge_client.h"
#include "scripted_keyforge.h"
#include "testsupport/hex.h"
#include "testsupport/log_lines.h"

namespace kfclient_test {
namespace {

using halden::testing::Call;
using halden::testing::Client;
using halden::testing::Fault;

// Test data shared by the tables below. `kLayoutRows` copies these bytes into its expected
// requests while it is being initialised, so the constants have to stay defined above it in this
// file.
const Bytes kDigest = filled(32, 0xD0);
const Bytes kKey32 = filled(32, 0x40);
const Bytes kKey48 = filled(48, 0x60);
const Bytes kPeer = filled(64, 0x80);

// Gives each test its own world, peer and channel. Replies are queued with `peer_.then` before the
// call that consumes them, since the client waits for its reply without a time-out.
// `peer_.requests()` accumulates over the whole test, so a second call in the same test is found
// at the next index.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.start(world_);
    bk_ = &world_.client(halden::testing::Domain::security_core, halden::testing::uuid_of(0xB4));
    chan_ = bk().connect(KEYFORGE_QOR_PORT);
    // A fatal check, so no test body runs on a channel that failed to connect.
    ASSERT_GT(chan_, 0);
  }
  // Runs before the fixture's members are destroyed, so the peer object still exists while the
  // world shuts down.
  void TearDown() override { world_.shutdown(); }

  Client& bk() { return *bk_; }
  // Runs `f` as the client app on the fixture's channel and hands back its result. Client calls go
  // through here, apart from the death tests, which call the library directly.
  int call(const std::function<int(handle_t)>& f) {
    return bk().run([&] { return f(chan_); });
  }
  // A log line of the library's tag whose text begins with `text`.
  bool logged(const std::string& text) const {
    return testsupport::has_log_line(world_.logs(), "keyforge-qor-client", text);
  }

  // Declared before `peer_` and so destroyed after it; the peer is started on this world and must
  // not outlive it.
  halden::testing::World world_;
  ScriptedKeyforge peer_;
  Client* bk_ = nullptr;
  handle_t chan_ = INVALID_IPC_HANDLE;
  // Must stay longer than the largest output used with it, because tests also read the byte just
  // past that output. The largest is 100 bytes, so index 100 of 128 is still in range.
  Bytes out_ = Bytes(128, 0xAA);  // output buffer, pre-filled to show what a call wrote
};

// ---- Requests, byte for byte ----

struct LayoutRow {
  const char* name;
  // `memref` matters only to the register row; the other rows ignore it.
  std::function<int(handle_t, uint8_t* out, handle_t memref)> run;
  Bytes request;  // what the port receives
  uint32_t handles;
  Bytes answer;  // the peer's reply
  int result;
  // Kept apart from the capacity passed in `run`: the device-key ECDH row offers 48 bytes, but its
  // reply fills 32.
  size_t out_len;  // bytes of `out_` the reply fills
};

class RequestLayout : public ClientTest, public ::testing::WithParamInterface<LayoutRow> {};

// Checks one call from both ends: the request the peer received, and the result and bytes the
// caller got back. A new call of the port needs only a new row in `kLayoutRows`.
TEST_P(RequestLayout, IsSentAsOneMessageAndItsReplyRead) {
  const LayoutRow& row = GetParam();
  // Made for every row, though only one sends it. The local variable keeps the buffer in scope
  // until the call has returned.
  halden::testing::SharedBuffer memref = bk().make_memref(4096, MMAP_FLAG_PROT_READ);
  peer_.then(row.answer);
  EXPECT_EQ(call([&](handle_t chan) { return row.run(chan, out_.data(), memref.handle); }), row.result);
  std::vector<Request> got = peer_.requests();
  // Fatal, because the lines below index `got[0]`. It also fails if a call splits its header and
  // data into two messages.
  ASSERT_EQ(got.size(), 1u);
  // Compared as hex text so that a mismatch prints both requests in readable form.
  EXPECT_EQ(testsupport::to_hex(got[0].bytes), testsupport::to_hex(row.request));
  EXPECT_EQ(got[0].handles, row.handles);
  // Skips the reply header, two u32 words or 8 bytes, which must not reach the caller's buffer.
  Bytes payload(row.answer.begin() + 8, row.answer.end());
  EXPECT_EQ(Bytes(out_.begin(), out_.begin() + long(row.out_len)), payload);
  // For rows without output `out_len` is 0, so this checks that the very first byte was left
  // alone.
  EXPECT_EQ(out_[row.out_len], 0xAA) << "written past the output";
}

// Expected requests are spelled out as numbers instead of the header's constants, so a changed
// constant shows up as a failure. A 64-bit address travels as two words, low half first:
// 0x123456000 becomes 0x23456000, then 0x1. Data pieces follow the header words directly.
const LayoutRow kLayoutRows[] = {
    {"ShmRegister", [](handle_t c, uint8_t*, handle_t m) { return keyforge_shm_register(c, m, 4096, MMAP_FLAG_PROT_READ); },
     words({1, 4096, MMAP_FLAG_PROT_READ}), 1, reply(1, 3), 3, 0},
    {"ShmUnregisterAll", [](handle_t c, uint8_t*, handle_t) { return keyforge_shm_unregister(c, 0); }, words({2, 0}),
     0, reply(2, 0), 0, 0},
    {"HashPhys",
     [](handle_t c, uint8_t* o, handle_t) { return keyforge_hash_phys(c, o, 32, 0x123456000ull, 4096, 4); },
     words({10, 0x23456000, 0x1, 1, 4096, 4}), 0, reply(10, 0, filled(32, 1)), 0, 32},
    {"HashShmWithInlineTail",
     [](handle_t c, uint8_t* o, handle_t) {
       // The 4 inline bytes appear as the ninth word, 4096. No header word gives their length:
       // with and without a tail the header is 8 words, so only the message size tells them apart,
       // 36 bytes against 32.
       const uint32_t bits = 4096;
       return keyforge_hash_shm(c, o, 32, 2, 512, 512, &bits, sizeof bits);
     },
     words({11, 1, 1, 2, 512, 512, 0, 0, 4096}), 0, reply(11, 0, filled(32, 2)), 0, 32},
    {"HashShmWithoutInline",
     [](handle_t c, uint8_t* o, handle_t) { return keyforge_hash_shm(c, o, 32, 1, 512, 3584, nullptr, 0); },
     words({11, 1, 1, 1, 512, 3584, 0, 0}), 0, reply(11, 0, filled(32, 3)), 0, 32},
    {"Hash", [](handle_t c, uint8_t* o, handle_t) { return keyforge_hash(c, o, 32, "abc", 3); },
     words({12, 1, 3}, {'a', 'b', 'c'}), 0, reply(12, 0, filled(32, 4)), 0, 32},
    {"RsaVerify",
     [](handle_t c, uint8_t*, handle_t) { return keyforge_rsa_verify(c, 4096, 65537, 1, 512, 1, 0, kDigest.data()); },
     words({20, 1, 4096, 65537, 1, 512, 1, 0}, kDigest), 0, reply(20, 0), 0, 0},
    {"EcPublicKeyOfPlainKey",
     [](handle_t c, uint8_t* o, handle_t) { return keyforge_ec_calc_public_key(c, o, 64, kKey32.data(), 32, 1, 1); },
     words({80, 1, 1, 32}, kKey32), 0, reply(80, 0, filled(64, 5)), 0, 64},
    {"EcPublicKeyOfDeviceKey",
     [](handle_t c, uint8_t* o, handle_t) { return keyforge_ec_calc_public_key(c, o, 64, nullptr, 0, 2, 1); },
     words({80, 1, 2, 0}), 0, reply(80, 0, filled(64, 6)), 0, 64},
    {"EcPublicKeyP384",
     [](handle_t c, uint8_t* o, handle_t) { return keyforge_ec_calc_public_key(c, o, 96, kKey48.data(), 48, 1, 2); },
     words({80, 2, 1, 48}, kKey48), 0, reply(80, 0, filled(96, 7)), 0, 96},
    {"EcdhWithPrivateKey",
     [](handle_t c, uint8_t* o, handle_t) {
       // The caller passes no key type. A given private key makes the third word 1 (plain), and
       // the key follows the peer's public key.
       return keyforge_ecdh_calc_shared_secret(c, o, 32, kPeer.data(), 64, kKey32.data(), 32);
     },
     words({81, 1, 1, 64, 32}, cat({kPeer, kKey32})), 0, reply(81, 0, filled(32, 8)), 0, 32},
    {"EcdhWithDeviceKey",
     [](handle_t c, uint8_t* o, handle_t) {
       // Without a private key the third word becomes 2 (device key) and the key length 0. The
       // 48-byte capacity is accepted, yet byte 32 must keep its fill: zeroing covers the 32-byte
       // secret, not the whole capacity.
       return keyforge_ecdh_calc_shared_secret(c, o, 48, kPeer.data(), 64, nullptr, 0);
     },
     words({81, 1, 2, 64, 0}, kPeer), 0, reply(81, 0, filled(32, 9)), 0, 32},
    {"EcdsaSignWithDeviceKey",
     [](handle_t c, uint8_t* o, handle_t) {
       // The expected result is 64, not 0, since signing returns the signature length. The digest
       // follows the five header words without a length word of its own.
       return keyforge_ecdsa_sign_digest(c, o, 64, kDigest.data(), 32, 1, nullptr, 0, 2, 1);
     },
     words({83, 1, 1, 2, 0}, kDigest), 0, reply(83, 0, filled(64, 10)), 64, 64},
    {"EcdsaSignWithPlainKey",
     [](handle_t c, uint8_t* o, handle_t) {
       // The same request with a plain key: the last two header words become 1 and 32, and the key
       // comes after the digest.
       return keyforge_ecdsa_sign_digest(c, o, 64, kDigest.data(), 32, 1, kKey32.data(), 32, 1, 1);
     },
     words({83, 1, 1, 1, 32}, cat({kDigest, kKey32})), 0, reply(83, 0, filled(64, 11)), 64, 64},
    {"Rng", [](handle_t c, uint8_t* o, handle_t) { return keyforge_get_rng_data(c, o, 16); }, words({90, 16}), 0,
     reply(90, 0, filled(16, 12)), 0, 16},
    {"HkdfPadsIkmAndSalt",
     [](handle_t c, uint8_t* o, handle_t) {
       // Lengths chosen to need padding. The 5 key bytes are zero-filled to 8 and the 3 salt bytes
       // to 4, while the 2 info bytes come last and get none. The header still carries the true
       // lengths 5, 3 and 2.
       const uint8_t ikm[5] = {1, 2, 3, 4, 5}, salt[3] = {6, 7, 8}, info[2] = {9, 10};
       return keyforge_hkdf(c, o, 42, ikm, 5, salt, 3, info, 2);
     },
     words({100, 1, 42, 5, 3, 2}, {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0, 9, 10}), 0, reply(100, 0, filled(42, 13)), 0,
     42},
    {"HkdfOf200Plus32Plus24",
     [](handle_t c, uint8_t* o, handle_t) {
       // 200 + 32 + 24 is exactly 256, the inline limit, and must be accepted. The refusal table
       // has the counterpart with 30 info bytes.
       Bytes ikm = filled(200, 0), salt = filled(32, 1), info = filled(24, 2);
       return keyforge_hkdf(c, o, 32, ikm.data(), 200, salt.data(), 32, info.data(), 24);
     },
     words({100, 1, 32, 200, 32, 24}, cat({filled(200, 0), filled(32, 1), filled(24, 2)})), 0,
     reply(100, 0, filled(32, 14)), 0, 32},
    {"KdfDeviceKey",
     [](handle_t c, uint8_t* o, handle_t) {
       // The 27 descriptor bytes are padded to 28 before the info. The salt length word stays in
       // the header as 0, so both key derivations share one layout and differ in the second word,
       // 1 or 2.
       Bytes desc = filled(27, 0x30), info = filled(10, 0x50);
       return keyforge_kdf_device_key(c, o, 32, desc.data(), 27, info.data(), 10);
     },
     words({100, 2, 32, 27, 0, 10}, cat({filled(27, 0x30), {0}, filled(10, 0x50)})), 0,
     reply(100, 0, filled(32, 15)), 0, 32},
    {"KdfDeviceKeyFillsTheInlineLimit",
     [](handle_t c, uint8_t* o, handle_t) {
       // Padding counts towards the limit: 250 grows to 252, and with 4 info bytes the data is
       // exactly 256.
       Bytes desc = filled(250, 0), info = filled(4, 0x70);
       return keyforge_kdf_device_key(c, o, 16, desc.data(), 250, info.data(), 4);
     },
     words({100, 2, 16, 250, 0, 4}, cat({filled(250, 0), {0, 0}, filled(4, 0x70)})), 0,
     reply(100, 0, filled(16, 16)), 0, 16},
};

// The row's name becomes part of the test name, so GoogleTest needs it to be unique within the
// table and made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Calls, RequestLayout, ::testing::ValuesIn(kLayoutRows),
                         [](const auto& p) { return std::string(p.param.name); });

// 600 bytes split into 256 + 256 + 88. The last request asks only for what is left, so the service
// never returns more than the buffer can take.
TEST_F(ClientTest, RandomBytesComeIn256ByteChunks) {
  Bytes out(600, 0);
  peer_.then(reply(90, 0, filled(256, 0)));
  peer_.then(reply(90, 0, filled(256, 1)));
  peer_.then(reply(90, 0, filled(88, 2)));
  ASSERT_EQ(call([&](handle_t c) { return keyforge_get_rng_data(c, out.data(), out.size()); }), 0);
  std::vector<Request> got = peer_.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, words({90, 256}));
  EXPECT_EQ(got[1].bytes, words({90, 256}));
  EXPECT_EQ(got[2].bytes, words({90, 88}));
  EXPECT_EQ(out, cat({filled(256, 0), filled(256, 1), filled(88, 2)}));
  // A length of 0 succeeds without touching the channel; the request count below stays at 3.
  EXPECT_EQ(call([&](handle_t c) { return keyforge_get_rng_data(c, out.data(), 0); }), 0);
  EXPECT_EQ(peer_.requests().size(), 3u) << "no request for zero bytes";
}

// Tests both sides of the limit: 65 bytes take two requests, 64 bytes take one.
TEST_F(ClientTest, SaltAbove64BytesIsHashedFirst) {
  const Bytes salt65 = filled(65, 0x20), ikm = filled(16, 1), salt_digest = filled(32, 0xE0);
  // Replies are used in the order they are queued: the digest answers the hash request, the next
  // one the derivation.
  peer_.then(reply(12, 0, salt_digest));
  peer_.then(reply(100, 0, filled(32, 0)));
  ASSERT_EQ(call([&](handle_t c) {
              return keyforge_hkdf(c, out_.data(), 32, ikm.data(), ikm.size(), salt65.data(), 65, nullptr, 0);
            }),
            0);
  std::vector<Request> got = peer_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, words({12, 1, 65}, salt65));
  // The salt length word is now 32 and the digest stands where the salt would have been.
  EXPECT_EQ(got[1].bytes, words({100, 1, 32, 16, 32, 0}, cat({ikm, salt_digest})));

  const Bytes salt64 = filled(64, 0x20);
  peer_.then(reply(100, 0, filled(32, 0)));
  ASSERT_EQ(call([&](handle_t c) {
              return keyforge_hkdf(c, out_.data(), 32, ikm.data(), ikm.size(), salt64.data(), 64, nullptr, 0);
            }),
            0);
  got = peer_.requests();
  ASSERT_EQ(got.size(), 3u);
  // Index 2, because the two requests of the first derivation are still in the list. The salt goes
  // out unchanged with length 64.
  EXPECT_EQ(got[2].bytes, words({100, 1, 32, 16, 64, 0}, cat({ikm, salt64})));
}

// The derivation must stop when its first step fails. The status equals the one for refused
// arguments, so the request count of 1 is what shows that it came from the service.
TEST_F(ClientTest, SaltHashFailureIsReturned) {
  const Bytes salt = filled(80, 0), ikm = filled(16, 1);
  peer_.then(reply(12, ERR_INVALID_ARGS));
  EXPECT_EQ(call([&](handle_t c) {
              return keyforge_hkdf(c, out_.data(), 32, ikm.data(), 16, salt.data(), 80, nullptr, 0);
            }),
            ERR_INVALID_ARGS);
  EXPECT_EQ(peer_.requests().size(), 1u);
}

// ---- Replies ----

struct ReplyRow {
  const char* name;
  std::function<int(handle_t, uint8_t* out)> run;
  Bytes answer;
  int result;
  const char* log;  // null: no line expected
  // Set to 0 where a row makes no claim about the output.
  size_t zeroed;    // leading bytes of the output that must read 0 after the call
};

class ReplyKind : public ClientTest, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(ReplyKind, IsCheckedAsItsKindSays) {
  const ReplyRow& row = GetParam();
  peer_.then(row.answer);
  EXPECT_EQ(call([&](handle_t c) { return row.run(c, out_.data()); }), row.result);
  // Rows with a null `log` skip this check.
  if (row.log) {
    EXPECT_TRUE(logged(row.log)) << world_.logs();
  }
  // Fatal, so a buffer that was not cleared reports its first bad byte and not every one.
  for (size_t i = 0; i < row.zeroed; ++i) ASSERT_EQ(out_[i], 0) << "byte " << i << " kept after the failure";
}

// This and the four helpers below are valid calls with fixed arguments, shared by the reply table
// and the zeroing test. Each sends one request, so one scripted reply is enough.
int hash32(handle_t c, uint8_t* o) {
  return keyforge_hash(c, o, 32, "x", 1);
}
// Passing no salt matters here: one above 64 bytes would add a hash request and use up the
// scripted reply.
int hkdf32(handle_t c, uint8_t* o) {
  const uint8_t ikm[32] = {};
  return keyforge_hkdf(c, o, 32, ikm, 32, nullptr, 0, nullptr, 0);
}
int ecdh(handle_t c, uint8_t* o) {
  return keyforge_ecdh_calc_shared_secret(c, o, 32, kPeer.data(), 64, kKey32.data(), 32);
}
int public_key(handle_t c, uint8_t* o) {
  return keyforge_ec_calc_public_key(c, o, 64, nullptr, 0, 2, 1);
}
int sign(handle_t c, uint8_t* o) {
  return keyforge_ecdsa_sign_digest(c, o, 64, kDigest.data(), 32, 1, nullptr, 0, 2, 1);
}

// Sizes in the log lines include the 8-byte header: a 31-byte payload gives 39. A reply that is
// too short is read and then found malformed, while one that is too long already fails in the
// read, hence the two different lines for -32. In the wrong-command row, 0x80000050 is a reply to
// command 80, but 0x51 (81) was sent.
const ReplyRow kReplyRows[] = {
    // Kind B: a payload of exactly out_len bytes.
    {"PayloadOneShort", hash32, reply(12, 0, filled(31, 1)), ERR_BAD_LEN, "Malformed reply (39)\n", 32},
    {"PayloadOneLong", hash32, reply(12, 0, filled(33, 1)), ERR_BAD_LEN, "Failed (-32) to read reply\n", 0},
    {"HeaderShort", hash32, words({0x8000000C}), ERR_BAD_LEN, "Failed (-32) to read reply\n", 0},
    {"ServiceError", hash32, reply(12, ERR_NOT_VALID), ERR_NOT_VALID, "Server returned error (-7)\n", 0},
    {"ServiceErrorWithPayload", hkdf32, reply(100, ERR_INVALID_ARGS, filled(20, 1)), ERR_INVALID_ARGS,
     "Server returned error (-8)\n", 32},
    {"DerivedOutputCutShort", hkdf32, reply(100, 0, filled(20, 1)), ERR_BAD_LEN, "Malformed reply (28)\n",
     32},
    {"KindBIgnoresTheCommandWord", hash32, words({0x12345678, 0}, filled(32, 1)), 0, nullptr, 0},
    // Kind A: exactly 8 bytes, the status word as it came.
    {"RegisterTwelveBytes", [](handle_t c, uint8_t*) { return keyforge_shm_unregister(c, 1); },
     words({0x80000002, 0, 0}), ERR_BAD_LEN, "Failed (-32) read reply\n", 0},
    {"KindAIgnoresTheCommandWord", [](handle_t c, uint8_t*) { return keyforge_shm_unregister(c, 1); },
     words({0xDEADBEEF, 0}), 0, nullptr, 0},
    {"InvalidSignature",
     [](handle_t c, uint8_t*) { return keyforge_rsa_verify(c, 4096, 65537, 1, 512, 1, 0, kDigest.data()); },
     reply(20, ERR_NOT_VALID), ERR_NOT_VALID, nullptr, 0},
    // Kind C: the command word is checked; a public key or secret must be whole, a signature may be
    // shorter than its buffer.
    {"WrongCommand", ecdh, words({0x80000050, 0}, filled(32, 1)), ERR_BAD_STATE,
     "Wrong command in response (80000050/00000051)\n", 32},
    {"EcServiceError", ecdh, reply(81, ERR_INVALID_ARGS), ERR_INVALID_ARGS, "Server returned error (-8)\n",
     32},
    {"SecretTooLong", ecdh, reply(81, 0, filled(33, 1)), ERR_BAD_LEN, "Failed (-32) to read reply\n", 32},
    {"ShortPublicKeyRefused", public_key, reply(80, 0, filled(32, 1)), ERR_BAD_LEN, "Malformed reply (40)\n",
     64},
    {"ShortSecretRefused", ecdh, reply(81, 0, filled(16, 1)), ERR_BAD_LEN, "Malformed reply (24)\n", 32},
    {"SignatureLengthReturned", sign, reply(83, 0, filled(48, 1)), 48, nullptr, 0},
    {"SignatureTooLong", sign, reply(83, 0, filled(65, 1)), ERR_BAD_LEN, "Failed (-32) to read reply\n", 64},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReplyKind, ::testing::ValuesIn(kReplyRows),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Arguments refused before anything is sent ----

struct RefusalRow {
  const char* name;
  std::function<int(handle_t, uint8_t* out)> run;
};

class ArgumentRefusal : public ClientTest, public ::testing::WithParamInterface<RefusalRow> {};

// The status alone would not prove a local refusal, since the service can return -8 as well; the
// empty request list does.
TEST_P(ArgumentRefusal, IsMinusEightWithoutARequest) {
  EXPECT_EQ(call([&](handle_t c) { return GetParam().run(c, out_.data()); }), ERR_INVALID_ARGS);
  EXPECT_TRUE(peer_.requests().empty());
}

// One byte more than the inline limit. Rows that need fewer bytes pass a smaller length with the
// same buffer.
const Bytes kBig = filled(257, 0);

// Arguments that the row's name doesn't mention are meant to be valid, so that the refusal comes
// from the rule being tested. Keep to this when adding rows, or a row may pass for another reason.
const RefusalRow kRefusalRows[] = {
    {"PublicKeyP384IntoSixtyFour",
     [](handle_t c, uint8_t* o) { return keyforge_ec_calc_public_key(c, o, 64, kKey48.data(), 48, 1, 2); }},
    {"PublicKeyUnknownCurve",
     [](handle_t c, uint8_t* o) { return keyforge_ec_calc_public_key(c, o, 64, kKey32.data(), 32, 1, 3); }},
    {"PublicKeyShortPlainKey",
     [](handle_t c, uint8_t* o) { return keyforge_ec_calc_public_key(c, o, 64, kKey32.data(), 31, 1, 1); }},
    {"PublicKeyDeviceKeyWithKey",
     [](handle_t c, uint8_t* o) { return keyforge_ec_calc_public_key(c, o, 64, kKey32.data(), 32, 2, 1); }},
    {"PublicKeyValueKeyOfSeven",
     [](handle_t c, uint8_t* o) { return keyforge_ec_calc_public_key(c, o, 64, kKey32.data(), 7, 5, 1); }},
    {"PublicKeyNoOutput",
     [](handle_t c, uint8_t*) { return keyforge_ec_calc_public_key(c, nullptr, 64, nullptr, 0, 2, 1); }},
    {"HashInline257", [](handle_t c, uint8_t* o) { return keyforge_hash(c, o, 32, kBig.data(), 257); }},
    {"HashNoOutput", [](handle_t c, uint8_t*) { return keyforge_hash(c, nullptr, 32, "x", 1); }},
    {"HashNoData", [](handle_t c, uint8_t* o) { return keyforge_hash(c, o, 32, nullptr, 3); }},
    {"HashShmInline257",
     [](handle_t c, uint8_t* o) { return keyforge_hash_shm(c, o, 32, 1, 0, 16, kBig.data(), 257); }},
    {"Hkdf200Plus32Plus30",
     [](handle_t c, uint8_t* o) {
       // No piece is too long by itself; the sum 200 + 32 + 30 = 262 exceeds 256.
       return keyforge_hkdf(c, o, 32, kBig.data(), 200, kBig.data(), 32, kBig.data(), 30);
     }},
    {"HkdfIkm257",
     [](handle_t c, uint8_t* o) {
       return keyforge_hkdf(c, o, 32, kBig.data(), 257, nullptr, 0, nullptr, 0);
     }},
    {"HkdfSalt257",
     [](handle_t c, uint8_t* o) {
       // A long salt would normally be hashed first, but the hash call takes at most 256 bytes, so
       // 257 is refused before any hash request goes out.
       return keyforge_hkdf(c, o, 32, kBig.data(), 4, kBig.data(), 257, nullptr, 0);
     }},
    {"HkdfMissingIkm",
     [](handle_t c, uint8_t* o) { return keyforge_hkdf(c, o, 32, nullptr, 4, nullptr, 0, nullptr, 0); }},
    {"HkdfMissingInfo",
     [](handle_t c, uint8_t* o) { return keyforge_hkdf(c, o, 32, kBig.data(), 4, nullptr, 0, nullptr, 2); }},
    {"KdfDescriptor257",
     [](handle_t c, uint8_t* o) { return keyforge_kdf_device_key(c, o, 32, kBig.data(), 257, nullptr, 0); }},
    {"KdfPaddedPastTheLimit",
     [](handle_t c, uint8_t* o) {
       // The raw lengths add up to only 254. Padding raises 253 to 256, and the one info byte
       // makes 257.
       return keyforge_kdf_device_key(c, o, 32, kBig.data(), 253, kBig.data(), 1);
     }},
    {"SignUnknownCurve",
     [](handle_t c, uint8_t* o) {
       return keyforge_ecdsa_sign_digest(c, o, 64, kDigest.data(), 32, 1, nullptr, 0, 2, 0);
     }},
    {"SignP256With48ByteKey",
     [](handle_t c, uint8_t* o) {
       // A 48-byte key fits P-384, but the curve here is 1 (P-256), which takes 32 bytes.
       return keyforge_ecdsa_sign_digest(c, o, 64, kDigest.data(), 32, 1, kKey48.data(), 48, 1, 1);
     }},
    {"RngNoOutput", [](handle_t c, uint8_t*) { return keyforge_get_rng_data(c, nullptr, 16); }},
    {"EcdhLengthWithoutKey",
     [](handle_t c, uint8_t* o) {
       // A null key with a non-zero length is refused and not taken as a request for the device
       // key, which needs a null key and length 0.
       return keyforge_ecdh_calc_shared_secret(c, o, 32, kPeer.data(), 64, nullptr, 32);
     }},
};

INSTANTIATE_TEST_SUITE_P(Calls, ArgumentRefusal, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Transport ----

TEST_F(ClientTest, SendFailureIsReturnedWithItsLine) {
  // The fault is limited to this client's sends on this port. `ERR_IO` is the -20 in the log line.
  world_.inject(Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(bk().id()).status(ERR_IO));
  EXPECT_EQ(call([&](handle_t c) { return keyforge_shm_unregister(c, 0); }), ERR_IO);
  EXPECT_TRUE(logged("Failed (-20) send request\n"));
  EXPECT_TRUE(peer_.requests().empty());
}

// Every call zeroes its output before it starts, so even one that fails before any reply came
// leaves none of the caller's old bytes there.
TEST_F(ClientTest, EveryCallZeroesItsOutputFirst) {
  // The fault has to stay in force for the whole loop below, not just for one send.
  world_.inject(Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(bk().id()).status(ERR_IO).times(0));
  const struct {
    const char* name;
    std::function<int(handle_t, uint8_t*)> run;
    // The number of bytes that must read zero; the byte after them must not be touched.
    size_t len;
  } cases[] = {
      {"hash_shm", [](handle_t c, uint8_t* o) { return keyforge_hash_shm(c, o, 32, 1, 0, 16, nullptr, 0); },
       32},
      {"hash_phys", [](handle_t c, uint8_t* o) { return keyforge_hash_phys(c, o, 32, 0x80000000, 16, 1); },
       32},
      {"hash", hash32, 32},
      {"hkdf", hkdf32, 32},
      {"kdf_device_key",
       [](handle_t c, uint8_t* o) {
         return keyforge_kdf_device_key(c, o, 48, kKey32.data(), 32, nullptr, 0);
       },
       48},
      {"ec_calc_public_key", public_key, 64},
      {"ecdh", ecdh, 32},
      {"ecdsa_sign_digest", sign, 64},
      {"get_rng_data", [](handle_t c, uint8_t* o) { return keyforge_get_rng_data(c, o, 100); }, 100},
  };
  for (const auto& c : cases) {
    // The previous case left zeros behind, which would hide a call that clears nothing.
    std::fill(out_.begin(), out_.end(), 0xAA);
    EXPECT_EQ(call([&](handle_t chan) { return c.run(chan, out_.data()); }), ERR_IO) << c.name;
    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + long(c.len)), Bytes(c.len, 0)) << c.name;
    // Catches a call that clears too much, for instance by a wrong length for its output.
    EXPECT_EQ(out_[c.len], 0xAA) << c.name << ": zeroed past its output";
  }
}

TEST_F(ClientTest, RngFailuresNameTheirChunk) {
  Bytes out(600, 0xAA);
  peer_.then(reply(90, 0, filled(256, 1)));
  // Lets the first chunk through and fails the second send, so the logged offset is 256.
  world_.inject(Fault(Call::send_msg).port(KEYFORGE_QOR_PORT).app(bk().id()).status(ERR_IO).nth(2));
  EXPECT_EQ(call([&](handle_t c) { return keyforge_get_rng_data(c, out.data(), out.size()); }), ERR_IO);
  EXPECT_TRUE(logged("Failed (offset: 256, len: 256, rc: -20) rng send\n")) << world_.logs();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 256), filled(256, 1)) << "earlier chunks stay written";

  // The same channel serves again, as the failed send left no reply queued. This time two chunks
  // succeed and the service refuses the third, at offset 512 with 600 - 512 = 88 bytes to go. The
  // log line ends in "rng receive" and not "rng send", which tells the two failures apart.
  peer_.then(reply(90, 0, filled(256, 1)));
  peer_.then(reply(90, 0, filled(256, 1)));
  peer_.then(reply(90, ERR_GENERIC));
  EXPECT_EQ(call([&](handle_t c) { return keyforge_get_rng_data(c, out.data(), out.size()); }), ERR_GENERIC);
  EXPECT_TRUE(logged("Failed (offset: 512, len: 88, rc: -1) rng receive\n")) << world_.logs();
}

TEST_F(ClientTest, HangUpInsteadOfAReplyIsAReadFailure) {
  // An empty entry makes the peer close the connection where a reply was due.
  peer_.then(std::nullopt);
  EXPECT_LT(call([&](handle_t c) { return keyforge_hash(c, out_.data(), 32, "x", 1); }), 0);
  EXPECT_TRUE(logged("Failed (-4) to read reply\n")) << world_.logs();  // no message came, only the hang-up
}

using ClientDeathTest = ClientTest;

// These four arguments end the process through an assertion, unlike the other bad arguments, which
// return -8. The suite name ends in "DeathTest", which makes GoogleTest run it before the other
// suites.
TEST_F(ClientDeathTest, EcdhArgumentsAreAsserted) {
  // This style starts the test binary anew for each death check, so `SetUp` runs in the child too,
  // and the statement doesn't run in a bare fork of a process that may have several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t secret[32];
  // The escaped parenthesis in the pattern matters: "public_key (" cannot match the assertion on
  // `public_key_len`.
  EXPECT_DEATH(keyforge_ecdh_calc_shared_secret(chan_, secret, 32, nullptr, 64, nullptr, 0),
               "Assert fail: public_key \\(");
  // The public key length must be exactly 64, so 65 is as wrong as a shorter one.
  EXPECT_DEATH(keyforge_ecdh_calc_shared_secret(chan_, secret, 32, kPeer.data(), 65, nullptr, 0),
               "Assert fail: public_key_len == EC_P256_PUBLIC_KEY_SIZE");
  EXPECT_DEATH(keyforge_ecdh_calc_shared_secret(chan_, nullptr, 32, kPeer.data(), 64, nullptr, 0),
               "Assert fail: shared_secret \\(");
  // The output length is a minimum, not an exact size: 31 dies here, while the layout table passes
  // 48 and succeeds.
  EXPECT_DEATH(keyforge_ecdh_calc_shared_secret(chan_, secret, 31, kPeer.data(), 64, nullptr, 0),
               "Assert fail: shared_secret_len >= ECDH_P256_PSK_KEY_SIZE");
}

}  // namespace
}  // namespace kfclient_test
