// Token entries as a module's sections hold them, and the rendering of tokenized arguments through
// arbitrary formats: never a read outside the input, and a format that renders is stable.
#include <cstring>
#include <string>
#include <vector>

#include "tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: u8 split, then the section bytes up to the split point, the type word (8 bytes) and the
  // arguments (8 bytes each) after it; the format text is every entry the section yields.
  if (size < 1 + 8) return 0;
  size_t split = std::min<size_t>(data[0] * 4u, size - 1 - 8);
  const uint8_t* section = data + 1;
  const uint8_t* rest = section + split;
  size_t rest_size = size - 1 - split;
  uint64_t type_word;
  std::memcpy(&type_word, rest, sizeof type_word);
  std::vector<uint64_t> arguments;
  for (size_t i = 8; i + 8 <= rest_size; i += 8) {
    uint64_t argument;
    std::memcpy(&argument, rest + i, sizeof argument);
    arguments.push_back(argument);
  }
  std::vector<uint8_t> copy(section, section + split);  // exactly the bytes, so ASan sees the end
  mosa::TokenDatabase tokens;
  tokens.AddSection(copy.data(), copy.size());

  std::string format(reinterpret_cast<const char*>(section), split);
  std::string first, second;
  bool ok = mosa::RenderFormat(format, type_word, arguments, first);
  if (ok != mosa::RenderFormat(format, type_word, arguments, second) || first != second) __builtin_trap();
  return 0;
}
