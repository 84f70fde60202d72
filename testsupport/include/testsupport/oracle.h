#pragma once

// Runs an independent oracle: a Python script under /usr/bin/python3 (Debian's interpreter, which
// sees python3-cryptography, numpy, scipy, protobuf and cbor2), fed on stdin, read from stdout.

#include <string>
#include <vector>

namespace testsupport {

struct OracleResult {
  int exit_code = -1;  // the script's exit status; -1 when it could not be run or was killed
  std::string out;     // everything it wrote to stdout
  std::string err;     // everything it wrote to stderr
};

inline constexpr const char* kOraclePython = "/usr/bin/python3";

// Runs `python3 script args...` with `input` on stdin and waits for it.
OracleResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                        const std::string& input = {});
// Runs `script` with one case a line on stdin and cuts its stdout into lines, one answer each;
// `result`, when given, receives the run itself (its exit status and stderr).
std::vector<std::string> run_oracle_lines(const std::string& script, const std::vector<std::string>& lines,
                                          OracleResult* result = nullptr);
// Runs `python3 -c code args...`.
OracleResult run_oracle_code(const std::string& code, const std::vector<std::string>& args,
                             const std::string& input = {});

}  // namespace testsupport
