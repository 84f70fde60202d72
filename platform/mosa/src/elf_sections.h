// Section headers of an ELF file, read to find a loaded module's version string and log tokens.
#ifndef MOSA_SRC_ELF_SECTIONS_H
#define MOSA_SRC_ELF_SECTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace mosa {

struct ElfSection {
  std::string name;
  uint64_t address;  // relative to the module's load bias
  uint64_t size;
  bool allocated;    // mapped when the module is loaded
};

// Reads the section table of a 64-bit ELF file; false if the file is not one.
bool ReadElfSections(const std::string& path, std::vector<ElfSection>& out_sections);

}  // namespace mosa

#endif  // MOSA_SRC_ELF_SECTIONS_H
