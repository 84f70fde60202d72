#pragma once

// Reader for the NIST CAVP and RFC vector files shipped by python3-cryptography-vectors:
// "[section]" header lines, then blocks of "KEY = value" lines separated by blank lines.
//
// A block remembers which fields the test consumed, so a test can insist that every field of a
// vector was used (a driver that silently ignores one is caught).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/hex.h"

namespace testsupport {

class VectorBlock {
 public:
  // Values of the [section] headers in force for this block ("Keylen = 128" -> {"Keylen", "128"};
  // a bare "[ENCRYPT]" -> {"ENCRYPT", ""}).
  const std::map<std::string, std::string>& section() const { return section_; }
  bool has(const std::string& key) const { return fields_.count(key) != 0; }
  // Returns a field and marks it consumed; a missing field is a test-setup error (aborts).
  const std::string& take(const std::string& key);
  Bytes take_hex(const std::string& key) { return from_hex(take(key)); }
  // Marks a field consumed when present.
  std::optional<std::string> take_optional(const std::string& key);
  // A flag line without "=" (the "FAIL" marker of the GCM decrypt files) is a field with no value.
  bool take_flag(const std::string& key);
  // Fields never taken: should be empty at the end of a vector test.
  std::vector<std::string> unconsumed() const;
  int line() const { return line_; }

 private:
  friend std::vector<VectorBlock> parse_vector_text(const std::string& text);
  std::map<std::string, std::string> section_;
  std::map<std::string, std::string> fields_;
  std::set<std::string> consumed_;
  int line_ = 0;
};

std::vector<VectorBlock> parse_vector_text(const std::string& text);

// The directory of the cryptography_vectors package, as /usr/bin/python3 reports it.
const std::string& vectors_root();
// Reads and parses a file below vectors_root(); an unreadable file aborts the test binary.
std::vector<VectorBlock> read_vector_file(const std::string& relative_path);

}  // namespace testsupport
