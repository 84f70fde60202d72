#pragma once

// The tests' side of oracles/rsa_oracle.py: keys made by python3-cryptography (one per size and
// exponent, made once per test binary), OAEP decryption, PKCS#1 v1.5 signatures, modular powers,
// MGF1 masks and the PKCS#1 v1.5 signature vectors of python3-cryptography-vectors.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/hex.h"
#include "testsupport/oracle.h"
#include "testsupport/vectors.h"

namespace hwrsa_test {

using testsupport::Bytes;

struct RsaKey {
  Bytes n;
  uint32_t e = 0;
  std::string der_hex;  // the private key, for the oracle only
};

// Runs one oracle command; its stdout split into lines. A failed run is a test-setup error.
inline std::vector<std::string> oracle(const std::vector<std::string>& args, const std::string& input = {}) {
  testsupport::OracleResult r = testsupport::run_oracle(HWRSA_ORACLE_DIR "/rsa_oracle.py", args, input);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "rsa oracle failed: " << r.err;
    return {};
  }
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline std::string hex_or_dash(const Bytes& b) {
  return b.empty() ? "-" : testsupport::to_hex(b);
}
inline Bytes bytes_or_empty(const std::string& s) {
  return s == "-" ? Bytes{} : testsupport::from_hex(s);
}

inline const RsaKey& test_key(unsigned bits, uint32_t e) {
  static std::map<std::pair<unsigned, uint32_t>, RsaKey> keys;
  auto it = keys.find({bits, e});
  if (it != keys.end()) return it->second;
  RsaKey key;
  std::vector<std::string> out = oracle({"keygen", std::to_string(bits), std::to_string(e)});
  if (!out.empty()) {
    std::vector<std::string> w = words(out[0]);
    key = {testsupport::from_hex(w.at(0)), e, w.at(1)};
  }
  return keys.emplace(std::make_pair(bits, e), key).first->second;
}

// OAEP-SHA-256 decryption with the key's private half: the plaintexts, nothing for a refusal.
inline std::vector<std::optional<Bytes>> oaep_decrypt(const RsaKey& key, const std::vector<Bytes>& cts) {
  std::string input = key.der_hex + "\n";
  for (const Bytes& ct : cts) input += testsupport::to_hex(ct) + "\n";
  std::vector<std::optional<Bytes>> out;
  for (const std::string& line : oracle({"decrypt"}, input))
    out.push_back(line == "ERROR" ? std::nullopt : std::optional<Bytes>(bytes_or_empty(line)));
  return out;
}

struct Signed {
  Bytes digest;  // SHA-256 of the message
  Bytes sig;
};

inline std::vector<Signed> oracle_sign(const RsaKey& key, const std::vector<Bytes>& messages) {
  std::string input = key.der_hex + "\n";
  for (const Bytes& m : messages) input += hex_or_dash(m) + "\n";
  std::vector<Signed> out;
  for (const std::string& line : oracle({"sign"}, input)) {
    std::vector<std::string> w = words(line);
    out.push_back({testsupport::from_hex(w.at(0)), testsupport::from_hex(w.at(1))});
  }
  return out;
}

// base^e mod n, as many bytes as n.
inline Bytes oracle_pow(const Bytes& base, uint64_t e, const Bytes& n) {
  std::vector<std::string> out = oracle(
      {"pow"}, testsupport::to_hex(base) + " " + std::to_string(e) + " " + testsupport::to_hex(n) + "\n");
  return out.empty() ? Bytes{} : testsupport::from_hex(out[0]);
}

inline Bytes oracle_mgf1(const Bytes& seed, size_t len) {
  std::vector<std::string> out = oracle({"mgf1"}, hex_or_dash(seed) + " " + std::to_string(len) + "\n");
  return out.empty() ? Bytes{} : bytes_or_empty(out[0]);
}

// One signature of pkcs1v15sign-vectors.txt (SHA-1 signatures) and the encoded message it carries.
struct Pkcs1v15Vector {
  Bytes n;
  uint32_t e;
  Bytes sig;
  Bytes em;
};

inline std::vector<Pkcs1v15Vector> pkcs1v15_sign_vectors() {
  std::vector<Pkcs1v15Vector> out;
  for (const std::string& line :
       oracle({"pkcs1v15", testsupport::vectors_root() + "/asymmetric/RSA/pkcs1v15sign-vectors.txt"})) {
    std::vector<std::string> w = words(line);
    out.push_back({testsupport::from_hex(w.at(0)), uint32_t(std::stoul(w.at(1))),
                   testsupport::from_hex(w.at(2)), testsupport::from_hex(w.at(3))});
  }
  return out;
}

}  // namespace hwrsa_test
