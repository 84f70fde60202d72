/*
 * Walks a log line by line and compares each start with the tag, a decimal number and the text;
 * has_log_line is just a count above zero.
 */
#include "testsupport/log_lines.h"

namespace testsupport {

namespace {

// Whether the line starting at `logs[at]` is "<tag>: <digits>: <text>...".
bool line_matches(std::string_view logs, size_t at, std::string_view tag, std::string_view text) {
  std::string_view rest = logs.substr(at);
  // The tag must be compared first: substr throws when its start lies past the end, and a matched
  // tag proves that rest is long enough.
  if (rest.substr(0, tag.size()) != tag || rest.substr(tag.size(), 2) != ": ") return false;
  rest.remove_prefix(tag.size() + 2);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || rest.substr(digits, 2) != ": ") return false;
  rest.remove_prefix(digits + 2);
  return rest.substr(0, text.size()) == text;
}

}  // namespace

size_t count_log_lines(std::string_view logs, std::string_view tag, std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < logs.size();) {
    if (line_matches(logs, at, tag, text)) ++count;
    const size_t end = logs.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return count;
}

bool has_log_line(std::string_view logs, std::string_view tag, std::string_view text) {
  return count_log_lines(logs, tag, text) > 0;
}

}  // namespace testsupport
