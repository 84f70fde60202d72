// The vector reader takes any text without crashing, and every block it returns has fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "testsupport/vectors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto blocks = testsupport::parse_vector_text(std::string(reinterpret_cast<const char*>(data), size));
  for (auto& b : blocks)
    if (b.unconsumed().empty()) std::abort();
  return 0;
}
