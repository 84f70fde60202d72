// The RSA port on the running keyforge, through test clients: OAEP encryption that the oracle
// decrypts, verification of the oracle's signatures, every bad input with its answer, and who may
// connect.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client_uuids.h"
#include "hw/testing.h"
#include "hwrsa_rig.h"
#include "rsa_oracle.h"
#include "testsupport/log_lines.h"

namespace hwrsa_test {
namespace {

using halden::testing::Call;
using halden::testing::Client;
using halden::testing::Fault;
using halden::testing::Received;

// Starts a fresh keyforge for each test, sends it raw request bytes as a client, and checks the
// reply words, the log lines and whether the channel survives. One parameterized suite runs real
// keys against the oracle; another walks a table in which a row pairs a bad input or injected
// fault with its expected answer; a plain test covers access to the port. They share a fixture
// that owns the rig and an open channel. Well-formed requests come from the rig's builders, while
// rows that break the packing rules set their descriptors by hand.
Bytes filled(size_t len, uint8_t v) {
  return Bytes(len, v);
}

// A modulus-sized odd number with its top bit set, for requests that fail before or in the driver.
Bytes fake_modulus(size_t len) {
  // 0xC5 is 1100 0101 in binary, so the number has its full length and is odd whichever end is
  // read first. The guard below is needed because back() on an empty vector is undefined.
  Bytes n(len, 0xC5);
  if (len) n.back() |= 1;
  return n;
}

class HwrsaPort : public hw::testing::HwTest {
 protected:
  void SetUp() override {
    hw::testing::HwTest::SetUp();
    // A fatal failure in SetUp skips the test body, but gtest still runs TearDown, so the world is
    // shut down even when keyforge did not start.
    ASSERT_TRUE(rig_.start());
    client_ = &rig_.world.client(kClientRUuid);
    chan_ = client().connect(kHwrsaPortName);
    ASSERT_GT(chan_, 0);
  }
  void TearDown() override {
    rig_.world.shutdown();
    hw::testing::HwTest::TearDown();
  }

  Client& client() { return *client_; }

  Received call(const Bytes& request) { return client().call(chan_, request); }

  // Some log line of `tag` has a text that begins with `text`.
  bool logged(const std::string& tag, const std::string& text) const {
    return testsupport::has_log_line(rig_.world.logs(), tag, text);
  }

  // The channel still serves: an unknown command gets its answer.
  void expect_still_open() {
    // A failed ASSERT returns only from this helper, so the calling test goes on with the failure
    // recorded.
    Received r = call(make_request(3, 0, {}, {}));
    ASSERT_EQ(r.status, 0) << "channel closed";
    EXPECT_EQ(r.bytes.size(), 8u);
  }

