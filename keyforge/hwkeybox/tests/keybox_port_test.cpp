// "com.orvik.halden.hwkeybox" on the running keyforge: keyboxes built by the Python implementation
// (from the built-in sender to the device, and with keys given in the request), the keybox sealed
// by the device through the IECS port, every framing, length and authentication fault in one
// table, and the failures that keep the channel open.

#include <functional>

#include "iecs_fixture.h"

namespace iecs_test {
namespace {

using halden::testing::Call;
using halden::testing::Fault;

constexpr uint32_t kUnwrap = KEYBOX_CMD_UNWRAP;
constexpr uint32_t kWithKeys = KEYBOX_CMD_UNWRAP_WITH_KEYS;

// Every Python keybox here uses this key and nonce. The device-sealed header test depends on it,
// because it joins a header and a content sealed separately under the same key.
const Bytes kContentKey = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kNonce = from_hex("cafebabefacedbaddecaf888");

// The length field is given apart from the keybox so that the refusal rows can make the two
// disagree. The overload below fills in the true size.
Bytes unwrap_request(const Bytes& keybox, uint64_t length_field) {
  Bytes b;
  put32(b, kUnwrap);
  put32(b, 0x5a5a5a5a);  // reserved, not read
  put64(b, length_field);
  b.insert(b.end(), keybox.begin(), keybox.end());
  return b;
}
Bytes unwrap_request(const Bytes& keybox) {
  return unwrap_request(keybox, keybox.size());
}
Bytes with_keys_request(const KeyField& receiver, const KeyField& sender, const Bytes& keybox) {
  return keyed_request(kWithKeys, receiver, sender, keybox, keybox.size(), true);
}

std::string keybox_line(const Bytes& receiver_pub, const Bytes& sender_priv, const Bytes& content) {
  return "keybox " + hex_or_dash(receiver_pub) + " " + hex_or_dash(sender_priv) + " " +
         hex_or_dash(kContentKey) + " " + hex_or_dash(kNonce) + " " + hex_or_dash(content);
}

// Checks a success reply and returns the bytes after its 16-byte header. The expectations do not
// stop the test, so a shorter reply returns empty before the fixed offsets are read.
Bytes content_of(const Received& r, uint32_t cmd) {
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.bytes.size(), 16u);
  if (r.bytes.size() < 16) return {};
  EXPECT_EQ(get32(r.bytes, 0), cmd + 1);
  EXPECT_EQ(get32(r.bytes, 4), 0u);
  EXPECT_EQ(get64(r.bytes, 8), r.bytes.size() - 16);
  return Bytes(r.bytes.begin() + 16, r.bytes.end());
}

// Adds to the IECS fixture the device's public key, worked out by the Python side from the
// device's private key, so that keyboxes can be sealed to the device outside the code under test.
class KeyboxPort : public IecsWorld {
 public:
  void SetUp() override {
    IecsWorld::SetUp();
    device_pub_ = oracle_public_key(device_private_key());
  }
  // Python keyboxes from the built-in sender to the device, one per content.
  std::vector<Bytes> from_builtin_sender(const std::vector<Bytes>& contents) {
    // All lines go to Python in one call, and the answers are matched to the contents by position.
    std::vector<std::string> lines;
    for (const Bytes& c : contents) lines.push_back(keybox_line(device_pub_, kKeyboxSenderPrivateKey, c));
    std::vector<Bytes> out;
    for (const std::string& a : oracle(lines)) out.push_back(oracle_bytes(a));
    return out;
  }
  Bytes device_pub_;
};

TEST_F(KeyboxPort, BuiltInSenderKeyboxesOpen) {
  // The sizes sit at the edges: 16 bytes make the smallest keybox, 248; 17 is not a whole number
  // of AES blocks; 1960 makes a keybox of 2192, which with the 16-byte request header fills the
  // 2208-byte message limit.
  const std::vector<Bytes> contents = {Bytes(16, 0x10), Bytes(17, 0x01), Bytes(1960, 0xc3)};
  std::vector<Bytes> keyboxes = from_builtin_sender(contents);
  ASSERT_EQ(keyboxes[0].size(), 248u);
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(content_of(ask_keybox(unwrap_request(keyboxes[i])), kUnwrap), contents[i]) << i;
  }
  // The same keybox with the keys named: the device as receiver, the built-in sender's key as key2.
  EXPECT_EQ(content_of(ask_keybox(with_keys_request(
                           {}, key(Bytes(kKeyboxSenderPublicKey, kKeyboxSenderPublicKey + 64)), keyboxes[0])),
                       kWithKeys),
            contents[0]);
}

// Neither key is the device's or the built-in sender's, so the keybox opens only if both keys are
// taken from the request. The sender's private key is used just for sealing; the port is given the
// public half.
TEST_F(KeyboxPort, KeyboxWithExplicitKeys) {
  Bytes receiver_priv(32, 0x5e), sender_priv(32, 0x61);
  std::vector<std::string> pubs =
      oracle({"pub " + hex_or_dash(receiver_priv), "pub " + hex_or_dash(sender_priv)});
  Bytes receiver_pub = oracle_bytes(pubs[0]), sender_pub = oracle_bytes(pubs[1]);
  Bytes content(300, 0x77);
  Bytes keybox = oracle_bytes(oracle({keybox_line(receiver_pub, sender_priv, content)})[0]);
  EXPECT_EQ(content_of(ask_keybox(with_keys_request(key(receiver_priv), key(sender_pub), keybox)), kWithKeys),
            content);
}

