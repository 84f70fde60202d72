// The writable data of a module that stays loaded (Options::keep_modules_loaded): taken as its first
// load left it, and put back at every later load, so that each load starts where a fresh one would.
#ifndef MOSA_SRC_MODULE_DATA_H
#define MOSA_SRC_MODULE_DATA_H

#include <string>

namespace mosa {

// At the first call for `module` (a dlopen handle of the file at `path`), keeps a copy of its
// writable data; at every later call, copies it back. The coverage counters of sanitizer-coverage
// instrumentation are neither kept nor put back: they belong to the fuzzer. False, with the reason,
// when the module's data cannot be found.
bool ResetModuleData(void* module, const std::string& path, std::string& out_error);

}  // namespace mosa

#endif  // MOSA_SRC_MODULE_DATA_H
