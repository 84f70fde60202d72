// "com.orvik.halden.hwiecs" on the running keyforge: cryptograms through the port against the
// Python implementation, every framing, length and authentication fault in one table, and the
// receive and send failures that keep the channel open.

#include <functional>

#include "iecs_fixture.h"

namespace iecs_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

constexpr uint32_t kDecrypt = IECS_CMD_DECRYPT_AND_VERIFY;
constexpr uint32_t kEncrypt = IECS_CMD_ENCRYPT_AND_SIGN;

// `word` goes out as given, so callers pass cmd | 1 already formed (3 for kEncrypt), unlike
// output_of, which takes the plain command.
Bytes failure_reply(uint32_t word, uint32_t status) {
  Bytes b;
  put32(b, word);
  put32(b, status);
  return b;
}

// The output of a successful reply, after checking its 16-byte header.
Bytes output_of(const Received& r, uint32_t cmd) {
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.bytes.size(), 16u);
  // The expectations above record a failure but do not stop the function, so this return keeps a
  // short reply from being sliced past its end. The caller then gets an empty output.
  if (r.bytes.size() < 16) return {};
  EXPECT_EQ(get32(r.bytes, 0), cmd | 1);
  EXPECT_EQ(get32(r.bytes, 4), 0u);
  EXPECT_EQ(get32(r.bytes, 8), r.bytes.size() - 16);
  EXPECT_EQ(get32(r.bytes, 12), 0u);
  return Bytes(r.bytes.begin() + 16, r.bytes.end());
}

class IecsPort : public IecsWorld {};

// Sealed by the device for itself through the port, opened by Python with the device key and by
// the port again.
TEST_F(IecsPort, DeviceSealsForItself) {
  Bytes text = {'k', 'e', 'y', 'f', 'o', 'r', 'g', 'e'};
  // With both key fields absent the device key serves as receiver and as sender, which is why
  // Python opens the result with the device's private and public key.
  Bytes cryptogram = output_of(ask_iecs(iecs_request(kEncrypt, {}, {}, text)), kEncrypt);
  // A cryptogram is 172 bytes longer than its text, here 8 + 172 = 180.
  ASSERT_EQ(cryptogram.size(), text.size() + 172);
  Bytes device_pub = oracle_public_key(device_private_key());
  EXPECT_EQ(oracle_bytes(oracle({open_line(device_private_key(), device_pub, cryptogram)})[0]), text);
  EXPECT_EQ(output_of(ask_iecs(iecs_request(kDecrypt, {}, {}, cryptogram)), kDecrypt), text);
}

// Python and the port with keys given in the requests: the port seals from key2 to key1's owner,
// Python opens; Python seals, the port opens with key1 and checks key2.
TEST_F(IecsPort, ExplicitKeysBothWays) {
  // Private keys are 32 bytes; keyed_request fills the rest of the 64-byte key field with zeros.
  Bytes alice_priv(32, 0x0a), bob_priv(32, 0x0b);
  std::vector<std::string> pubs = oracle({"pub " + hex_or_dash(alice_priv), "pub " + hex_or_dash(bob_priv)});
  Bytes alice_pub = oracle_bytes(pubs[0]), bob_pub = oracle_bytes(pubs[1]);
  Bytes text(1000, 0x61);

  // Which half goes in which field depends on the command: encrypting takes the receiver's public
  // and the sender's private key, decrypting the receiver's private and the sender's public key.
  Bytes to_bob = output_of(ask_iecs(iecs_request(kEncrypt, key(bob_pub), key(alice_priv), text)), kEncrypt);
  Bytes to_alice = oracle_bytes(oracle({seal_line(alice_pub, bob_priv, 0, text)})[0]);
  EXPECT_EQ(oracle_bytes(oracle({open_line(bob_priv, alice_pub, to_bob)})[0]), text);
  EXPECT_EQ(output_of(ask_iecs(iecs_request(kDecrypt, key(alice_priv), key(bob_pub), to_alice)), kDecrypt),
            text);
  // Python sealing for the device opens with key1 absent.
  Bytes to_device =
      oracle_bytes(oracle({seal_line(oracle_public_key(device_private_key()), bob_priv, 0, text)})[0]);
  EXPECT_EQ(output_of(ask_iecs(iecs_request(kDecrypt, {}, key(bob_pub), to_device)), kDecrypt), text);
}

