#include "module_data.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "elf_sections.h"

namespace mosa {
namespace {

struct Span {
  uintptr_t begin;
  uintptr_t end;
};

struct KeptData {
  std::vector<Span> spans;
  std::vector<std::vector<uint8_t>> bytes;
};

// Modules stay loaded for the rest of the process, and so does what is kept of them.
std::map<void*, KeptData>& Kept() {
  static auto* kept = new std::map<void*, KeptData>;
  return *kept;
}

// Byte by byte through volatile pointers, never through memcpy: a span holds the redzones that
// AddressSanitizer puts between globals, which its checked copy would report.
__attribute__((no_sanitize("address"))) void Copy(uint8_t* to, const uint8_t* from, size_t size) {
  volatile uint8_t* out = to;
  const volatile uint8_t* in = from;
  for (size_t i = 0; i < size; ++i) out[i] = in[i];
}

// Removes `cut` from every span.
void Subtract(std::vector<Span>& spans, Span cut) {
  std::vector<Span> left;
  for (const Span& s : spans) {
    if (cut.end <= s.begin || cut.begin >= s.end) {
      left.push_back(s);
      continue;
    }
    if (s.begin < cut.begin) left.push_back({s.begin, cut.begin});
    if (cut.end < s.end) left.push_back({cut.end, s.end});
  }
  spans.swap(left);
}

struct Segments {
  const char* name = nullptr;
  uintptr_t base = 0;
  bool found = false;
  std::vector<Span> writable;
  Span relro{0, 0};
};

int FindSegments(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Segments*>(data);
  if (info->dlpi_addr != search->base || std::strcmp(info->dlpi_name, search->name) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W))
      search->writable.push_back({begin, begin + header.p_memsz});
    if (header.p_type == PT_GNU_RELRO) search->relro = {begin, begin + header.p_memsz};
  }
  search->found = true;
  return 1;
}

// The module's writable data: its writable segments without the part the loader makes read-only
// after relocation, and without the counters and tables of sanitizer coverage.
bool DataSpans(void* module, const std::string& path, std::vector<Span>& out_spans, std::string& out_error) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    out_error = "no link map for the module";
    return false;
  }
  Segments segments;
  segments.name = map->l_name;
  segments.base = map->l_addr;
  dl_iterate_phdr(FindSegments, &segments);
  std::vector<ElfSection> sections;
  if (!segments.found || !ReadElfSections(path, sections)) {
    out_error = "cannot read the module's segments";
    return false;
  }
  out_spans = segments.writable;
  Subtract(out_spans, segments.relro);
  for (const ElfSection& section : sections)
    if (section.allocated && section.name.rfind("__sancov_", 0) == 0)
      Subtract(out_spans, {map->l_addr + section.address, map->l_addr + section.address + section.size});
  return true;
}

}  // namespace

bool ResetModuleData(void* module, const std::string& path, std::string& out_error) {
  auto it = Kept().find(module);
  if (it == Kept().end()) {
    KeptData data;
    if (!DataSpans(module, path, data.spans, out_error)) return false;
    for (const Span& span : data.spans) {
      data.bytes.emplace_back(span.end - span.begin);
      Copy(data.bytes.back().data(), reinterpret_cast<const uint8_t*>(span.begin), span.end - span.begin);
    }
    Kept().emplace(module, std::move(data));
    return true;
  }
  const KeptData& data = it->second;
  for (size_t i = 0; i < data.spans.size(); ++i)
    Copy(reinterpret_cast<uint8_t*>(data.spans[i].begin), data.bytes[i].data(), data.bytes[i].size());
  return true;
}

}  // namespace mosa
