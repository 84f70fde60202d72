#pragma once

// The system-state service of the secure world, port "com.orvik.halden.system-state": the client
// call secure apps make, and its stand-in.
//
// Wire format (little-endian): request {u32 1, u32 flag number}; reply {u32 0x80000001, i32 status,
// u64 value} (16 bytes).
//
//   world.start_app("system-state", system_state_service_uuid(), system_state_service_main);
//   system_state_script().set_flag(1, 1);
//   system_state_script().fail_flag(1, ERR_IO);
// Unset flags read 0. CMake targets: `system_state_client` (the call), `system_state_service`.

#include <cstdint>

#include "halden/kernel.h"
#include "services/scripted_service.h"

inline constexpr const char* kSystemStatePort = "com.orvik.halden.system-state";

// Reads a system-state flag: one exchange on a channel of its own (waiting for the port).
// 0 with *value set, or a negative status (the service's, or -32 for a malformed reply).
extern "C" int system_state_get_flag(uint32_t flag, uint64_t* value);

class SystemStateScript : public services::FlagScript {
 public:
  void reset();

  services::Bytes answer(std::span<const uint8_t> request);
};

SystemStateScript& system_state_script();
int system_state_service_main();
const uuid_t& system_state_service_uuid();
