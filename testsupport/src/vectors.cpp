/*
 * Parses vector text in one pass into self-contained blocks, each with its own copy of the headers
 * in force, its fields and the number of its first line. The take methods record which fields were
 * used, and unconsumed reports the rest. Files are looked up below a directory that the oracle's
 * Python reports, which is asked for once and then remembered.
 */
#include "testsupport/vectors.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport/oracle.h"

namespace testsupport {

namespace {

std::string trim(const std::string& s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

[[noreturn]] void setup_error(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s\n", what.c_str());
  std::abort();
}

}  // namespace

const std::string& VectorBlock::take(const std::string& key) {
  auto it = fields_.find(key);
  if (it == fields_.end()) setup_error("vector at line " + std::to_string(line_) + " has no field " + key);
  consumed_.insert(key);
  // The reference points into this block and is valid only as long as the block lives.
  return it->second;
}

std::optional<std::string> VectorBlock::take_optional(const std::string& key) {
  if (!has(key)) return std::nullopt;
  return take(key);
}

bool VectorBlock::take_flag(const std::string& key) {
  return take_optional(key).has_value();
}

std::vector<std::string> VectorBlock::unconsumed() const {
  std::vector<std::string> left;
  for (const auto& [key, value] : fields_)
    if (!consumed_.count(key)) left.push_back(key);
  return left;
}

std::vector<VectorBlock> parse_vector_text(const std::string& text) {
  std::vector<VectorBlock> blocks;
  std::map<std::string, std::string> section;
  bool section_open = false;  // a new run of headers replaces the previous section
  VectorBlock current;
  bool in_block = false;
  auto close_block = [&] {
    // The flag keeps repeated blank lines, or a header after a blank line, from adding empty
    // blocks.
    if (in_block) blocks.push_back(current);
    current = VectorBlock{};
    in_block = false;
  };

  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = trim(raw);
    if (line.empty()) {
      close_block();
      continue;
    }
    if (line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      close_block();
      // Headers add up until a field line ends the run; blank lines and comments do not end it. So
      // [Keylen = 128] and [IVlen = 96] in a row hold together, and a [Keylen = 192] after some
      // fields drops both.
      if (!section_open) section.clear();
      section_open = true;
      std::string inner = line.substr(1, line.size() - 2);
      size_t eq = inner.find('=');
      if (eq == std::string::npos)
        section[trim(inner)] = "";
      else
        section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
      continue;
    }
    section_open = false;
    if (!in_block) {
      current.section_ = section;
      current.line_ = number;
      in_block = true;
    }
    // Only the first "=" splits, so a value may contain more of them. A key repeated within a
    // block overwrites the earlier value.
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      current.fields_[line] = "";
    else
      current.fields_[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // Text that does not end in a blank line still has its last block open here.
  close_block();
  return blocks;
}

const std::string& vectors_root() {
  static const std::string root = [] {
    OracleResult r = run_oracle_code(
        "import os, cryptography_vectors; print(os.path.dirname(cryptography_vectors.__file__))", {});
    std::string dir = trim(r.out);
    if (r.exit_code != 0 || dir.empty())
      setup_error("python3-cryptography-vectors is not importable by " + std::string(kOraclePython) + ": " +
                  r.err);
    return dir;
  }();
  return root;
}

std::vector<VectorBlock> read_vector_file(const std::string& relative_path) {
  std::string path = vectors_root() + "/" + relative_path;
  std::ifstream in(path);
  if (!in) setup_error("cannot read vector file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse_vector_text(text.str());
}

}  // namespace testsupport