// The header sealed by the device for itself through the IECS port opens here with no keys given:
// the device key serves both ports.
TEST_F(KeyboxPort, DeviceSealedHeaderThroughTheIecsPort) {
  Received sealed = ask_iecs(iecs_request(IECS_CMD_ENCRYPT_AND_SIGN, {}, {}, kContentKey));
  // A 16-byte reply header, then the 204-byte cryptogram of the 32-byte content key.
  ASSERT_EQ(sealed.bytes.size(), 16u + 204);
  Bytes header(sealed.bytes.begin() + 16, sealed.bytes.end());
  // Python seals only the content under the same key: the header from Python is replaced.
  Bytes python_box = oracle_bytes(oracle({keybox_line(device_pub_, Bytes(32, 0x44), Bytes(40, 0x40))})[0]);
  // Bytes from 204 on are Python's nonce, ciphertext and tag. The sender key given to Python does
  // not matter, because the header it signed is dropped.
  Bytes keybox = header;
  keybox.insert(keybox.end(), python_box.begin() + 204, python_box.end());
  EXPECT_EQ(content_of(ask_keybox(with_keys_request({}, {}, keybox)), kWithKeys), Bytes(40, 0x40));
  // Not from the built-in sender: the plain unwrap refuses it.
  Received r = ask_keybox(unwrap_request(keybox));
  // Word 1 is the plain unwrap's reply and status 2 is KEYBOX_STATUS_NOT_OPENED.
  EXPECT_EQ(r.bytes, (Bytes{1, 0, 0, 0, 2, 0, 0, 0}));
}

// One refused request: how to build it from a good keybox, the two words of the expected reply,
// and the start of the expected log text.
struct Refusal {
  const char* name;
  std::function<Bytes(const Bytes& good)> request;
  uint32_t word;
  uint32_t status;
  const char* log;  // null: refused without a log line
};

Bytes changed(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}
// Overwrites a single byte. The rows use it for the presence flags at 8 and 80, and also at offset
// 0 to change the command.
Bytes with_present(Bytes request, size_t flag_offset, uint8_t value) {
  request[flag_offset] = value;
  return request;
}

// The good keybox is 248 bytes. KeyboxOf247 carries a matching length, so it passes the framing
// check and reaches the size check. The overflow rows wrap: 2^64 - 8 plus 16 gives 8, and 2^64 -
// 101 plus 160 gives 59. The changed bytes follow the layout: 5 and 203 lie in the header
// cryptogram, 204 starts the nonce, 216 starts the ciphertext and the last byte belongs to the
// tag.
const Refusal kRefusals[] = {
    {"KeyboxOf247", [](const Bytes& g) { return unwrap_request(Bytes(g.begin(), g.end() - 1)); }, 1, 1,
     "Keybox too short: 247\n"},
    {"LengthOneMore", [](const Bytes& g) { return unwrap_request(g, g.size() + 1); }, 1, 1, nullptr},
    {"LengthOneLess", [](const Bytes& g) { return unwrap_request(g, g.size() - 1); }, 1, 1, nullptr},
    {"LengthOverflows", [](const Bytes& g) { return unwrap_request(g, ~uint64_t(0) - 7); }, 1, 1, nullptr},
    {"UnwrapShorterThanHeader", [](const Bytes&) { return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1}; }, 1, 1, nullptr},
    {"WithKeysShorterThanHeader", [](const Bytes&) { return Bytes{0xd0, 0x07, 0, 0, 0, 0, 0, 0}; }, 2001, 1,
     nullptr},
    {"WithKeysLengthOverflows",
     [](const Bytes& g) { return keyed_request(kWithKeys, {}, {}, g, ~uint64_t(0) - 100, true); }, 2001, 1,
     nullptr},
    {"WithKeysLengthOneMore",
     [](const Bytes& g) { return keyed_request(kWithKeys, {}, {}, g, g.size() + 1, true); }, 2001, 1,
     nullptr},
    {"Key1PresentTwo", [](const Bytes& g) { return with_present(with_keys_request({}, {}, g), 8, 2); }, 2001,
     1, nullptr},
    {"Key2PresentTwo", [](const Bytes& g) { return with_present(with_keys_request({}, {}, g), 80, 2); }, 2001,
     1, nullptr},
    {"CommandOne", [](const Bytes& g) { return with_present(unwrap_request(g), 0, 1); }, 1, 1,
     "Invalid Keybox command: 1\n"},
    {"CommandThree", [](const Bytes& g) { return with_present(unwrap_request(g), 0, 3); }, 3, 1,
     "Invalid Keybox command: 3\n"},
    {"HeaderTag", [](const Bytes& g) { return unwrap_request(changed(g, 203)); }, 1, 2,
     "IECS failed for keybox header: -28\n"},
    {"HeaderSender", [](const Bytes& g) { return unwrap_request(changed(g, 5)); }, 1, 2,
     "IECS failed for keybox header: -8\n"},
    {"ContentNonce", [](const Bytes& g) { return unwrap_request(changed(g, 204)); }, 1, 2,
     "BoringSSL error in AEAD decryption: 0x"},
    {"ContentTag", [](const Bytes& g) { return unwrap_request(changed(g, g.size() - 1)); }, 1, 2,
     "BoringSSL error in AEAD decryption: 0x"},
    {"ContentCiphertext", [](const Bytes& g) { return unwrap_request(changed(g, 216)); }, 1, 2,
     "BoringSSL error in AEAD decryption: 0x"},
    {"OtherExpectedSender", [](const Bytes& g) { return with_keys_request({}, key(Bytes(64, 0x42)), g); },
     2001, 2, "IECS failed for keybox header: -8\n"},
};

