// The RSA driver on the public-key engine model: OAEP ciphertexts that the oracle decrypts,
// PKCS#1 v1.5 verification against the NIST and PKCS #1 vectors and the oracle's signatures,
// modular powers and R^2 mod N against Python, MGF1, and the length rules of both operations.

#include "crypto/sss/sss_rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "rsa_oracle.h"
#include "sss_fixture.h"

namespace hwrsa_test {
namespace {

using testsupport::from_hex;

struct KeySpec {
  unsigned bits;
  uint32_t e;
};
const KeySpec kKeySpecs[] = {{1024, 3}, {1024, 65537}, {2048, 3}, {2048, 65537}, {3072, 3}, {3072, 65537}};
void PrintTo(const KeySpec& rsa_key, std::ostream* os) {
  *os << rsa_key.bits << " bits, e = " << rsa_key.e;
}

std::string key_name(const ::testing::TestParamInfo<KeySpec>& p) {
  return "Rsa" + std::to_string(p.param.bits) + "E" + std::to_string(p.param.e);
}

Bytes pattern(size_t len, uint8_t seed) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = uint8_t(seed + 7 * i);
  return b;
}

class SssRsa : public kftest::SssTest {
 public:
  int32_t encrypt(uint32_t e, const Bytes& n, const Bytes& msg, Bytes* ct) {
    return as_app([&] {
      return crypto_rsaes_oaep_enc_sha256(e, n.data(), n.size(), msg.data(), msg.size(), ct->data(),
                                          ct->size());
    });
  }
  int32_t verify(uint32_t e, const Bytes& n, const Bytes& sig, const Bytes& hash) {
    return as_app([&] {
      return crypto_rsassa_pkcs1_v1_5_verify_sha256(e, n.data(), n.size(), sig.data(), sig.size(),
                                                    hash.data(), hash.size());
    });
  }
  int32_t modexp(uint32_t e, const Bytes& n, const Bytes& base, Bytes* out) {
    return as_app([&] {
      return pke_modexp(e, n.data(), n.size(), base.data(), base.size(), out->data(), out->size());
    });
  }
};

class SssRsaKeys : public SssRsa, public ::testing::WithParamInterface<KeySpec> {};

TEST_P(SssRsaKeys, OaepCiphertextsDecryptWithTheOracle) {
  const RsaKey& key = test_key(GetParam().bits, GetParam().e);
  ASSERT_FALSE(key.n.empty());
  const size_t k = key.n.size();
  const std::vector<Bytes> messages = {
      {}, pattern(1, 0x41), pattern(32, 3), pattern(k - 66, 9), pattern(k - 66, 9)};
  std::vector<Bytes> cts;
  for (const Bytes& m : messages) {
    Bytes ct(k);
    ASSERT_EQ(encrypt(key.e, key.n, m, &ct), 0) << m.size();
    cts.push_back(ct);
  }
  // A fresh seed each time: the same message encrypts differently.
  EXPECT_NE(cts[3], cts[4]);
  std::vector<std::optional<Bytes>> plain = oaep_decrypt(key, cts);
  ASSERT_EQ(plain.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_TRUE(plain[i].has_value()) << "message " << i << " not decryptable";
    EXPECT_EQ(*plain[i], messages[i]) << i;
  }
}

TEST_P(SssRsaKeys, VerifiesOracleSignaturesAndRefusesAlteredOnes) {
  const RsaKey& key = test_key(GetParam().bits, GetParam().e);
  ASSERT_FALSE(key.n.empty());
  const size_t k = key.n.size();
  std::vector<Signed> signs = oracle_sign(key, {{}, pattern(3, 1), pattern(1000, 5)});
  ASSERT_EQ(signs.size(), 3u);
  for (const Signed& s : signs) EXPECT_EQ(verify(key.e, key.n, s.sig, s.digest), 0);

  const Signed& s = signs[1];
  Bytes digest = s.digest;
  digest.back() ^= 1;
  EXPECT_EQ(verify(key.e, key.n, s.sig, digest), ERR_NOT_VALID);
  Bytes flipped = s.sig;
  flipped[k / 2] ^= 0x10;
  EXPECT_EQ(verify(key.e, key.n, flipped, s.digest), ERR_NOT_VALID);
  EXPECT_EQ(verify(key.e ^ 2, key.n, s.sig, s.digest), ERR_NOT_VALID);

  // Representatives at or above the modulus are refused.
  EXPECT_EQ(verify(key.e, key.n, key.n, s.digest), ERR_NOT_VALID);
  EXPECT_EQ(verify(key.e, key.n, Bytes(k, 0xFF), s.digest), ERR_NOT_VALID);
  EXPECT_EQ(verify(key.e, key.n, Bytes(k, 0), s.digest), ERR_NOT_VALID);

  // Lengths: a SHA-1-sized or 31-byte digest, a signature one byte short.
  EXPECT_EQ(verify(key.e, key.n, s.sig, Bytes(s.digest.begin(), s.digest.begin() + 20)), ERR_INVALID_ARGS);
  EXPECT_EQ(verify(key.e, key.n, s.sig, Bytes(s.digest.begin(), s.digest.begin() + 31)), ERR_INVALID_ARGS);
  EXPECT_EQ(verify(key.e, key.n, Bytes(s.sig.begin() + 1, s.sig.end()), s.digest), ERR_INVALID_ARGS);
  EXPECT_EQ(verify(0, key.n, s.sig, s.digest), ERR_INVALID_ARGS);
}

// s + N, when it still fits in k bytes, exponentiates to the same encoded message as s; it is
// refused all the same, as a representative must lie below the modulus. The signature is the
// first valid SHA-256 one of the 1024-bit NIST SigVer15 modulus that leaves room for s + N (a
// generated key may leave room for none).
TEST_F(SssRsa, SignaturePlusModulusIsRefused) {
  Bytes n;
  for (testsupport::VectorBlock& b :
       testsupport::read_vector_file("asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp")) {
    if (b.has("n")) n = b.take_hex("n");
    if (!b.has("S") || b.section().at("mod") != "1024" || b.take("SHAAlg") != "SHA256" ||
        b.take("Result") != "P")
      continue;
    const Bytes sig = b.take_hex("S");
    const size_t k = n.size();
    Bytes s_plus_n(k);
    unsigned carry = 0;
    for (size_t i = k; i-- > 0;) {
      unsigned sum = unsigned(sig[i]) + n[i] + carry;
      s_plus_n[i] = uint8_t(sum);
      carry = sum >> 8;
    }
    if (carry) continue;  // does not fit: try the next signature
    uint32_t e = 0;
    for (uint8_t byte : b.take_hex("e")) e = e << 8 | byte;
    const Bytes msg = b.take_hex("Msg");
    Bytes digest(32);
    unsigned int digest_len = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), digest.data(), &digest_len, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(verify(e, n, sig, digest), 0) << "line " << b.line();
    Bytes m1(k), m2(k);
    ASSERT_EQ(modexp(e, n, sig, &m1), 0);
    ASSERT_EQ(modexp(e, n, s_plus_n, &m2), 0);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(verify(e, n, s_plus_n, digest), ERR_NOT_VALID);
    return;
  }
  FAIL() << "no valid 1024-bit SHA-256 signature leaves room for s + N";
}

