#pragma once

// Loadable secure apps. Each app also builds as a module that exports only its entry point; the
// simulator loads it with World::load_module, giving it a UUID and a manifest. Everything the
// module links besides the kernel stays private to it, so two modules linking one library keep
// their state apart. Build one with the CMake function halden_app_module (platform/halden).
//
// In the module's one exporting source:
//   HALDEN_APP_ENTRY(keyforge_main)

#define HALDEN_APP_ENTRY_SYMBOL "halden_app_entry"

#define HALDEN_APP_ENTRY(fn)                                                     \
  extern "C" __attribute__((visibility("default"))) int halden_app_entry(void) { \
    return fn();                                                                 \
  }
