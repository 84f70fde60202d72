/*
 * Turns counts, virtual times, captured log text and numbered values into the words that scenarios
 * print; the functions keep no state and can be called in any order.
 */
#include "output.h"

#include <algorithm>
#include <cstdio>

namespace sim {

std::string count(uint64_t n, const std::string& noun, const std::string& plural) {
  return std::to_string(n) + " " + (n == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

std::string since_start(int64_t signed_ns, bool millis) {
  if (signed_ns < 0) return "-" + since_start(-signed_ns, millis);
  const uint64_t ns = static_cast<uint64_t>(signed_ns);
  const uint64_t seconds = ns / 1'000'000'000;
  // With 3'725'000'000'000 ns, seconds is 3725, so h = 1, m = 62 % 60 = 2 and s = 5, printed as
  // "1:02:05".
  const unsigned long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  char text[32];
  if (h > 0)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, s);
  else
    std::snprintf(text, sizeof text, "%02llu:%02llu", m, s);
  std::string out = text;
  if (millis) {
    std::snprintf(text, sizeof text, ".%03llu", static_cast<unsigned long long>(ns / 1'000'000 % 1000));
    out += text;
  }
  return out;
}

std::vector<std::string> log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Without a newline find() gives npos, so min() takes the rest of the text as the last line.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t tag_end = line.find(": ");
    const size_t number_end = tag_end == std::string::npos ? tag_end : line.find(": ", tag_end + 2);
    // Cuts the middle part only if it is digits throughout and not empty: "app: 42: refused"
    // becomes "app: refused", while "app: x4: refused" stays as it is.
    if (number_end != std::string::npos && number_end > tag_end + 2 &&
        line.find_first_not_of("0123456789", tag_end + 2) == number_end)
      line.erase(tag_end, number_end - tag_end);
    lines.push_back(line);
  }
  return lines;
}

std::string NamedValues::operator()(uint64_t value) const {
  if (value < names.size() && names[value] != nullptr) return names[value];
  return "value " + std::to_string(value);
}

}  // namespace sim