INSTANTIATE_TEST_SUITE_P(Keys, SssRsaKeys, ::testing::ValuesIn(kKeySpecs), key_name);

// NIST CAVP SigVer15 (FIPS 186-3), the SHA-256 cases: "P" verifies, every "F" is invalid; the
// 1536- and 4096-bit moduli lie outside what the driver takes. Other digests are skipped.
TEST_F(SssRsa, AgreesWithSigVer15Sha256) {
  size_t checked = 0;
  Bytes n;
  for (testsupport::VectorBlock& b :
       testsupport::read_vector_file("asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp")) {
    if (b.has("n")) {
      n = b.take_hex("n");
      continue;
    }
    if (b.has("p") || b.has("q")) continue;  // the private primes
    if (b.take("SHAAlg") != "SHA256") continue;
    Bytes e_bytes = b.take_hex("e");
    b.take("d");        // private exponent: not needed to verify
    b.take("SaltVal");  // PSS only
    uint64_t e = 0;
    for (uint8_t byte : e_bytes) e = e << 8 | byte;
    ASSERT_LE(e, UINT32_MAX) << "line " << b.line();
    Bytes msg = b.take_hex("Msg");
    Bytes sig = b.take_hex("S");
    Bytes digest(32);
    unsigned int digest_len = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), digest.data(), &digest_len, EVP_sha256(), nullptr), 1);
    const std::string result = b.take("Result");
    const int mod_bits = std::stoi(b.section().at("mod"));
    int expected = result == "P" ? 0 : ERR_NOT_VALID;
    if (mod_bits != 1024 && mod_bits != 2048 && mod_bits != 3072) expected = ERR_INVALID_ARGS;
    EXPECT_EQ(verify(uint32_t(e), n, sig, digest), expected) << "line " << b.line() << " " << result;
    // The malformed encodings come with the encoded message they carry: the engine recovers it.
    std::optional<std::string> em = b.take_optional("EM with hash moved");
    if (!em) em = b.take_optional("EM with trailer wrong");
    if (em && expected == ERR_NOT_VALID) {
      Bytes m(n.size());
      ASSERT_EQ(modexp(uint32_t(e), n, sig, &m), 0);
      EXPECT_EQ(m, from_hex(*em)) << "line " << b.line();
    }
    EXPECT_TRUE(b.unconsumed().empty()) << "line " << b.line();
    ++checked;
  }
  EXPECT_EQ(checked, 90u);
  EXPECT_TRUE(logged("pke", "Modulus size (192) not supported\n")) << world_.logs();
}

