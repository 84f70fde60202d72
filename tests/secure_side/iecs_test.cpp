// IECS cryptograms and keyboxes whose key exchanges run on the security core: the device key is the
// one of qor_keyforge's engine model, reached through the wkv relay, boardkeeper and qor_keyforge.
// Cryptograms keyforge seals open in the independent Python implementation with that key, and
// Python's open in keyforge.

#include "chain_fixture.h"
#include "hw/qor_sss/pk_firmware.h"

namespace secure_side {
namespace {

// A secure app's own P-256 key pair (its scalar: a valid key far from the device's).
const Bytes kAppKey = from_hex("b8a3d5f1e0c4927f6a1d3e5c8b7f9a2e4d6c1b3a5f7e9d0c2b4a6f8e1d3c5b70");

Bytes device_key() {
  return Bytes(hw::qor_sss::kDeviceEcKey.begin(), hw::qor_sss::kDeviceEcKey.end());
}

Bytes iecs(const std::string& line) {
  std::string answer = run_lines(IECS_ORACLE, {line})[0];
  EXPECT_EQ(answer.rfind("FAIL", 0), std::string::npos) << line << ": " << answer;
  return answer == "-" || answer.rfind("FAIL", 0) == 0 ? Bytes{} : from_hex(answer);
}
Bytes public_of(const Bytes& scalar) {
  return iecs("pub " + to_hex(scalar));
}

// Who holds the receiver's and the sender's key: the device (the engine's key, never given) or the
// app (kAppKey, given in the request).
struct Parties {
  const char* name;
  bool device_receives;
  bool device_sends;
};

class IecsParties : public Chain, public ::testing::WithParamInterface<Parties> {
 protected:
  Bytes receiver() const { return GetParam().device_receives ? device_key() : kAppKey; }
  Bytes sender() const { return GetParam().device_sends ? device_key() : kAppKey; }
  // The key fields of keyforge's request: none where the device's key is meant.
  std::optional<Bytes> given(bool device, const Bytes& key) const {
    return device ? std::nullopt : std::optional<Bytes>(key);
  }
};

TEST_P(IecsParties, KeyforgeSealsPythonOpens) {
  const Parties& p = GetParam();
  const Bytes text = {'s', 'e', 'a', 'l', 'e', 'd', ' ', 'o', 'n', ' ', 'q', 'o', 'r'};
  Received r = side_.call(kClientIUuid, kHwiecsPort,
                          iecs_seal_request(given(p.device_receives, public_of(receiver())),
                                            given(p.device_sends, kAppKey), text));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(get32(r.bytes, 4), 0u) << side_.world.logs();
  Bytes cryptogram = tail(r.bytes, kIecsReplyHeader);
  ASSERT_EQ(cryptogram.size(), text.size() + 172);
  EXPECT_EQ(slice(cryptogram, kSenderKeyOffset, kPublicKeySize), public_of(sender()));
  EXPECT_EQ(iecs("open " + to_hex(receiver()) + " " + to_hex(public_of(sender())) + " " + to_hex(cryptogram)),
            text);
}

TEST_P(IecsParties, PythonSealsKeyforgeOpens) {
  const Parties& p = GetParam();
  const Bytes text(200, 0x3c);
  Bytes cryptogram =
      iecs("seal " + to_hex(public_of(receiver())) + " " + to_hex(sender()) + " 0 " + to_hex(text));
  Received r = side_.call(kClientIUuid, kHwiecsPort,
                          iecs_open_request(given(p.device_receives, kAppKey),
                                            given(p.device_sends, public_of(sender())), cryptogram));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(get32(r.bytes, 4), 0u) << side_.world.logs();
  EXPECT_EQ(tail(r.bytes, kIecsReplyHeader), text);
}

const Parties kParties[] = {
    {"DeviceToItself", true, true},
    {"DeviceToApp", false, true},
    {"AppToDevice", true, false},
    {"AppToApp", false, false},
};
INSTANTIATE_TEST_SUITE_P(Chain, IecsParties, ::testing::ValuesIn(kParties),
                         [](const auto& p) { return std::string(p.param.name); });

// A keybox of the built-in sender, made in Python for the engine's device key, opens in keyforge;
// one made for another receiver does not.
TEST_F(Chain, KeyboxForTheDeviceOpens) {
  const std::string text = "sixteen or more bytes of keybox content";
  const Bytes content_key(32, 0x6b), nonce(12, 0x4e), content(text.begin(), text.end());
  for (bool for_device : {true, false}) {
    SCOPED_TRACE(for_device ? "for the device" : "for another receiver");
    Bytes keybox = iecs("keybox " + to_hex(public_of(for_device ? device_key() : kAppKey)) + " " +
                        to_hex(kKeyboxSenderPrivateKey) + " " + to_hex(content_key) + " " + to_hex(nonce) +
                        " " + to_hex(content));
    Received r = side_.call(kKeystoreUuid, kHwkeyboxPort, keybox_request(keybox));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(get32(r.bytes, 4), for_device ? 0u : 2u);
    EXPECT_EQ(tail(r.bytes, 16), for_device ? content : Bytes{});
  }
}

}  // namespace
}  // namespace secure_side
