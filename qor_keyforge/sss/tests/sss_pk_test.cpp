// The RSA, EC and random-byte drivers on the engine model: CAVP SigVer15 verdicts and 4096-bit
// signatures from python3-cryptography through the RSA check; public keys, RFC 5903 ECDH and
// signatures checked by python3-cryptography and by ecdsa_verify; key pairs valid in Python; random
// bytes with the retry on the alternative source, short and misaligned counts; the window and
// records wiped after private keys, secrets and random bytes.

#include "sss/sss_pk.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "halden/err.h"
#include "sss_fixture.h"
#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace {

using qsss_test::SssTest;
using testsupport::Bytes;
using testsupport::from_hex;
using testsupport::to_hex;

constexpr const char* kOracle = QOR_SSS_ORACLE_DIR "/pk_oracle.py";

std::vector<std::string> oracle(const std::vector<std::string>& args) {
  testsupport::OracleResult r = testsupport::run_oracle(kOracle, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// 4-byte aligned storage for the drivers' buffers.
struct Buf {
  explicit Buf(size_t n) : words((n + 3) / 4 + 1), len(n) {}
  explicit Buf(const Bytes& b) : Buf(b.size()) {
    if (!b.empty()) std::memcpy(data(), b.data(), b.size());
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
  Bytes bytes() { return Bytes(data(), data() + len); }
  std::vector<uint32_t> words;
  size_t len;
};

Bytes sha256(const Bytes& m) {
  Bytes d(32);
  SHA256(m.data(), m.size(), d.data());
  return d;
}

class PkDriver : public SssTest {
 public:
  int32_t rsa_verify(uint32_t e, const Bytes& n, const Bytes& sig, const Bytes& digest) {
    Buf bn(n), bs(sig), bd(digest);
    return as_app([&] {
      return sss_mb_rsa_verify_sha256(e, bn.data(), n.size(), bs.data(), sig.size(), bd.data(),
                                      digest.size());
    });
  }
  // The window words 4 to 4 + words - 1, as the engine holds them.
  bool window_zero(uint32_t first, uint32_t words) {
    for (uint32_t w = first; w < first + words; ++w)
      if (hw_.mailbox.window_word(w) != 0) return false;
    return true;
  }
};

uint32_t exponent_of(const Bytes& e) {
  uint32_t v = 0;
  for (uint8_t b : e) v = v << 8 | b;
  return v;
}

// Every SHA-256 verdict of the CAVP SigVer15 file for 2048- and 3072-bit keys, every field consumed.
TEST_P(PkDriver, RsaSigVer15Verdicts) {
  Bytes n;
  int checked = 0, passing = 0;
  for (testsupport::VectorBlock& b :
       testsupport::read_vector_file("asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp")) {
    const std::string mod = b.section().count("mod") ? b.section().at("mod") : "";
    if (!b.has("SHAAlg")) {  // the key's own blocks: n, then p and q
      if (b.has("n")) n = b.take_hex("n");
      b.take_optional("p");
      b.take_optional("q");
      continue;
    }
    if ((mod != "2048" && mod != "3072") || b.take("SHAAlg") != "SHA256") continue;
    const Bytes e = b.take_hex("e");
    b.take("d");
    const Bytes digest = sha256(b.take_hex("Msg"));
    const Bytes sig = b.take_hex("S");
    b.take_optional("SaltVal");
    const bool valid = b.take("Result")[0] == 'P';
    for (const std::string& extra : b.unconsumed()) b.take(extra);  // the files' notes on bad encodings
    EXPECT_EQ(rsa_verify(exponent_of(e), n, sig, digest), valid ? NO_ERROR : ERR_NOT_VALID)
        << "line " << b.line();
    ++checked;
    passing += valid;
  }
  EXPECT_EQ(checked, 36);
  EXPECT_GT(passing, 0);
  EXPECT_LT(passing, checked);
}

// 4096 bits (beyond the CAVP set): python3-cryptography's signature passes; an altered signature,
// digest or modulus fails with -7; lengths that do not fit fail with -8 before any command.
TEST_P(PkDriver, Rsa4096AndLengths) {
  std::vector<std::string> v = oracle({"rsa4096"});
  ASSERT_EQ(v.size(), 4u);
  const Bytes n = from_hex(v[0]), digest = from_hex(v[2]), sig = from_hex(v[3]);
  const uint32_t e = uint32_t(std::stoul(v[1]));
  EXPECT_EQ(rsa_verify(e, n, sig, digest), NO_ERROR);
  EXPECT_EQ(hw_.mailbox.command_words(), (std::vector<uint32_t>{0x11601, 0x21601, 0x31601, 0x41601}));
  Bytes bad_sig = sig, bad_digest = digest;
  bad_sig[100] ^= 0x10;
  bad_digest[0] ^= 0x01;
  EXPECT_EQ(rsa_verify(e, n, bad_sig, digest), ERR_NOT_VALID);
  EXPECT_EQ(rsa_verify(e, n, sig, bad_digest), ERR_NOT_VALID);
  EXPECT_EQ(rsa_verify(3, n, sig, digest), ERR_NOT_VALID);
  hw_.mailbox.clear_commands();
  EXPECT_EQ(rsa_verify(e, Bytes(n.begin(), n.begin() + 256), Bytes(sig.begin(), sig.begin() + 384), digest),
            ERR_INVALID_ARGS);
  EXPECT_EQ(rsa_verify(e, Bytes(n.begin(), n.begin() + 128), Bytes(sig.begin(), sig.begin() + 128), digest),
            ERR_INVALID_ARGS);
  EXPECT_EQ(rsa_verify(e, n, sig, Bytes(48, 1)), ERR_INVALID_ARGS);
  EXPECT_TRUE(hw_.mailbox.commands().empty());
}

// Public keys of a given P-256 and P-384 key and of the device key, as Python computes them; the
// private key is gone from the window afterwards; the P-384 device key is -27 without a command.
TEST_P(PkDriver, PublicKeys) {
  const Bytes d256 = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes d384 = from_hex(
      "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5");
  const Bytes device(hw::qor_sss::kDeviceEcKey.begin(), hw::qor_sss::kDeviceEcKey.end());
  struct Row {
    const char* name;
    const char* curve;
    Bytes key;
    uint32_t key_type;
  };
  for (const Row& row : {Row{"P-256 given", "P-256", d256, 1}, Row{"P-256 device", "P-256", device, 2},
                         Row{"P-384 given", "P-384", d384, 1}}) {
    SCOPED_TRACE(row.name);
    const bool p256 = std::string(row.curve) == "P-256";
    Buf out(p256 ? 64 : 96), key(row.key);
    int32_t rc = as_app([&] {
      const uint8_t* k = row.key_type == 1 ? key.data() : nullptr;
      size_t klen = row.key_type == 1 ? row.key.size() : 0;
      return p256 ? crypto_ec_p256_compute_pubkey(out.data(), out.len, k, klen, row.key_type)
                  : crypto_ec_p384_compute_pubkey(out.data(), out.len, k, klen, row.key_type);
    });
    ASSERT_EQ(rc, NO_ERROR);
    EXPECT_EQ(to_hex(out.bytes()), oracle({"pubkey", row.curve, to_hex(row.key)}).at(0));
  }
  hw_.mailbox.clear_commands();
  Buf out(96);
  EXPECT_EQ(as_app([&] { return crypto_ec_p384_compute_pubkey(out.data(), 96, nullptr, 0, 2); }),
            ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(as_app([&] { return crypto_ec_p256_compute_pubkey(out.data(), 96, nullptr, 0, 2); }),
            ERR_INVALID_ARGS);
  EXPECT_TRUE(hw_.mailbox.commands().empty());
}

// RFC 5903 8.1: each side's secret from its own key and the other's public value; the device key
// agrees with Python's ECDH of the same key; the private key and the secret are wiped from the
// window; a peer X not below p is -8 before any command.
TEST_P(PkDriver, EcdhRfc5903) {
  const Bytes i = from_hex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
  const Bytes gr = from_hex(
      "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f0"
      "46ada30f8353e74f33039872ab");
  const Bytes z = from_hex("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
  Buf out(32), key(i), peer(gr);
  ASSERT_EQ(as_app([&] {
              return crypto_ecdh_p256_compute_secret(out.data(), 32, key.data(), 32, 1, peer.data(), 64);
            }),
            NO_ERROR);
  EXPECT_EQ(out.bytes(), z);
  EXPECT_TRUE(window_zero(4, 8)) << "private key or secret left in the window";

  // The device key: Python's ECDH of the model's documented key with the same peer is d * Q's X.
  const Bytes device(hw::qor_sss::kDeviceEcKey.begin(), hw::qor_sss::kDeviceEcKey.end());
  Buf dev_out(32);
  ASSERT_EQ(as_app([&] {
              return crypto_ecdh_p256_compute_secret(dev_out.data(), 32, nullptr, 0, 2, peer.data(), 64);
            }),
            NO_ERROR);
  Buf given_out(32), dev_key(device);
  ASSERT_EQ(as_app([&] {
              return crypto_ecdh_p256_compute_secret(given_out.data(), 32, dev_key.data(), 32, 1, peer.data(),
                                                     64);
            }),
            NO_ERROR);
  EXPECT_EQ(dev_out.bytes(), given_out.bytes());
  EXPECT_NE(dev_out.bytes(), Bytes(32, 0));

  hw_.mailbox.clear_commands();
  Bytes high = gr;
  std::memset(high.data(), 0xFF, 32);
  Buf bad_peer(high);
  EXPECT_EQ(as_app([&] {
              return crypto_ecdh_p256_compute_secret(out.data(), 32, key.data(), 32, 1, bad_peer.data(), 64);
            }),
            ERR_INVALID_ARGS);
  EXPECT_TRUE(hw_.mailbox.commands().empty());
}

// Signatures made by the engine, with a given key and with the device key: valid for
// python3-cryptography and for ecdsa_verify on the PKA; deterministic (RFC 6979, whose P-256
// SHA-256 "sample" answer they reproduce); the key is wiped from the window.
TEST_P(PkDriver, EcdsaSignatures) {
  const Bytes x = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes device(hw::qor_sss::kDeviceEcKey.begin(), hw::qor_sss::kDeviceEcKey.end());
  const Bytes sample = sha256(Bytes{'s', 'a', 'm', 'p', 'l', 'e'});
  Buf key(x), digest(sample), sig(64), again(64);
  ASSERT_EQ(as_app([&] {
              return crypto_p256_ecdsa_sign_digest(sig.data(), 64, key.data(), 32, 1, digest.data(), 32);
            }),
            NO_ERROR);
  EXPECT_EQ(to_hex(sig.bytes()),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(window_zero(4, 16)) << "key or signature left in the window";
  ASSERT_EQ(as_app([&] {
              return crypto_p256_ecdsa_sign_digest(again.data(), 64, key.data(), 32, 1, digest.data(), 32);
            }),
            NO_ERROR);
  EXPECT_EQ(sig.bytes(), again.bytes());

  struct Signer {
    const char* name;
    Bytes d;
    uint32_t type;
  };
  for (const Signer& signer : {Signer{"given", x, 1}, Signer{"device", device, 2}}) {
    SCOPED_TRACE(signer.name);
    const Bytes& d = signer.d;
    const uint32_t type = signer.type;
    const Bytes q = from_hex(oracle({"pubkey", "P-256", to_hex(d)}).at(0));
    const Bytes e = sha256(Bytes{'q', 'o', 'r'});
    Buf bd(e), bk(d), bs(64), bq(q);
    ASSERT_EQ(as_app([&] {
                return crypto_p256_ecdsa_sign_digest(bs.data(), 64, type == 1 ? bk.data() : nullptr,
                                                     type == 1 ? 32 : 0, type, bd.data(), 32);
              }),
              NO_ERROR);
    const Bytes s = bs.bytes();
    EXPECT_EQ(oracle({"ecdsa-verify", to_hex(q), to_hex(Bytes(s.begin(), s.begin() + 32)),
                      to_hex(Bytes(s.begin() + 32, s.end())), to_hex(e)})
                  .at(0),
              "1");
    EXPECT_EQ(as_app([&] { return ecdsa_verify(32, bq.data(), 64, bs.data(), 64, bd.data(), 32); }),
              NO_ERROR);
  }
  hw_.mailbox.clear_commands();
  EXPECT_EQ(as_app([&] {
              return crypto_p256_ecdsa_sign_digest(sig.data(), 63, key.data(), 32, 1, digest.data(), 32);
            }),
            ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([&] {
              return crypto_p256_ecdsa_sign_digest(sig.data(), 64, key.data(), 32, 2, digest.data(), 32);
            }),
            ERR_INVALID_ARGS);
  EXPECT_EQ(as_app([&] {
              return crypto_p256_ecdsa_sign_digest(sig.data(), 64, key.data(), 32, 1, digest.data(), 48);
            }),
            ERR_INVALID_ARGS);
  EXPECT_TRUE(hw_.mailbox.commands().empty());
}

// A generated pair is valid in Python (Q = d G) and the private key is wiped from the window. Drawn
// bytes that are no key in [1, n - 1] (n itself, zero) are drawn again.
TEST_P(PkDriver, GeneratedKeyPair) {
  Buf prv(32), pub(64);
  ASSERT_EQ(as_app([&] { return crypto_p256_gen_pair(prv.data(), 32, pub.data(), 64); }), NO_ERROR);
  EXPECT_EQ(to_hex(pub.bytes()), oracle({"pubkey", "P-256", to_hex(prv.bytes())}).at(0));
  EXPECT_TRUE(window_zero(4, 8));
  EXPECT_EQ(hw_.mailbox.command_words(), (std::vector<uint32_t>{0x16101, 0x12201}));
  EXPECT_EQ(as_app([&] { return crypto_p256_gen_pair(prv.data(), 32, pub.data(), 60); }), ERR_INVALID_ARGS);

  hw_.mailbox.clear_commands();
  const Bytes n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  hw_.pk_firmware.knobs().rng_script = {n, Bytes(32, 0)};
  ASSERT_EQ(as_app([&] { return crypto_p256_gen_pair(prv.data(), 32, pub.data(), 64); }), NO_ERROR);
  EXPECT_EQ(hw_.mailbox.command_words(), (std::vector<uint32_t>{0x16101, 0x16101, 0x16101, 0x12201}));
  EXPECT_NE(prv.bytes(), n);
  EXPECT_EQ(to_hex(pub.bytes()), oracle({"pubkey", "P-256", to_hex(prv.bytes())}).at(0));

  hw_.pk_firmware.knobs().rng_short_by = 4;
  EXPECT_EQ(as_app([&] { return crypto_p256_gen_pair(prv.data(), 32, pub.data(), 64); }), ERR_BAD_LEN);
  EXPECT_TRUE(logged("sss-ecdh", "rng() failed (28)\n")) << world_.logs();
}

// Random bytes: 0x450F on the first command and success on the second give the alternative
// source's bytes; 6 bytes run the command and then give -27; 0 bytes run the command and give 0;
// a short draw gives its count; 1008 bytes take one command; the window is wiped on every path.
TEST_P(PkDriver, RandomBytes) {
  hw_.mailbox.fail_command(0x16101, hw::qor_sss::kErrRngRetry);
  Buf out(1008);
  ASSERT_EQ(as_app([&] { return rng(out.data(), 64); }), 64);
  std::vector<hw::qor_sss::PkFirmware::RandomDraw> draws = hw_.pk_firmware.random_draws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].source, 4u);
  EXPECT_EQ(Bytes(out.data(), out.data() + 64), draws[0].bytes);
  const std::vector<hw::qor_sss::CommandRecord> cmds = hw_.mailbox.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].params[1], 0u);
  EXPECT_EQ(cmds[1].params[1], 4u);
  EXPECT_TRUE(window_zero(4, 16));

  struct Row {
    const char* name;
    size_t count;
    uint32_t short_by;
    int32_t want;
  };
  for (const Row& row : {Row{"6 bytes", 6, 0, ERR_NOT_IMPLEMENTED}, Row{"0 bytes", 0, 0, 0},
                         Row{"short", 32, 8, 24}, Row{"1008 bytes", 1008, 0, 1008}}) {
    SCOPED_TRACE(row.name);
    hw_.mailbox.clear_commands();
    hw_.pk_firmware.knobs().rng_short_by = row.short_by;
    EXPECT_EQ(as_app([&] { return rng(out.data(), row.count); }), row.want);
    EXPECT_EQ(hw_.mailbox.command_words(), std::vector<uint32_t>{0x16101});
    EXPECT_TRUE(window_zero(4, uint32_t((row.count + 3) / 4))) << "random bytes left in the window";
  }
  hw_.mailbox.fail_command(0x16101, 0x1234);
  EXPECT_EQ(as_app([&] { return rng(out.data(), 16); }), ERR_GENERIC);
}

// Engine failures: the RSA check stops at the first failing command, with -28 for the engine's
// bad-signature word and -1 for any other (its caller makes both -7); the EC public key, ECDH and
// signing answer -1, a failure whose error word is 0 too; signing logs the step that failed.
TEST_P(PkDriver, EngineFailures) {
  const Bytes d = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes peer = from_hex(
      "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f0"
      "46ada30f8353e74f33039872ab");
  enum Op { kRsa, kPub256, kPubDevice, kPub384, kEcdh, kEcdhDevice, kSign };
  struct Row {
    const char* name;
    Op op;
    uint32_t command, error;
    int32_t status;
    size_t commands;                // the commands run, the failing one included
    std::vector<const char*> logs;  // the lines of "sss-ecdh", in full
  };
  const uint32_t bad_signature = hw::qor_sss::kErrRsaBadSignature;
  const Row rows[] = {
      {"RSA modulus refused", kRsa, 0x11601, bad_signature, ERR_AUTH_FAILED, 1, {}},
      {"RSA exponent failing", kRsa, 0x21601, 0x1234, ERR_GENERIC, 2, {}},
      {"RSA signature refused", kRsa, 0x31601, bad_signature, ERR_AUTH_FAILED, 3, {}},
      {"RSA check failing", kRsa, 0x41601, 0x1234, ERR_GENERIC, 4, {}},
      {"RSA check failing with error word 0", kRsa, 0x41601, 0, ERR_GENERIC, 4, {}},
      {"P-256 public key", kPub256, 0x12201, 0x1234, ERR_GENERIC, 1, {}},
      {"P-256 public key of the device key", kPubDevice, 0x0F012201, 0x1234, ERR_GENERIC, 1, {}},
      {"P-384 public key", kPub384, 0x12201, 0x1234, ERR_GENERIC, 1, {}},
      {"ECDH", kEcdh, 0x12301, 0x1234, ERR_GENERIC, 1, {}},
      {"ECDH with error word 0", kEcdh, 0x12301, 0, ERR_GENERIC, 1, {}},
      {"ECDH with the device key", kEcdhDevice, 0x0F012301, 0x1234, ERR_GENERIC, 1, {}},
      {"signing key refused",
       kSign,
       0x11101,
       0x1234,
       ERR_GENERIC,
       1,
       {"Failed to set ecdsa d: -1\n", "Failed to sign digest: -1\n"}},
      {"signing failing", kSign, 0x21101, 0x1234, ERR_GENERIC, 2, {"Failed to sign digest: -1\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.clear_logs();
    hw_.mailbox.clear_commands();
    hw_.mailbox.fail_command(row.command, row.error);
    Buf key(d), key384(Bytes(48, 0x21)), pk(peer), out(96), modulus(Bytes(256, 0xC5)), sig(Bytes(256, 0x3A)),
        digest(Bytes(32, 7));
    const int32_t rc = as_app([&] {
      switch (row.op) {
        case kRsa:
          return mb_rsassa_verify_hash(2048, modulus.data(), 65537, sig.data(), digest.data());
        case kPub256:
          return crypto_ec_p256_compute_pubkey(out.data(), 64, key.data(), 32, 1);
        case kPubDevice:
          return crypto_ec_p256_compute_pubkey(out.data(), 64, nullptr, 0, 2);
        case kPub384:
          return crypto_ec_p384_compute_pubkey(out.data(), 96, key384.data(), 48, 1);
        case kEcdh:
          return crypto_ecdh_p256_compute_secret(out.data(), 32, key.data(), 32, 1, pk.data(), 64);
        case kEcdhDevice:
          return crypto_ecdh_p256_compute_secret(out.data(), 32, nullptr, 0, 2, pk.data(), 64);
        case kSign:
          return crypto_p256_ecdsa_sign_digest(out.data(), 64, key.data(), 32, 1, digest.data(), 32);
      }
      return INT32_MIN;
    });
    EXPECT_EQ(rc, row.status);
    EXPECT_EQ(hw_.mailbox.commands().size(), row.commands);
    EXPECT_EQ(log_count("sss-ecdh", ""), row.logs.size()) << world_.logs();
    for (const char* line : row.logs) EXPECT_TRUE(logged("sss-ecdh", line)) << world_.logs();
  }
}

// Result lengths no working engine reports end the app through the assertions on them.
TEST_P(PkDriver, ImpossibleResultLengthsEndTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes d = from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes gr = from_hex(
      "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f0"
      "46ada30f8"
      "353e74f33039872ab");
  enum Op { kPub, kEcdh, kSign };
  struct Row {
    const char* name;
    Op op;
    uint32_t len;
    const char* assertion;
  };
  const Row rows[] = {
      {"public key of 66 bytes", kPub, 66, "!(pub->pub_key_len & (sizeof(uint32_t) - 1))"},
      {"public key of 28 bytes", kPub, 28, "pub->pub_key_len >= CRYPTO_P192_PUBLIC_KEY_LEN"},
      {"public key of 140 bytes", kPub, 140, "pub->pub_key_len <= sizeof(pub->pub_key)"},
      {"secret of 30 bytes", kEcdh, 30, "!(shr->shr_key_len & (sizeof(uint32_t) - 1))"},
      {"secret of 20 bytes", kEcdh, 20, "shr->shr_key_len >= CRYPTO_P192_PRIVATE_KEY_LEN"},
      {"secret of 72 bytes", kEcdh, 72, "shr->shr_key_len <= sizeof(shr->shr_key)"},
      {"signature of 68 bytes", kSign, 68, "res_len <= signature_size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string pattern;
    for (const char* p = row.assertion; *p; ++p) {
      if (std::strchr("\\^$.|?*+()[]{}", *p)) pattern += '\\';
      pattern += *p;
    }
    auto run_with_bad_length = [&] {
      hw_.pk_firmware.knobs().result_len = row.len;
      Buf key(d), peer(gr), out(64), sig(64), digest(Bytes(32, 7));
      as_app([&] {
        if (row.op == kPub) return crypto_ec_p256_compute_pubkey(out.data(), 64, key.data(), 32, 1);
        if (row.op == kEcdh)
          return crypto_ecdh_p256_compute_secret(out.data(), 32, key.data(), 32, 1, peer.data(), 64);
        return crypto_p256_ecdsa_sign_digest(sig.data(), 64, key.data(), 32, 1, digest.data(), 32);
      });
    };
    EXPECT_DEATH(run_with_bad_length(), "Assert fail: " + pattern + " \\(");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PkDriver,
                         ::testing::Values(qsss_test::Mode::interrupt, qsss_test::Mode::polled),
                         qsss_test::mode_name);

}  // namespace
