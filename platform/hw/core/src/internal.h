#pragma once

// Pieces of the hardware core shared between its sources.

#include <cstdarg>
#include <cstdint>
#include <string>

namespace hw::internal {

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Drops every preparation, registration and log entry of the physical map.
void phys_reset();

}  // namespace hw::internal
