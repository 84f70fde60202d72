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
  uint64_t file_offset;
  bool allocated;  // mapped when the module is loaded
  bool in_file;    // has bytes in the file (not .bss-like)
};

// Reads the section table of a 64-bit ELF file; false if the file is not one.
bool ReadElfSections(const std::string& path, std::vector<ElfSection>& out_sections);
// Reads a section's bytes from the file (not from memory, where sanitizers may guard the padding).
bool ReadElfSectionBytes(const std::string& path, const ElfSection& section, std::vector<uint8_t>& out_bytes);

}  // namespace mosa

#endif  // MOSA_SRC_ELF_SECTIONS_H