// An empty text still yields the full 172 bytes of overhead, and 1876 + 172 = 2048 is the largest
// cryptogram. With the 160-byte header that makes a 2208-byte request, the longest message the
// port reads.
TEST_F(IecsPort, SizesAroundTheLimits) {
  Bytes empty = output_of(ask_iecs(iecs_request(kEncrypt, {}, {}, {})), kEncrypt);
  EXPECT_EQ(empty.size(), 172u);
  // output_of also returns empty bytes for a reply that is too short, so its own expectations are
  // what prove that this is a genuine empty text.
  EXPECT_EQ(output_of(ask_iecs(iecs_request(kDecrypt, {}, {}, empty)), kDecrypt), Bytes{});
  Bytes largest = output_of(ask_iecs(iecs_request(kEncrypt, {}, {}, Bytes(1876, 0x3c))), kEncrypt);
  EXPECT_EQ(largest.size(), 2048u);
  EXPECT_EQ(output_of(ask_iecs(iecs_request(kDecrypt, {}, {}, largest)), kDecrypt), Bytes(1876, 0x3c));
}

// Every request that was read gets an 8-byte {cmd | 1, status} reply when it fails.
struct Refusal {
  const char* name;
  // Gets a valid cryptogram sealed during the test itself, for rows that damage it or send it with
  // other keys.
  std::function<Bytes(const Bytes& good_cryptogram)> request;
  // The expected first reply word, cmd | 1: 1 for kDecrypt, 3 for kEncrypt, and unchanged for
  // commands that are already odd, such as 7.
  uint32_t word;
  uint32_t status;
  // Runs after the good cryptogram has been sealed, so that the relay fault hits the row's own
  // request.
  std::function<void()> relay = [] {};
};

// Overwrites the low two bytes of the little-endian length at 152 and leaves the payload alone.
// For a 196-byte cryptogram and a length of 197, b[152] becomes 0xC5 and b[153] 0.
Bytes with_payload_length(uint32_t cmd, const Bytes& payload, uint32_t length_field) {
  Bytes b = iecs_request(cmd, {}, {}, payload);
  b[152] = uint8_t(length_field), b[153] = uint8_t(length_field >> 8);
  return b;
}
Bytes flipped(Bytes b, size_t at) {
  b[at] ^= 0x80;
  return b;
}
// The key's present flag is at offset 8 for key1 and 80 for key2. Its upper three bytes are
// already zero, so writing the low byte sets the whole word.
Bytes with_present(uint32_t cmd, size_t flag_offset, uint32_t value, const Bytes& payload) {
  Bytes b = iecs_request(cmd, {}, {}, payload);
  b[flag_offset] = uint8_t(value);
  return b;
}