// The PKCS #1 v1.5 signature vectors (SHA-1): the engine recovers exactly the encoded message the
// signer encoded; a SHA-256 verification refuses them all; moduli of other lengths are refused.
TEST_F(SssRsa, Pkcs1v15SignVectorsThroughTheEngine) {
  std::vector<Pkcs1v15Vector> vectors = pkcs1v15_sign_vectors();
  ASSERT_EQ(vectors.size(), 300u);
  size_t recovered = 0;
  for (const Pkcs1v15Vector& v : vectors) {
    const Bytes digest_tail(v.em.end() - 32, v.em.end());
    const size_t k = v.n.size();
    if (k != 128 && k != 256) {
      EXPECT_EQ(verify(v.e, v.n, v.sig, digest_tail), ERR_INVALID_ARGS) << k;
      continue;
    }
    Bytes m(k);
    ASSERT_EQ(modexp(v.e, v.n, v.sig, &m), 0);
    EXPECT_EQ(m, v.em);
    EXPECT_EQ(verify(v.e, v.n, v.sig, digest_tail), ERR_NOT_VALID);
    ++recovered;
  }
  EXPECT_EQ(recovered, 140u);
  EXPECT_TRUE(logged("pke", "Modulus size (129) not supported\n"));
}

// Modular powers for every engine size, including 4096 bits, which only the exponentiation takes;
// the R^2 mod N the driver loads is the one of the size's R.
TEST_F(SssRsa, ModexpMatchesPythonAndLoadsRSquared) {
  struct Size {
    size_t k;
    unsigned r2_exponent;
  };
  std::mt19937 rng(7);
  for (const Size sz : {Size{128, 2560}, Size{256, 5120}, Size{384, 7168}, Size{512, 9216}}) {
    Bytes n(sz.k), base(sz.k);
    for (size_t i = 0; i < sz.k; ++i) n[i] = uint8_t(rng()), base[i] = uint8_t(rng());
    n[0] |= 0x80;
    n.back() |= 1;
    base[0] = uint8_t(n[0] - 1);
    for (uint32_t e : {1u, 3u, 65537u, 0xFFFFFFFFu}) {
      hw_.pke.clear_commands();
      Bytes out(sz.k);
      ASSERT_EQ(modexp(e, n, base, &out), 0);
      EXPECT_EQ(out, oracle_pow(base, e, n)) << sz.k << " e=" << e;
      EXPECT_EQ(hw_.pke.commands(),
                (std::vector<std::pair<uint32_t, uint32_t>>{
                    {0x3011, 0x02030004}, {0x3411, 0x04010005}, {0x3111, 0x05000006}, {0x3211, 0x06000007}}));
    }
    Bytes two(sz.k);
    two.back() = 2;
    EXPECT_EQ(hw_.pke.slot_bytes(3, sz.k), oracle_pow(two, sz.r2_exponent, n)) << sz.k;
  }
}

struct LengthRow {
  const char* name;
  bool encrypt;
  size_t n_len;
  size_t msg_len;  // plaintext, or digest
  size_t out_len;  // ciphertext buffer, or signature
  uint32_t e;
  int status;
  const char* log;  // expected log text, or null for none
};

void PrintTo(const LengthRow& row, std::ostream* os) {
  *os << row.name;
}

class SssRsaLengths : public SssRsa, public ::testing::WithParamInterface<LengthRow> {};