  KeyforgeRig rig_;
  Client* client_ = nullptr;  // client R
  handle_t chan_ = INVALID_IPC_HANDLE;
};

struct KeySpec {
  unsigned bits;
  uint32_t e;
};

// gtest finds PrintTo through the argument's namespace, so it must stay in the same one as KeySpec
// to give readable failure messages.
void PrintTo(const KeySpec& rsa_key, std::ostream* os) {
  *os << rsa_key.bits << " bits, e = " << rsa_key.e;
}

class HwrsaPortKeys : public HwrsaPort, public ::testing::WithParamInterface<KeySpec> {};

TEST_P(HwrsaPortKeys, EncryptsForTheOracleAndVerifiesItsSignatures) {
  const RsaKey& key = test_key(GetParam().bits, GetParam().e);
  // When the oracle fails, test_key returns an empty key. Stopping here keeps k - 66 below from
  // wrapping around to a huge length.
  ASSERT_FALSE(key.n.empty());
  const size_t k = key.n.size();

  // OAEP with SHA-256 takes at most k - 2 * 32 - 2 = k - 66 bytes, so the last message is the
  // longest allowed: 62 bytes for a 1024-bit key, where k is 128. The single zero byte shows that
  // a plaintext of zeros is not mistaken for padding.
  std::vector<Bytes> messages = {filled(1, 0x00), filled(40, 0x5A), filled(k - 66, 0xA7)};
  std::vector<Bytes> cts;
  for (const Bytes& m : messages) {
    Bytes request = encrypt_request(key.e, m, key.n, k);
    ASSERT_EQ(request.size(), 64 + m.size() + k);
    Received r = call(request);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.bytes.size(), 8 + k);
    EXPECT_EQ(get_le(r.bytes, 0, 4), 3u);
    EXPECT_EQ(int32_t(get_le(r.bytes, 4, 4)), 0);
    cts.emplace_back(r.bytes.begin() + 8, r.bytes.end());
  }
  // OAEP is randomized, so a ciphertext has no fixed expected value and only decryption can
  // confirm it. One oracle run handles all three; the size check protects the indexing if that run
  // fails.
  std::vector<std::optional<Bytes>> plain = oaep_decrypt(key, cts);
  ASSERT_EQ(plain.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(plain[i], std::optional<Bytes>(messages[i])) << i;

  std::vector<Signed> signs = oracle_sign(key, {filled(64, 0x11)});
  ASSERT_EQ(signs.size(), 1u);
  Bytes flipped = signs[0].sig;
  // The flip changes the value but not the length, so the answer is ERR_NOT_VALID, and not the
  // ERR_INVALID_ARGS that a signature of the wrong length gets.
  flipped[k - 1] ^= 0x01;
  const std::pair<Bytes, int> verifications[] = {
      {verify_request(key.e, key.n, signs[0].digest, signs[0].sig), 0},
      {verify_request(key.e, key.n, signs[0].digest, flipped), ERR_NOT_VALID},
  };
  for (const auto& [request, status] : verifications) {
    Received r = call(request);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.bytes.size(), 8u);
    EXPECT_EQ(get_le(r.bytes, 0, 4), 5u);
    EXPECT_EQ(int32_t(get_le(r.bytes, 4, 4)), status);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, HwrsaPortKeys,
                         ::testing::Values(KeySpec{1024, 3}, KeySpec{1024, 65537}, KeySpec{2048, 3},
                                           KeySpec{2048, 65537}, KeySpec{3072, 3}, KeySpec{3072, 65537}),
                         [](const auto& p) {
                           // gtest allows only letters, digits and underscores in these names,
                           // hence forms such as Rsa1024E3.
                           return "Rsa" + std::to_string(p.param.bits) + "E" + std::to_string(p.param.e);
                         });

// One bad input and its answer: either a reply {word0, status} of 8 bytes with the channel left
// open, or no reply and a closed channel. Each expected log line is {tag, text}.
struct BadInput {
  // Also the test's name suffix, so it must be unique in the table and free of spaces and
  // punctuation.
  std::string name;
  Bytes request;
  std::optional<Fault> fault;
  // When set, the test expects a hangup and does not look at word0 or status.
  bool closes = false;
  uint32_t word0 = 0;
  int status = 0;
  // Texts are matched as prefixes, so a row may leave out a variable ending, as ReservedNotZero
  // does.
  std::vector<std::pair<std::string, std::string>> logs;
};

void PrintTo(const BadInput& row, std::ostream* os) {
  *os << row.name;
}

constexpr uint64_t kMax64 = ~uint64_t(0);

// A row must pass each check that comes before the one it targets. GapBeforeModulus can leave
// ct_out out because n_in fails first. The modulus rows bracket the length check: 127 and 513
// bytes fail it, while 512 bytes pass and are refused by the driver. PlaintextTooLong uses 191
// bytes, one over 256 - 66.
std::vector<BadInput> bad_inputs() {
  const Bytes n256 = fake_modulus(256), pt = filled(10, 0x33), hash = filled(32, 0x44),
              sig = filled(256, 0x01);
  // The rows with a shifted descriptor send the plaintext twice instead, making the message 340
  // bytes. A modulus at 80 then ends at 336, still inside, so only its start is wrong.
  const Bytes pt_n = concat({&pt, &n256});
  const auto enc = [&](std::array<Desc, 3> d, const Bytes& data, uint32_t e = 65537) {
    return make_request(HWRSA_CMD_ENCRYPT, e, d, data);
  };
  // The valid layout that rows deviate from: plaintext at 64 to 73, modulus at 74 to 329, message
  // length 330. A modulus size of 257 therefore ends at 331, one byte too far. For ct_out the
  // bound is the reply buffer: 8 + 4089 gives 4097.
  const Desc pt_d{64, 10}, n_d{74, 256}, ct_d{8, 256};
  const std::string srv = "hwrsa_srv", chk = "hwrsa";
  const std::string mismatch = "offset is not equal to the one specified by data_desc\n";
  // Both overflow rows wrap to a small end that a limit check alone would accept: 64 + (kMax64 -
  // 10) gives 53, and 8 + (kMax64 - 4) gives 3.
  const std::string overflow = "the calculation of offset overflows\n";
  // The rows copy these const faults and then add a status or a short count.
  const Fault on_port = Fault(Call::get_msg).port(kHwrsaPortName);
  const Fault send_fault = Fault(Call::send_msg).port(kHwrsaPortName);

  // One row per bad input.
  // clang-format off
  std::vector<BadInput> rows = {
      // Framing: no reply, the channel closes.
      {"SevenBytes", Bytes(7, 2), {}, true, 0, 0,
       {{srv, "unexpected msg size: buffer too small or too big\n"}, {srv, "failed (-32) to hwrsa_read_req()\n"}}},
      {"ReservedNotZero", make_request(2, 3, {}, {}, 1), {}, true, 0, 0,
       {{srv, "bad general header, reserved not 0, "}}},
      {"GetMsgFails", make_request(3, 0, {}, {}), Fault(on_port).status(ERR_IO), true, 0, 0,
       {{srv, "failed (-20) to get_msg()\n"}, {srv, "failed (-20) to hwrsa_read_req()\n"}}},
      {"ReadMsgFails", make_request(3, 0, {}, {}), Fault(Call::read_msg).port(kHwrsaPortName).status(ERR_IO), true,
       0, 0, {{srv, "failed (-20) to read_msg()\n"}, {srv, "failed (-20) to hwrsa_read_req()\n"}}},
      {"SendFails", make_request(3, 0, {}, {}), Fault(send_fault).status(ERR_IO), true, 0, 0,
       {{srv, "failed (-20) to send message. Expected to send 8 bytes.\n"}}},
      {"SendShort", make_request(3, 0, {}, {}), Fault(send_fault).short_by(2), true, 0, 0,
       {{srv, "failed (6) to send message. Expected to send 8 bytes.\n"}}},

      // Resolving the arguments of an encryption.
      {"EncryptHeaderOnly", Bytes{2, 0, 0, 0, 0, 0, 0, 0}, {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "pt_in argument is missing\n"}}},
      {"PtInAtOffset72", enc({Desc{72, 10}, Desc{82, 256}, ct_d}, concat({&pt, &pt, &n256})), {}, false, 3,
       ERR_INVALID_ARGS, {{srv, mismatch}, {srv, "failed to set pt_in\n"}}},
      {"GapBeforeModulus", enc({pt_d, Desc{80, 256}}, concat({&pt, &pt, &n256})), {}, false, 3, ERR_INVALID_ARGS,
       {{srv, mismatch}, {srv, "failed to set n_in\n"}}},
      {"PtInSizeOverflows", enc({Desc{64, kMax64 - 10}, n_d, ct_d}, pt_n), {}, false, 3, ERR_INVALID_ARGS,
       {{srv, overflow}, {srv, "failed to set pt_in\n"}}},
      {"ModulusPastTheMessage", enc({pt_d, Desc{74, 257}, ct_d}, pt_n), {}, false, 3, ERR_INVALID_ARGS,
       {{srv, "offset (331) exceeds the maximum message size\n"}, {srv, "failed to set n_in\n"}}},
      {"CtOutAtOffset16", enc({pt_d, n_d, Desc{16, 256}}, pt_n), {}, false, 3, ERR_INVALID_ARGS,
       {{srv, mismatch}, {srv, "failed to set ct_out\n"}}},
      {"CtOutSizeOverflows", enc({pt_d, n_d, Desc{8, kMax64 - 4}}, pt_n), {}, false, 3, ERR_INVALID_ARGS,
       {{srv, overflow}, {srv, "failed to set ct_out\n"}}},
      {"CtOutPastTheReply", enc({pt_d, n_d, Desc{8, 4089}}, pt_n), {}, false, 3, ERR_INVALID_ARGS,
       {{srv, "offset (4097) exceeds the maximum message size\n"}, {srv, "failed to set ct_out\n"}}},

      // The encryption checks, in their order.
      {"PtInAbsent", encrypt_request(65537, {}, n256, 256), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "pt_in argument is missing\n"}}},
      {"ModulusAbsent", encrypt_request(65537, pt, {}, 256), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "n_in argument is missing\n"}}},
      {"ExponentZero", encrypt_request(0, pt, n256, 256), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "e_in argument is zero\n"}}},
      {"CtOutAbsent", encrypt_request(65537, pt, n256, 0), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "ct_out argument is missing\n"}}},
      {"Modulus127Bytes", encrypt_request(65537, pt, fake_modulus(127), 127), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "Public Modulus n length is invalid\n"}}},
      {"Modulus513Bytes", encrypt_request(65537, pt, fake_modulus(513), 513), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "Public Modulus n length is invalid\n"}}},
      {"PlaintextTooLong", encrypt_request(65537, filled(191, 1), n256, 256), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "Plaintext too long to be accurately covered by encryption\n"}}},
      {"CtOut257Bytes", encrypt_request(65537, pt, n256, 257), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "Ciphertext buffer not large enough to hold result.\n"}}},
      {"Modulus4096Bits", encrypt_request(65537, pt, fake_modulus(512), 512), {}, false, 3, ERR_INVALID_ARGS,
       {{chk, "encrypt failed: -8\n"}}},
      {"Modulus200Bytes", encrypt_request(65537, pt, fake_modulus(200), 200), {}, false, 3, ERR_INVALID_ARGS,
       {{"pke", "Modulus size (200) not supported\n"}, {chk, "encrypt failed: -8\n"}}},

      // Verification.
      {"VerifyHeaderOnly", Bytes{4, 0, 0, 0, 0, 0, 0, 0}, {}, false, 5, ERR_INVALID_ARGS,
       {{chk, "n_in argument is missing\n"}}},
      {"VerifyHashAtWrongOffset",
       make_request(HWRSA_CMD_VERIFY, 3, {Desc{64, 256}, Desc{330, 32}, Desc{362, 256}}, concat({&n256, &hash, &sig})),
       {}, false, 5, ERR_INVALID_ARGS, {{srv, mismatch}, {srv, "failed to set hash_in\n"}}},
      {"VerifySignaturePastTheMessage",
       make_request(HWRSA_CMD_VERIFY, 3, {Desc{64, 256}, Desc{320, 32}, Desc{352, 257}}, concat({&n256, &hash, &sig})),
       {}, false, 5, ERR_INVALID_ARGS,
       {{srv, "offset (609) exceeds the maximum message size\n"}, {srv, "failed to set sign_in\n"}}},
      {"VerifyExponentZero", verify_request(0, n256, hash, sig), {}, false, 5, ERR_INVALID_ARGS,
       {{chk, "e_in argument is zero\n"}}},
      {"VerifyHashAbsent", verify_request(3, n256, {}, sig), {}, false, 5, ERR_INVALID_ARGS,
       {{chk, "hash_in argument is missing\n"}}},
      {"VerifySignatureAbsent", verify_request(3, n256, hash, {}), {}, false, 5, ERR_INVALID_ARGS,
       {{chk, "sign_in argument is missing\n"}}},
      {"VerifyModulus127Bytes", verify_request(3, fake_modulus(127), hash, filled(127, 1)), {}, false, 5,
       ERR_INVALID_ARGS, {{chk, "Public Modulus n length is invalid\n"}}},
      {"VerifyHash31Bytes", verify_request(3, n256, filled(31, 0x44), sig), {}, false, 5, ERR_INVALID_ARGS,
       {{chk, "crypto_rsassa_pkcs1_v1_5_verify_sha256 failed -8\n"}}},
      {"VerifySignatureShort", verify_request(3, n256, hash, filled(255, 1)), {}, false, 5, ERR_INVALID_ARGS,
       {{chk, "crypto_rsassa_pkcs1_v1_5_verify_sha256 failed -8\n"}}},
      {"VerifyModulus4096Bits", verify_request(3, fake_modulus(512), hash, filled(512, 1)), {}, false, 5,
       ERR_INVALID_ARGS, {{chk, "crypto_rsassa_pkcs1_v1_5_verify_sha256 failed -8\n"}}},
      {"VerifyWrongSignature", verify_request(3, n256, hash, sig), {}, false, 5, ERR_NOT_VALID,
       {{chk, "crypto_rsassa_pkcs1_v1_5_verify_sha256 failed -7\n"}}},
      {"VerifySignatureNotBelowModulus", verify_request(3, n256, hash, n256), {}, false, 5, ERR_NOT_VALID,
       {{chk, "crypto_rsassa_pkcs1_v1_5_verify_sha256 failed -7\n"}}},

      // Other commands.
      {"Command3", make_request(3, 0, {}, {}), {}, false, 3, ERR_NOT_IMPLEMENTED, {{srv, "unsupported request: 3\n"}}},
      {"Command0", Bytes(8, 0), {}, false, 1, ERR_NOT_IMPLEMENTED, {{srv, "unsupported request: 0\n"}}},
  };
  // clang-format on
  return rows;
}