class KeyboxRefusal : public KeyboxPort, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KeyboxRefusal, RepliesWithItsStatus) {
  const Refusal& row = GetParam();
  Bytes good = from_builtin_sender({Bytes(16, 0x16)})[0];
  ASSERT_EQ(good.size(), 248u);
  Client& c = world_.client(kClientK1Uuid);
  handle_t chan = c.connect(kHwkeyboxPort);
  Received r = c.call(chan, row.request(good));
  // The whole reply is compared, so a failure that carried more than the two words would not pass.
  Bytes expected;
  put32(expected, row.word);
  put32(expected, row.status);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.bytes, expected);
  if (row.log) {
    EXPECT_TRUE(logged("keybox", row.log)) << world_.logs();
  }
  // A refusal must not close the channel, hence the short wait here and the good request on the
  // same channel afterwards.
  EXPECT_FALSE(c.wait_hangup(chan, 20));
  // The channel still serves a good keybox.
  EXPECT_EQ(content_of(c.call(chan, unwrap_request(good)), kUnwrap), Bytes(16, 0x16));
  c.close(chan);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, KeyboxRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// Failures before a request is read, and of the reply's send: no reply, and the channel serves the
// next request.
struct Silent {
  const char* name;
  std::function<void(IecsWorld&)> arrange;
  size_t message_len;  // 0: a good request
};

// 4 bytes are too few to be read as a request and 2209 is one over the limit. The injected faults
// are tied to keyforge's app, so the client's own send is not the one that fails.
const Silent kSilent[] = {
    {"TooShort", [](IecsWorld&) {}, 4},
    {"TooLong", [](IecsWorld&) {}, 2209},
    {"ReadMsgFails",
     [](IecsWorld& w) {
       w.world_.inject(Fault(Call::read_msg).app(w.app_).port(kHwkeyboxPort).status(ERR_IO));
     },
     0},
    {"SendFails",
     [](IecsWorld& w) {
       w.world_.inject(Fault(Call::send_msg).app(w.app_).port(kHwkeyboxPort).status(ERR_IO));
     },
     0},
};

class KeyboxSilent : public KeyboxPort, public ::testing::WithParamInterface<Silent> {};

TEST_P(KeyboxSilent, NoReplyAndTheChannelStaysOpen) {
  const Silent& row = GetParam();
  Bytes good = unwrap_request(from_builtin_sender({Bytes(20, 0x20)})[0]);
  Client& c = world_.client(kClientBUuid);
  handle_t chan = c.connect(kHwkeyboxPort);
  ASSERT_GT(chan, 0);
  // Arranged after the connect and before the send, so the fault meets this request. It must be
  // used up by it, because the same request succeeds at the end.
  row.arrange(*this);
  Bytes message = row.message_len ? Bytes(row.message_len, 0) : good;
  ASSERT_EQ(c.send_unchecked(chan, message), ssize_t(message.size()));
  EXPECT_EQ(c.receive(chan, 50).status, ERR_TIMED_OUT);
  // Only the two size rows are expected to log -32; the injected faults carry ERR_IO.
  if (row.message_len) {
    EXPECT_TRUE(logged("keybox", "Failed (-32) to receive Keybox message\n")) << world_.logs();
  }
  EXPECT_EQ(content_of(c.call(chan, good), kUnwrap), Bytes(20, 0x20));
  c.close(chan);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyboxSilent, ::testing::ValuesIn(kSilent),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(KeyboxPort, ClientsOfOtherListsAreRefused) {
  for (const uuid_t* other : {&kClientIUuid, &kClientK2Uuid, &kClientDUuid}) {
    Client& c = world_.client(*other);
    handle_t chan = c.connect(kHwkeyboxPort);
    // Access may be refused at the connect or by a hangup afterwards, and either counts. Only a
    // handle that was really obtained is closed.
    EXPECT_TRUE(chan < 0 || c.wait_hangup(chan, 50));
    if (chan > 0) c.close(chan);
  }
  EXPECT_TRUE(logged("hipc", "access denied on port com.orvik.halden.hwkeybox\n"));
}

}  // namespace
}  // namespace iecs_test
