/*
 * Reads section headers and section contents from a 64-bit ELF file on disk. ReadElfSections
 * checks the file header, loads the section table and the name table, and turns each entry into an
 * ElfSection. ReadElfSectionBytes takes such a record and opens the file again to fetch its bytes.
 * Both clear their output first, and the unique_ptr closes the file on every return.
 */
#include "elf_sections.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace mosa {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

bool ReadAt(FILE* file, uint64_t offset, void* out, size_t size) {
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

}  // namespace

bool ReadElfSections(const std::string& path, std::vector<ElfSection>& out_sections) {
  out_sections.clear();
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  Elf64_Ehdr header;
  // The entry size must match because the table is read straight into Elf64_Shdr objects. The
  // index check also rejects a file without sections.
  if (!ReadAt(file.get(), 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum)
    return false;
  std::vector<Elf64_Shdr> headers(header.e_shnum);
  if (!ReadAt(file.get(), header.e_shoff, headers.data(), headers.size() * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& names_header = headers[header.e_shstrndx];
  // The extra zero byte ends the last name even if the table lacks a terminator.
  std::vector<char> names(names_header.sh_size + 1, '\0');
  if (!ReadAt(file.get(), names_header.sh_offset, names.data(), names_header.sh_size)) return false;
  for (const Elf64_Shdr& section : headers) {
    if (section.sh_name >= names_header.sh_size) return false;
    out_sections.push_back({std::string(names.data() + section.sh_name), section.sh_addr, section.sh_size,
                            section.sh_offset, (section.sh_flags & SHF_ALLOC) != 0,
                            section.sh_type != SHT_NOBITS});
  }
  return true;
}

bool ReadElfSectionBytes(const std::string& path, const ElfSection& section,
                         std::vector<uint8_t>& out_bytes) {
  out_bytes.clear();
  if (!section.in_file) return false;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  out_bytes.resize(section.size);
  return file && ReadAt(file.get(), section.file_offset, out_bytes.data(), out_bytes.size());
}

}  // namespace mosa