// Status 1 covers bad framing, lengths, commands and key or point values, and 5 a cryptogram that
// is well formed but does not authenticate. So flipping byte 138 gives 1, while flipping byte 131
// or the last byte gives 5. Relay trouble is kept apart: 4 when it refuses, 3 when its reply has
// the wrong size.
const Refusal kRefusals[] = {
    {"EmptyCryptogram", [](const Bytes&) { return iecs_request(kDecrypt, {}, {}, {}); }, 1, 1},
    {"PayloadLengthOneMore",
     [](const Bytes& c) { return with_payload_length(kDecrypt, c, uint32_t(c.size() + 1)); }, 1, 1},
    {"PayloadLengthOneLess", [](const Bytes&) { return with_payload_length(kEncrypt, Bytes(10, 1), 9); }, 3,
     1},
    {"ShorterThanHeader", [](const Bytes&) { return Bytes{2, 0, 0, 0, 0, 0, 0, 0}; }, 3, 1},
    {"Key1PresentTwo", [](const Bytes&) { return with_present(kEncrypt, 8, 2, Bytes(4, 4)); }, 3, 1},
    {"Key2PresentTwo", [](const Bytes& c) { return with_present(kDecrypt, 80, 2, c); }, 1, 1},
    {"CommandOne", [](const Bytes& c) { return iecs_request(1, {}, {}, c); }, 1, 1},
    {"CommandSeven", [](const Bytes& c) { return iecs_request(7, {}, {}, c); }, 7, 1},
    {"CommandAllOnes", [](const Bytes&) { return iecs_request(0xFFFFFFFF, {}, {}, {}); }, 0xFFFFFFFF, 1},
    {"CleartextTooLong", [](const Bytes&) { return iecs_request(kEncrypt, {}, {}, Bytes(1877, 0)); }, 3, 1},
    {"ReceiverOffCurve",
     [](const Bytes&) { return iecs_request(kEncrypt, key(Bytes(64, 1)), {}, Bytes(4, 4)); }, 3, 1},
    {"LengthField", [](const Bytes& c) { return iecs_request(kDecrypt, {}, {}, flipped(c, 138)); }, 1, 1},
    {"WrongSender", [](const Bytes& c) { return iecs_request(kDecrypt, {}, key(Bytes(64, 9)), c); }, 1, 1},
    {"EphemeralOffCurve", [](const Bytes& c) { return iecs_request(kDecrypt, {}, {}, flipped(c, 100)); }, 1,
     1},
    {"Tag", [](const Bytes& c) { return iecs_request(kDecrypt, {}, {}, flipped(c, c.size() - 1)); }, 1, 5},
    {"Counter", [](const Bytes& c) { return iecs_request(kDecrypt, {}, {}, flipped(c, 131)); }, 1, 5},
    {"WrongReceiver", [](const Bytes& c) { return iecs_request(kDecrypt, key(Bytes(32, 3)), {}, c); }, 1, 5},
    {"ExchangeRefused", [](const Bytes& c) { return iecs_request(kDecrypt, {}, {}, c); }, 1, 4,
     [] { wkv_relay_script().fail(2, ERR_INVALID_ARGS); }},
    {"PublicKeyRefused", [](const Bytes&) { return iecs_request(kEncrypt, {}, {}, Bytes(4, 4)); }, 3, 4,
     [] { wkv_relay_script().fail(1, ERR_NOT_ALLOWED); }},
    {"PublicKeyWrongSize", [](const Bytes&) { return iecs_request(kEncrypt, {}, {}, Bytes(4, 4)); }, 3, 3,
     [] { wkv_relay_script().faults.push(services::ReplyFault::resize(-8)); }},
};

class IecsRefusal : public IecsWorld, public ::testing::WithParamInterface<Refusal> {};

TEST_P(IecsRefusal, RepliesWithItsStatus) {
  const Refusal& row = GetParam();
  Bytes good = output_of(ask_iecs(iecs_request(kEncrypt, {}, {}, Bytes(24, 0x24))), kEncrypt);
  // 24 + 172. This has to be an ASSERT, since rows index into the cryptogram at fixed offsets up
  // to 138.
  ASSERT_EQ(good.size(), 196u);
  // Arming the fault any earlier would break the sealing above, which needs the relay for the
  // device key.
  row.relay();
  Client& c = world_.client(kClientIUuid);
  handle_t chan = c.connect(kHwiecsPort);
  Received r = c.call(chan, row.request(good));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.bytes, failure_reply(row.word, row.status));
  EXPECT_FALSE(c.wait_hangup(chan, 20)) << "a refused request keeps the channel";
  c.close(chan);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, IecsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// Failures before a request is read, and of the reply's send: no reply, the channel stays open and
