// The IECS engine as keyforge calls it, with the wkv relay doing the key exchanges: standard vectors
// for its HMAC and HKDF steps, cryptograms exchanged both ways with the Python implementation, the
// tamper and boundary rules of opening, and the requests and faults of the security-core steps.

#include <cstring>
#include <functional>
#include <map>

#include "iecs_fixture.h"
#include "testsupport/vectors.h"

namespace iecs_test {
namespace {

struct Sealed {
  int rc = 0;
  Bytes cryptogram;
};
struct Opened {
  int rc = 0;
  Bytes cleartext;
};

class IecsEngine : public IecsWorld {
 public:
  // Seals as keyforge; empty key arguments stand for the device key.
  Sealed seal(const Bytes& receiver_pub, const Bytes& sender_priv, const Bytes& text, uint64_t counter = 0,
              size_t cap = 2048) {
    Sealed s;
    s.cryptogram.resize(cap);
    size_t len = 0;
    static const uint8_t kNothing = 0;  // the cleartext must be given, also when empty
    const uint8_t* clear = text.empty() ? &kNothing : text.data();
    s.rc = as_app([&] {
      return iecs_encrypt_and_sign(receiver_pub.empty() ? nullptr : receiver_pub.data(),
                                   sender_priv.empty() ? nullptr : sender_priv.data(), counter, clear,
                                   text.size(), s.cryptogram.data(), &len, cap);
    });
    if (s.rc == 0) s.cryptogram.resize(len);
    return s;
  }
  Opened open(const Bytes& receiver_priv, const Bytes& sender_pub, const Bytes& cryptogram,
              uint64_t min_counter = 0, size_t cap = 2048) {
    Opened o;
    o.cleartext.assign(cap, 0xEE);
    size_t len = 0;
    o.rc = as_app([&] {
      return iecs_decrypt_and_verify(receiver_priv.empty() ? nullptr : receiver_priv.data(),
                                     sender_pub.empty() ? nullptr : sender_pub.data(), min_counter,
                                     cryptogram.data(), cryptogram.size(), o.cleartext.data(), &len, cap);
    });
    if (o.rc == 0) o.cleartext.resize(len);
    return o;
  }
};

TEST_F(IecsEngine, HmacMatchesRfc4231) {
  for (auto& v : testsupport::read_vector_file("HMAC/rfc-4231-sha256.txt")) {
    Bytes key = v.take_hex("Key"), msg = v.take_hex("Msg"), md = v.take_hex("MD");
    v.take("Len");
    Bytes out(32);
    EXPECT_EQ(
        as_app([&] { return iecs_hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), out.data()); }),
        0);
    EXPECT_EQ(out, md) << "line " << v.line();
    EXPECT_TRUE(v.unconsumed().empty());
  }
}

// Extraction through the HMAC step, then expansion of the PRK handed over as 64 bytes (zero-padded):
// the first 32 bytes of each RFC 5869 output key.
TEST_F(IecsEngine, HkdfMatchesRfc5869WithPaddedPrk) {
  // A test case spreads over several blocks of the file; its fields are gathered until OKM.
  std::map<std::string, std::string> tc;
  size_t count = 0;
  for (auto& v : testsupport::read_vector_file("KDF/rfc-5869-HKDF-SHA256.txt")) {
    for (const char* field : {"COUNT", "Hash", "IKM", "salt", "info", "L", "PRK", "OKM"}) {
      if (auto value = v.take_optional(field)) tc[field] = *value;
    }
    EXPECT_TRUE(v.unconsumed().empty()) << "line " << v.line();
    if (!tc.count("OKM")) continue;
    ASSERT_EQ(tc.at("Hash"), "SHA-256");
    ASSERT_GE(std::stoul(tc.at("L")), 32u);
    Bytes ikm = from_hex(tc.at("IKM")), salt = from_hex(tc.at("salt")), info = from_hex(tc.at("info")),
          prk = from_hex(tc.at("PRK")), okm = from_hex(tc.at("OKM"));
    // An empty salt is a key of zeros of the digest's length.
    if (salt.empty()) salt.assign(32, 0);
    Bytes extracted(32), padded(64, 0), out(32);
    EXPECT_EQ(as_app([&] {
                return iecs_hmac_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), extracted.data());
              }),
              0);
    EXPECT_EQ(extracted, prk) << "case " << tc.at("COUNT");
    std::memcpy(padded.data(), prk.data(), 32);
    EXPECT_EQ(as_app([&] { return iecs_hkdf_expand(padded.data(), info.data(), info.size(), out.data()); }),
              0);
    EXPECT_EQ(out, slice(okm, 0, 32)) << "case " << tc.at("COUNT");
    tc.clear();
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

