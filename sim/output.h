#pragma once

// How scenarios print what they see, so that a reader needs no code beside the output: counts with
// their noun in the right number, virtual times relative to the scenario's start, numbered values
// by their names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// "1 byte", "3 bytes"; irregular nouns give their plural: count(n, "entry", "entries").
std::string count(uint64_t n, const std::string& noun, const std::string& plural = "");

// Virtual time since the scenario's start: "mm:ss", "h:mm:ss" from an hour on, "-mm:ss" before
// the start; with `millis`, ".mmm" after the seconds.
std::string since_start(int64_t ns, bool millis = false);

// The lines of a World's captured app log ("<tag>: <source line>: <text>"), as "<tag>: <text>": a
// scenario quotes those of a refused request as the reason for the refusal.
std::vector<std::string> log_lines(std::string_view text);

// A numbered value of a message by its name: names[value] where the table has one, else "value N".
struct NamedValues {
  std::span<const char* const> names;  // by value; nullptr where a value has no name
  std::string operator()(uint64_t value) const;
};

}  // namespace sim