class HwrsaBadInput : public HwrsaPort, public ::testing::WithParamInterface<BadInput> {};

TEST_P(HwrsaBadInput, GetsItsAnswer) {
  const BadInput& row = GetParam();
  std::optional<int> fault;
  // Injected only now, after SetUp has connected, and confined to keyforge, so neither start-up
  // nor the client's own calls can use it up.
  if (row.fault) fault = rig_.world.inject(Fault(*row.fault).app(rig_.app));
  rig_.world.clear_logs();
  // Sending and receiving are separate steps here because a closing row has no reply to receive.
  ASSERT_EQ(client().send(chan_, row.request), ssize_t(row.request.size()));
  if (row.closes) {
    EXPECT_TRUE(client().wait_hangup(chan_));
  } else {
    Received r = client().receive(chan_);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.bytes.size(), 8u);
    EXPECT_EQ(get_le(r.bytes, 0, 4), row.word0);
    EXPECT_EQ(int32_t(get_le(r.bytes, 4, 4)), row.status);
    expect_still_open();
  }
  if (fault) {
    // The faulted requests are well-formed, so without the fault they would get a reply. One hit
    // shows that it fired and that the call was not retried.
    EXPECT_EQ(rig_.world.hits(*fault), 1u);
  }
  // The service logs a refusal before it sends the reply, so the lines are already there once the
  // answer has been received.
  for (const auto& [tag, text] : row.logs)
    EXPECT_TRUE(logged(tag, text)) << tag << ": " << text << rig_.world.logs();
}

