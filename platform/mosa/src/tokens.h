// Tokenized logs: the token database and the rendering of a token's arguments through its format.
#ifndef MOSA_SRC_TOKENS_H
#define MOSA_SRC_TOKENS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mosa {

uint32_t TokenOf(const std::string& format);

// Argument types of a tokenized call, from its type word.
constexpr unsigned kTokenArgInt32 = 0, kTokenArgInt64 = 1, kTokenArgDouble = 2;
constexpr unsigned kTokenArgNone = 3;  // an index beyond the word's arguments
unsigned TokenArgumentCount(uint64_t type_word);
unsigned TokenArgumentType(uint64_t type_word, unsigned index);

class TokenDatabase {
 public:
  void Add(const std::string& format);
  // Adds the entries of one ".mosa_tokens.*" section; false if an entry is malformed.
  bool AddSection(const uint8_t* data, size_t size);
  // Renders the format of `token` with the arguments (raw 64-bit words as received); false with a
  // marked text when the token is unknown or the arguments do not fit the format.
  bool Render(uint32_t token, uint64_t type_word, const std::vector<uint64_t>& arguments,
              std::string& out_text) const;

 private:
  std::map<uint32_t, std::string> formats_;
};

// Renders one printf-style format with the tokenized arguments.
bool RenderFormat(const std::string& format, uint64_t type_word, const std::vector<uint64_t>& arguments,
                  std::string& out_text);

}  // namespace mosa

#endif  // MOSA_SRC_TOKENS_H