// Who holds which key in one exchange; an empty private key is the device key.
struct Parties {
  const char* name;
  bool device_receiver;
  bool device_sender;
};
const Parties kParties[] = {
    {"ExplicitKeys", false, false},
    {"DeviceReceives", true, false},
    {"DeviceSends", false, true},
    {"DeviceToItself", true, true},
};

class IecsInterop : public IecsEngine, public ::testing::WithParamInterface<Parties> {
 public:
  void SetUp() override {
    IecsEngine::SetUp();
    const Parties& p = GetParam();
    receiver_priv_ = p.device_receiver
                         ? device_private_key()
                         : from_hex("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
    sender_priv_ = p.device_sender
                       ? device_private_key()
                       : from_hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    std::vector<std::string> pubs =
        oracle({"pub " + to_hex(receiver_priv_.data(), 32), "pub " + to_hex(sender_priv_.data(), 32)});
    receiver_pub_ = oracle_bytes(pubs[0]);
    sender_pub_ = oracle_bytes(pubs[1]);
  }
  // What keyforge is given: nothing where the device key stands in.
  Bytes arg(const Bytes& key, bool device) const { return device ? Bytes{} : key; }

  Bytes receiver_priv_, receiver_pub_, sender_priv_, sender_pub_;
};

TEST_P(IecsInterop, KeyforgeSealsPythonOpens) {
  const Parties& p = GetParam();
  const std::vector<Bytes> texts = {Bytes{}, Bytes{0x42}, Bytes(1876, 0x5a),
                                    from_hex("00112233445566778899")};
  std::vector<std::string> lines;
  for (size_t i = 0; i < texts.size(); ++i) {
    Sealed s =
        seal(arg(receiver_pub_, p.device_receiver), arg(sender_priv_, p.device_sender), texts[i], 1000 + i);
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(s.cryptogram.size(), texts[i].size() + 172);
    EXPECT_EQ(get64(s.cryptogram, 130), 1000 + i);
    EXPECT_EQ(get32(s.cryptogram, 138), texts[i].size());
    EXPECT_EQ(s.cryptogram[142] | s.cryptogram[143], 0);
    EXPECT_EQ(slice(s.cryptogram, 1, 64), sender_pub_);
    lines.push_back(open_line(receiver_priv_, sender_pub_, s.cryptogram));
  }
  std::vector<std::string> opened = oracle(lines);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(oracle_bytes(opened[i]), texts[i]) << i;
}

TEST_P(IecsInterop, PythonSealsKeyforgeOpens) {
  const Parties& p = GetParam();
  const std::vector<Bytes> texts = {Bytes{}, Bytes(31, 0x01), Bytes(1876, 0xa5)};
  std::vector<std::string> lines;
  for (const Bytes& t : texts) lines.push_back(seal_line(receiver_pub_, sender_priv_, 7, t));
  std::vector<std::string> sealed = oracle(lines);
  for (size_t i = 0; i < texts.size(); ++i) {
    Opened o = open(arg(receiver_priv_, p.device_receiver), arg(sender_pub_, p.device_sender),
                    oracle_bytes(sealed[i]), 7);
    EXPECT_EQ(o.rc, 0) << i;
    EXPECT_EQ(o.cleartext, texts[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Parties, IecsInterop, ::testing::ValuesIn(kParties),
                         [](const auto& p) { return std::string(p.param.name); });

// One byte of a device-to-device cryptogram changed: what opening it answers, and whether any key
// exchange reached the security core first.
struct Tamper {
  const char* name;
  size_t offset;  // from the start; kFromEnd marks an offset from the end
  int rc;
  bool exchanges;
};
constexpr size_t kFromEnd = size_t(1) << 20;
const Tamper kTampers[] = {
    {"SenderPrefix", 0, ERR_INVALID_ARGS, false},
    {"SenderKey", 17, ERR_INVALID_ARGS, false},
    {"EphemeralPrefix", 65, ERR_INVALID_ARGS, false},
    {"EphemeralY", 129, ERR_INVALID_ARGS, false},  // off the curve: never handed to the device key
    {"CounterLow", 130, ERR_AUTH_FAILED, true},
    {"CounterHigh", 137, ERR_AUTH_FAILED, true},
    {"Length", 138, ERR_INVALID_ARGS, false},
    {"Reserved", 142, ERR_AUTH_FAILED, true},
    {"NonceFirst", 144, ERR_AUTH_FAILED, true},
    {"NonceLast", 155, ERR_AUTH_FAILED, true},
    {"Ciphertext", 160, ERR_AUTH_FAILED, true},
    {"TagLast", kFromEnd + 1, ERR_AUTH_FAILED, true},
};

class IecsTamper : public IecsEngine, public ::testing::WithParamInterface<Tamper> {};

TEST_P(IecsTamper, OpenFails) {
  const Tamper& t = GetParam();
  Sealed s = seal({}, {}, Bytes(40, 0x33));
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(open({}, {}, s.cryptogram).rc, 0);  // intact, it opens
  Bytes bad = s.cryptogram;
  bad[t.offset >= kFromEnd ? bad.size() - (t.offset - kFromEnd) : t.offset] ^= 0x01;
  wkv_relay_script().reset();
  Opened o = open({}, {}, bad);
  EXPECT_EQ(o.rc, t.rc);
  EXPECT_EQ(ecdh_requests() > 0, t.exchanges);
  if (t.rc == ERR_AUTH_FAILED) {
    EXPECT_EQ(slice(o.cleartext, 0, 40), Bytes(40, 0)) << "an unauthenticated cleartext was left behind";
    EXPECT_TRUE(logged("iecs", "BoringSSL error in AEAD decryption: 0x"));
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, IecsTamper, ::testing::ValuesIn(kTampers),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(IecsEngine, EphemeralKeyOffTheCurveIsRefusedBeforeAnyExchange) {
  Bytes receiver_priv(32, 0x07);
  Bytes receiver_pub = oracle_public_key(receiver_priv);
  Bytes sender_priv(32, 0x09);
  Bytes sender_pub = oracle_public_key(sender_priv);
  Bytes c = oracle_bytes(oracle({seal_line(receiver_pub, sender_priv, 0, Bytes(8, 1))})[0]);
  // A small-order style point: X of a valid key with Y = 1.
  std::memset(c.data() + 66 + 32, 0, 31);
  c[66 + 63] = 1;
  wkv_relay_script().reset();
  EXPECT_EQ(open(receiver_priv, sender_pub, c).rc, ERR_INVALID_ARGS);
  EXPECT_EQ(ecdh_requests(), 0u);
  EXPECT_TRUE(logged("iecs", "Public key not on curve\n"));
}

// Sizes around the header and the length field.
TEST_F(IecsEngine, LengthBoundaries) {
  Bytes c156(156, 0);
  c156[0] = c156[65] = 0x04;
  EXPECT_EQ(open({}, {}, c156).rc, ERR_INVALID_ARGS);  // length 0 wants 172 bytes
  EXPECT_TRUE(logged("iecs", "Cryptogram length does not match expected value: 156 != 172\n"));
  EXPECT_EQ(open({}, {}, Bytes(155, 0x04)).rc, ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("iecs", "Cryptogram too short to contain complete header\n"));

  Sealed empty = seal({}, {}, {});
  ASSERT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.cryptogram.size(), 172u);
  Opened o = open({}, {}, empty.cryptogram);
  EXPECT_EQ(o.rc, 0);
  EXPECT_TRUE(o.cleartext.empty());

  // A length field that would wrap in 32 bits is a plain mismatch.
  Bytes wrap = empty.cryptogram;
  wrap[138] = 0xF4, wrap[139] = wrap[140] = wrap[141] = 0xFF;  // 0xFFFFFFF4 + 172 wraps to 160 in 32 bits
  wrap.resize(160);
  EXPECT_EQ(open({}, {}, wrap).rc, ERR_INVALID_ARGS);

  Sealed s = seal({}, {}, Bytes(100, 2));
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(open({}, {}, s.cryptogram, 0, 99).rc, ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("iecs", "Cleartext buffer too small to contain message\n"));
  EXPECT_EQ(open({}, {}, s.cryptogram, 0, 100).rc, 0);
}

TEST_F(IecsEngine, SealCapacity) {
  Bytes text(10, 1);
  EXPECT_EQ(seal({}, {}, text, 0, 155).rc, ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("iecs", "Cryptogram too short to contain complete header\n"));
  Bytes buf(181, 0);
  size_t len = 0;
  EXPECT_EQ(as_app([&] {
              return iecs_encrypt_and_sign(nullptr, nullptr, 3, text.data(), 10, buf.data(), &len, 181);
            }),
            ERR_INVALID_ARGS);
  EXPECT_EQ(len, 182u);  // set before the capacity is checked
  EXPECT_TRUE(logged("iecs", "Cryptogram too short to contain message\n"));
  EXPECT_EQ(seal({}, {}, text, 0, 182).rc, 0);
}

TEST_F(IecsEngine, CounterBelowTheMinimumIsRefused) {
  Sealed s = seal({}, {}, Bytes(5, 9), 41);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(open({}, {}, s.cryptogram, 42).rc, ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("iecs", "Invalid counter, could be re-using old value\n"));
  EXPECT_EQ(open({}, {}, s.cryptogram, 41).rc, 0);
}

TEST_F(IecsEngine, SameCleartextTwiceGivesUnrelatedCryptograms) {
  Bytes text(64, 0x77);
  Sealed a = seal({}, {}, text), b = seal({}, {}, text);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(slice(a.cryptogram, 0, 65), slice(b.cryptogram, 0, 65));  // the same sender
  for (size_t off : {66u, 144u, 156u, 156u + 64u}) {
    EXPECT_NE(slice(a.cryptogram, off, 12), slice(b.cryptogram, off, 12)) << off;
  }
}

TEST_F(IecsEngine, DeviceSenderDoesNotVerifyAgainstAnotherSender) {
  Sealed s = seal({}, {}, Bytes(16, 4));
  ASSERT_EQ(s.rc, 0);
  Bytes other = oracle_public_key(Bytes(32, 0x21));
  wkv_relay_script().reset();
  EXPECT_EQ(open({}, other, s.cryptogram).rc, ERR_INVALID_ARGS);
  EXPECT_EQ(ecdh_requests(), 0u);
  EXPECT_TRUE(logged("iecs", "Verification key does not match the public key provided in the cryptogram\n"));
}

TEST_F(IecsEngine, ReceiverKeyOffTheCurveIsRefused) {
  Bytes bad(64, 0);
  bad[63] = 5;
  EXPECT_EQ(seal(bad, {}, Bytes(3, 3)).rc, ERR_INVALID_ARGS);
  EXPECT_TRUE(logged("iecs", "Public key not on curve\n"));
}

// The requests handed to the security core: the sender's key, then the two exchanges, the first
// with the fresh ephemeral scalar whose public key the cryptogram carries.
TEST_F(IecsEngine, SealSendsTheKeysTheCryptogramNames) {
  Bytes receiver_pub = oracle_public_key(Bytes(32, 0x11));
  Bytes sender_priv(32, 0x22);
  Sealed s = seal(receiver_pub, sender_priv, Bytes(20, 6));
  ASSERT_EQ(s.rc, 0);
  std::vector<services::Bytes> reqs = wkv_relay_script().requests();
  ASSERT_EQ(reqs.size(), 3u);
  Bytes pub_req;
  for (uint32_t w : {1u, 32u, 1u}) put32(pub_req, w);
  pub_req.insert(pub_req.end(), sender_priv.begin(), sender_priv.end());
  EXPECT_EQ(reqs[0], pub_req);
  for (size_t i : {1u, 2u}) {
    ASSERT_EQ(reqs[i].size(), 112u);
    Bytes head;
    for (uint32_t w : {2u, 32u, 64u, 1u}) put32(head, w);
    EXPECT_EQ(slice(reqs[i], 0, 16), head);
    EXPECT_EQ(slice(reqs[i], 16, 64), receiver_pub);
  }
  EXPECT_EQ(oracle_public_key(slice(reqs[1], 80, 32)), slice(s.cryptogram, 66, 64));
  EXPECT_EQ(slice(reqs[2], 80, 32), sender_priv);

  // With the device key on both sides only the ephemeral scalar travels: 12-byte public-key
  // queries, 80-byte exchanges with the device key and one 112-byte exchange.
  wkv_relay_script().reset();
  ASSERT_EQ(open({}, {}, seal({}, {}, Bytes(1, 1)).cryptogram).rc, 0);
  size_t handed_over = 0;
  for (const auto& r : wkv_relay_script().requests()) {
    if (get32(r, 0) == WKV_GET_PUBLIC_KEY) {
      EXPECT_EQ(r.size(), 12u);
    } else if (get32(r, 12) == WKV_KEY_SOURCE_DEVICE) {
      EXPECT_EQ(r.size(), 80u);
    } else {
      EXPECT_EQ(r.size(), 112u);
      ++handed_over;
    }
  }
  EXPECT_EQ(handed_over, 1u);
}

// Faults of the security-core steps and the results they give.
struct StepFault {
  const char* name;
  bool exchange;  // the key exchange, else the public-key query
  std::function<void()> script;
  int rc;
  const char* log;
};

class IecsStepFault : public IecsEngine, public ::testing::WithParamInterface<StepFault> {};

TEST_P(IecsStepFault, GivesItsResult) {
  const StepFault& f = GetParam();
  Bytes peer = oracle_public_key(Bytes(32, 0x31));
  f.script();
  Bytes out(64, 0xAA);
  int rc = as_app([&] {
    return f.exchange ? iecs_key_exchange(nullptr, peer.data(), out.data())
                      : iecs_get_public_key(nullptr, out.data());
  });
  EXPECT_EQ(rc, f.rc);
  EXPECT_TRUE(logged("iecs", f.log)) << world_.logs();
  if (f.exchange) {
    EXPECT_EQ(slice(out, 0, 32), Bytes(32, 0)) << "a failed exchange leaves no secret";
  }
}

const StepFault kStepFaults[] = {
    {"PublicKeyRefused", false, [] { wkv_relay_script().fail(1, ERR_NOT_ALLOWED); }, ERR_IO,
     "Could not get public key for user provided key: -17\n"},
    {"PublicKeyShort", false, [] { wkv_relay_script().faults.push(services::ReplyFault::resize(-4)); },
     ERR_GENERIC, "Got wrong size for pubkey - expected 64 got 60\n"},
    {"PublicKeyTooLong", false, [] { wkv_relay_script().faults.push(services::ReplyFault::resize(4)); },
     ERR_IO, "Could not get public key for user provided key: -32\n"},
    {"PublicKeyHangUp", false, [] { wkv_relay_script().faults.push(services::ReplyFault::hang_up()); },
     ERR_IO, "Could not get public key for user provided key: "},
    {"ExchangeRefused", true, [] { wkv_relay_script().fail(2, ERR_INVALID_ARGS); }, ERR_IO,
     "Failed to perform key exchange: -8\n"},
    {"ExchangeShort", true, [] { wkv_relay_script().faults.push(services::ReplyFault::resize(-1)); },
     ERR_GENERIC, "Wrong key exchange size, expected 32 got 31\n"},
};

INSTANTIATE_TEST_SUITE_P(Faults, IecsStepFault, ::testing::ValuesIn(kStepFaults),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(IecsEngine, ExchangeWithoutPeerIsRefusedLocally) {
  uint8_t out[32];
  EXPECT_EQ(as_app([&] { return iecs_key_exchange(nullptr, nullptr, out); }), ERR_IO);
  EXPECT_TRUE(logged("iecs", "Failed to perform key exchange: -8\n"));
  EXPECT_TRUE(wkv_relay_script().requests().empty());
}

// A refusal in the middle of an operation is the operation's result.
TEST_F(IecsEngine, RefusedExchangeFailsSealAndOpen) {
  Sealed s = seal({}, {}, Bytes(9, 9));
  ASSERT_EQ(s.rc, 0);
  wkv_relay_script().fail(2, ERR_IO);
  EXPECT_EQ(seal({}, {}, Bytes(9, 9)).rc, ERR_IO);
  EXPECT_EQ(open({}, {}, s.cryptogram).rc, ERR_IO);
}

}  // namespace
}  // namespace iecs_test