// gtest calls bad_inputs() while registering tests, before any fixture exists, so rows can hold
// only data and fault descriptions, nothing from a running rig.
INSTANTIATE_TEST_SUITE_P(Table, HwrsaBadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& p) { return p.param.name; });

// Clients on the RSA list are served; a client of another port's list only is refused at connection.
TEST_F(HwrsaPort, OnlyItsTwoClientsConnect) {
  for (const uuid_t* refused : {&kClientK3Uuid, &kAppLoaderUuid, &kClientIUuid}) {
    Client& c = rig_.world.client(*refused);
    handle_t chan = c.connect(kHwrsaPortName);
    // A refusal may show as a negative handle or as a channel that is then hung up. The first test
    // short-circuits, so wait_hangup is not called on a bad handle.
    EXPECT_TRUE(chan < 0 || c.wait_hangup(chan));
  }
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.halden.hwrsa\n")) << rig_.world.logs();
  Client& d = rig_.world.client(kClientDUuid);
  handle_t chan = d.connect(kHwrsaPortName);
  ASSERT_GT(chan, 0);
  // SetUp has already connected client R, so this covers the other one. ERR_NOT_IMPLEMENTED can
  // only come from the service's command switch, which proves access without needing a key.
  Received r = d.call(chan, make_request(3, 0, {}, {}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(int32_t(get_le(r.bytes, 4, 4)), ERR_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace hwrsa_test