TEST_P(SssRsaLengths, LengthRules) {
  const LengthRow& row = GetParam();
  Bytes n = pattern(row.n_len, 0x91), msg = pattern(row.msg_len, 2), out(row.out_len);
  if (!n.empty()) n.back() |= 1;
  if (!out.empty()) out[0] = 0;  // a signature below the modulus
  world_.clear_logs();
  int32_t rc = row.encrypt ? encrypt(row.e, n, msg, &out) : verify(row.e, n, out, msg);
  EXPECT_EQ(rc, row.status);
  if (row.log) {
    EXPECT_TRUE(logged("pke", row.log)) << world_.logs();
  } else {
    EXPECT_EQ(world_.logs(), "");
  }
}

const LengthRow kLengthRows[] = {
    {"Oaep2048Plaintext190", true, 256, 190, 256, 65537, 0, nullptr},
    {"Oaep2048Plaintext191", true, 256, 191, 256, 65537, ERR_INVALID_ARGS, nullptr},
    {"OaepOutputShort", true, 256, 10, 255, 65537, ERR_INVALID_ARGS, nullptr},
    {"OaepOutputLonger", true, 256, 10, 300, 65537, 0, nullptr},
    {"Oaep4096", true, 512, 10, 512, 65537, ERR_INVALID_ARGS, nullptr},
    {"OaepModulus125", true, 125, 10, 125, 65537, ERR_INVALID_ARGS, "Modulus size (125) not supported\n"},
    {"OaepModulusBelowOverhead", true, 60, 0, 60, 65537, ERR_INVALID_ARGS, nullptr},
    {"OaepExponentZero", true, 256, 10, 256, 0, ERR_INVALID_ARGS, nullptr},
    {"Verify4096", false, 512, 32, 512, 65537, ERR_INVALID_ARGS, nullptr},
    {"VerifyModulus125", false, 125, 32, 125, 65537, ERR_INVALID_ARGS, "Modulus size (125) not supported\n"},
    {"VerifyModulus53", false, 53, 32, 53, 65537, ERR_INVALID_ARGS, nullptr},
    {"VerifyExponentZero", false, 256, 32, 256, 0, ERR_INVALID_ARGS, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, SssRsaLengths, ::testing::ValuesIn(kLengthRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SssRsa, RefusedBeforeTheDriverIsUp) {
  sss_dev().initialised = false;
  const RsaKey& key = test_key(1024, 65537);
  Bytes ct(128), hash(32);
  EXPECT_EQ(encrypt(key.e, key.n, Bytes(4), &ct), ERR_NOT_READY);
  EXPECT_EQ(verify(key.e, key.n, ct, hash), ERR_NOT_READY);
  EXPECT_TRUE(logged("sss", "crypto_rsaes_oaep_enc_sha256: SSS is not initialized\n")) << world_.logs();
  EXPECT_TRUE(logged("sss", "crypto_rsassa_pkcs1_v1_5_verify_sha256: SSS is not initialized\n"));
  EXPECT_TRUE(hw_.pke.commands().empty());
  sss_dev().initialised = true;
}

TEST_F(SssRsa, Mgf1MatchesPython) {
  for (auto [seed_len, len] : std::vector<std::pair<size_t, size_t>>{
           {32, 0}, {32, 1}, {32, 31}, {32, 32}, {32, 33}, {223, 223}, {0, 64}, {351, 100}}) {
    Bytes seed = pattern(seed_len, 0x5C);
    Bytes buf = pattern(len, 0x33), expected = oracle_mgf1(seed, len);
    for (size_t i = 0; i < len; ++i) expected[i] ^= buf[i];
    ASSERT_EQ(mgf1_sha256_xor(buf.data(), buf.size(), seed.data(), seed.size()), 0);
    EXPECT_EQ(buf, expected) << seed_len << "/" << len;
  }
}

// The engine's wait has no bound in the driver; the model's safety valve ends a command that never
// finishes, with a fault, so that this test ends.
TEST_F(SssRsa, NeverFinishingCommandEndsByTheSafetyValve) {
  hw_.pke.knobs().never_finish = true;
  const RsaKey& key = test_key(1024, 65537);
  Bytes out(128);
  EXPECT_EQ(modexp(key.e, key.n, pattern(128, 0), &out), 0);
  EXPECT_GE(hw_.pke.command_polls(), hw::sss::Pke::kSafetyValvePolls);
  std::vector<hw::Fault> faults = hw::take_faults();
  ASSERT_FALSE(faults.empty());
  EXPECT_NE(faults[0].message.find("safety valve"), std::string::npos) << faults[0].message;
}

}  // namespace
}  // namespace hwrsa_test