// serves the next request (the failed message was released). A failed get_msg leaves the message
// queued: it is served on the next round.
struct Silent {
  const char* name;
  std::function<void(IecsWorld&)> arrange;
  Bytes message;
  const char* log;
  // When true, the first receive must deliver a complete successful reply instead of timing out.
  bool served_next_round = false;
};

// Must stay above kSilent, whose rows copy it during static initialization, which runs in order of
// definition within a source file.
const Bytes kGoodRequest = iecs_request(kEncrypt, {}, {}, Bytes(5, 5));

// The two sizes lie just outside the readable range of 8 to 2208 bytes: 7 is one too few, 2209 one
// too many.
const Silent kSilent[] = {
    {"TooShort", [](IecsWorld&) {}, Bytes(7, 2), "Failed (-32) to receive IECS request header\n"},
    {"TooLong", [](IecsWorld&) {}, Bytes(2209, 2), "Failed (-32) to receive IECS request header\n"},
    {"GetMsgFails",
     [](IecsWorld& w) { w.world_.inject(Fault(Call::get_msg).app(w.app_).port(kHwiecsPort).status(ERR_IO)); },
     kGoodRequest, "Failed (-20) to receive IECS request header\n", true},
    {"ReadMsgFails",
     [](IecsWorld& w) {
       // Limiting the fault to this app and port keeps it away from the other apps' reads and from
       // keyforge's own exchange with the relay.
       w.world_.inject(Fault(Call::read_msg).app(w.app_).port(kHwiecsPort).status(ERR_NO_MEMORY));
     },
     kGoodRequest, "Failed (-5) to receive IECS request header\n"},
    {"SendFails",
     [](IecsWorld& w) {
       // Here the request is read and processed, and it is the finished reply that gets lost.
       w.world_.inject(Fault(Call::send_msg).app(w.app_).port(kHwiecsPort).status(ERR_NOT_ENOUGH_BUFFER));
     },
     kGoodRequest, "IPC failed: (-9)\n"},
};

class IecsSilent : public IecsWorld, public ::testing::WithParamInterface<Silent> {};

TEST_P(IecsSilent, NoReplyAndTheChannelStaysOpen) {
  const Silent& row = GetParam();
  Client& c = world_.client(kClientK2Uuid);
  handle_t chan = c.connect(kHwiecsPort);
  ASSERT_GT(chan, 0);
  // Armed after connecting, so that the message sent next is the one that meets the fault.
  row.arrange(*this);
  ASSERT_EQ(c.send_unchecked(chan, row.message), ssize_t(row.message.size()));
  Received first = c.receive(chan, 50);
  EXPECT_TRUE(world_.wait_log(row.log)) << world_.logs();
  if (row.served_next_round) {
    EXPECT_EQ(output_of(first, kEncrypt).size(), 5u + 172);
  } else {
    EXPECT_EQ(first.status, ERR_TIMED_OUT);
  }
  // A second request on the same channel shows both that it stayed open and that the injected
  // fault struck just once.
  Bytes cryptogram = output_of(c.call(chan, kGoodRequest), kEncrypt);
  EXPECT_EQ(cryptogram.size(), 5u + 172);
  c.close(chan);
}

INSTANTIATE_TEST_SUITE_P(Rows, IecsSilent, ::testing::ValuesIn(kSilent),
                         [](const auto& p) { return std::string(p.param.name); });

// Clients on another port's list only are refused.
TEST_F(IecsPort, ClientsOfOtherListsAreRefused) {
  for (const uuid_t* other : {&kKeystoreUuid, &kClientBUuid, &kClientRUuid}) {
    Client& c = world_.client(*other);
    handle_t chan = c.connect(kHwiecsPort);
    // A refusal can surface in two ways: the connect fails, or it returns a handle that is then
    // hung up.
    EXPECT_TRUE(chan < 0 || c.wait_hangup(chan, 50));
    if (chan > 0) c.close(chan);
  }
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.halden.hwiecs\n"));
}

}  // namespace
}  // namespace iecs_test
