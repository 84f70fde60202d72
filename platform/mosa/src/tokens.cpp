/*
 * Maps a log token to its format text and renders the raw 64-bit arguments of a call through that
 * format. TokenDatabase fills its map from single formats or whole sections, keyed by TokenOf, and
 * Render looks the token up there and passes the format to RenderFormat. RenderFormat walks the
 * text, cuts out each conversion and lets FormatOne rebuild it with a length modifier that suits
 * the argument's type from the type word. Mismatches leave a mark in the text and turn the result
 * false.
 */
#include "tokens.h"

#include <mosa/mosa.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace mosa {

uint32_t TokenOf(const std::string& format) {
  return mosa_tokenize::Hash(format.data(), format.size());
}

unsigned TokenArgumentCount(uint64_t type_word) {
  return static_cast<unsigned>(type_word & ((1u << mosa_tokenize::kCountBits) - 1));
}

// The index is not compared with the word's own count: an unused slot whose bits are zero reads as
// kTokenArgInt32. RenderFormat compares the counts itself.
unsigned TokenArgumentType(uint64_t type_word, unsigned index) {
  if (index >= mosa_tokenize::kMaxArguments) return kTokenArgNone;
  unsigned shift = mosa_tokenize::kCountBits + index * mosa_tokenize::kTypeBits;
  return static_cast<unsigned>((type_word >> shift) & ((1u << mosa_tokenize::kTypeBits) - 1));
}

// A format with the same token as an earlier one replaces it.
void TokenDatabase::Add(const std::string& format) {
  formats_[TokenOf(format)] = format;
}

// An entry is magic, token, length, text and a NUL, padded to four bytes. A length or terminator
// that does not fit ends the scan, but entries added before it stay; a text that does not hash to
// its token is only skipped.
bool TokenDatabase::AddSection(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 3 * sizeof(uint32_t);
  size_t offset = 0;
  bool ok = true;
  while (offset + kHeader <= size) {
    uint32_t header[3];
    std::memcpy(header, data + offset, sizeof header);
    if (header[0] != mosa_tokenize::kEntryMagic) {  // alignment padding between entries
      offset += sizeof(uint32_t);
      continue;
    }
    uint32_t token = header[1], length = header[2];
    // The loop condition keeps the subtraction from wrapping, and >= leaves room for the NUL, so
    // the index after || stays inside the section.
    if (length >= size - offset - kHeader || data[offset + kHeader + length] != '\0') return false;
    std::string text(reinterpret_cast<const char*>(data + offset + kHeader), length);
    if (TokenOf(text) != token)
      ok = false;
    else
      formats_[token] = text;
    // Rounds up to a multiple of four: a 10-byte text takes 12 + 10 + 1 = 23 bytes, so the next
    // entry is sought 24 bytes on.
    offset += (kHeader + length + 1 + 3) & ~size_t{3};
  }
  return ok;
}

bool TokenDatabase::Render(uint32_t token, uint64_t type_word, const std::vector<uint64_t>& arguments,
                           std::string& out_text) const {
  auto it = formats_.find(token);
  if (it != formats_.end()) return RenderFormat(it->second, type_word, arguments, out_text);
  char head[32];
  std::snprintf(head, sizeof head, "$%08x", token);
  out_text = head;
  for (uint64_t argument : arguments) out_text += " " + std::to_string(argument);
  return false;
}

namespace {

// A width or precision beyond this renders nothing: snprintf would pad or compute digits out to
// it, even into a bounded buffer, for as long as the number says.
constexpr unsigned kMaxFieldSize = 255;

// Skips the digits at `j`; false when their number exceeds kMaxFieldSize.
bool SkipFieldSize(const std::string& format, size_t& j) {
  unsigned value = 0;
  for (; j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])); ++j) {
    value = value * 10 + static_cast<unsigned>(format[j] - '0');
    // Checked after each digit, so value never exceeds 2559 and cannot overflow. No digits at all
    // count as a valid size.
    if (value > kMaxFieldSize) return false;
  }
  return true;
}

