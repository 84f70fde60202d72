#pragma once

// Test bytes and the Python oracle of the security core's SSS tests (oracles/qor_sss.py), shared
// by the driver tests and the app's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/hex.h"
#include "testsupport/oracle.h"

namespace qsss_test {

using testsupport::Bytes;

// Deterministic test bytes.
inline Bytes pattern_bytes(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
  }
  return b;
}

// Hex for the oracle's command lines: "-" for nothing.
inline std::string arg(const Bytes& b) {
  return b.empty() ? "-" : testsupport::to_hex(b);
}

// Runs the Python oracle (oracles/qor_sss.py) over request lines; one answer per line.
inline std::vector<Bytes> oracle(const std::vector<std::string>& requests) {
  std::string input;
  for (const std::string& r : requests) input += r + "\n";
  testsupport::OracleResult r = testsupport::run_oracle(QOR_SSS_ORACLE_DIR "/qor_sss.py", {}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end - at);
    out.push_back(line == "-" ? Bytes() : testsupport::from_hex(line));
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  EXPECT_EQ(out.size(), requests.size()) << r.err;
  out.resize(requests.size());
  return out;
}

}  // namespace qsss_test
