#pragma once

// Checks of the secure apps' log lines, "<tag>: <source line>: <text>\n", as a World collects
// them: a line matches only when its tag is the given one and its text begins with the given
// text, so a text logged under another tag, or inside a longer text, does not pass.

#include <cstddef>
#include <string_view>

namespace testsupport {

// One expected line, for tables of cases: its tag and the beginning of its text.
struct LogLine {
  const char* tag;
  const char* text;
};

// True when some line of `logs` has the tag `tag` and a text that begins with `text`. A `text`
// that ends in "\n" is the line's whole text; an empty `text` matches any line of the tag.
bool has_log_line(std::string_view logs, std::string_view tag, std::string_view text);

// The number of lines of `logs` that match as in has_log_line.
size_t count_log_lines(std::string_view logs, std::string_view tag, std::string_view text);

}  // namespace testsupport