// Formats one conversion; `directive` is the conversion without its length modifier.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
bool FormatOne(std::string directive, char conversion, std::string length, unsigned type, uint64_t value,
               std::string& out) {
  char buffer[512];
  // Stays negative when no branch below takes the pair of conversion and type. That is how %s, %n
  // and a '*' width are refused.
  int n = -1;
  const bool is_signed = conversion == 'd' || conversion == 'i';
  const bool is_unsigned = std::strchr("uxXo", conversion) != nullptr;
  const bool is_float = std::strchr("fFeEgGaA", conversion) != nullptr;
  if ((is_signed || is_unsigned || conversion == 'c') && type == kTokenArgInt32) {
    // A nanoapp's "%hhu" keeps its narrowing; a char conversion takes no length modifier in C, so
    // "%hc" is rendered as "%c".
    if (conversion == 'c' || (length != "h" && length != "hh")) length.clear();
    directive += length + conversion;
    if (is_unsigned)
      n = std::snprintf(buffer, sizeof buffer, directive.c_str(), static_cast<uint32_t>(value));
    else
      n = std::snprintf(buffer, sizeof buffer, directive.c_str(), static_cast<int32_t>(value));
  } else if ((is_signed || is_unsigned) && type == kTokenArgInt64) {
    // Whatever modifier the format had gives way to "ll", matching the cast below: "%zu" becomes
    // "%llu".
    directive += std::string("ll") + conversion;
    if (is_unsigned)
      n = std::snprintf(buffer, sizeof buffer, directive.c_str(), static_cast<unsigned long long>(value));
    else
      n = std::snprintf(buffer, sizeof buffer, directive.c_str(), static_cast<long long>(value));
  } else if (conversion == 'p' && (type == kTokenArgInt64 || type == kTokenArgInt32)) {
    n = std::snprintf(buffer, sizeof buffer, (directive + "p").c_str(),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
  } else if (is_float && type == kTokenArgDouble) {
    double d;
    std::memcpy(&d, &value, sizeof d);
    // With "L" printf would read a long double, but a double is passed.
    if (length == "L") return false;
    n = std::snprintf(buffer, sizeof buffer, (directive + conversion).c_str(), d);
  }
  if (n < 0) return false;
  // snprintf returns the length it wanted, not what it wrote: 1e308 through "%.255f" wants 565
  // characters, and 511 are appended.
  out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  return true;
}
#pragma GCC diagnostic pop

}  // namespace

bool RenderFormat(const std::string& format, uint64_t type_word, const std::vector<uint64_t>& arguments,
                  std::string& out_text) {
  out_text.clear();
  // A wrong count fails the call but does not stop it, so the text still shows what could be
  // rendered.
  bool ok = TokenArgumentCount(type_word) == arguments.size();
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out_text += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out_text += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0'", format[j])) ++j;
    bool sized = SkipFieldSize(format, j);
    if (sized && j < format.size() && format[j] == '.') sized = SkipFieldSize(format, ++j);
    std::string directive = format.substr(i, j - i);
    size_t length_start = j;
    while (j < format.size() && std::strchr("hlLqjzt", format[j])) ++j;
    std::string length = format.substr(length_start, j - length_start);
    // Ends the rendering, unlike the marks below, and keeps the text produced so far.
    if (!sized || j >= format.size()) {
      out_text += "<bad format>";
      return false;
    }
    char conversion = format[j];
    i = j;
    if (next >= arguments.size()) {
      out_text += "<missing>";
      ok = false;
      continue;
    }
    if (!FormatOne(directive, conversion, length, TokenArgumentType(type_word, static_cast<unsigned>(next)),
                   arguments[next], out_text)) {
      out_text += "<bad argument>";
      ok = false;
    }
    // A refused argument is consumed too, so later conversions still meet their own arguments.
    ++next;
  }
  return ok && next == arguments.size();
}

}  // namespace mosa
