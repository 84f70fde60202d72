#pragma once

// Sensor set-up shared by the nanoapps (health, tamsin): one source, built once per nanoapp.
//
// Use: link the static library `nanoapp_common` into the nanoapp's shared object
// (target_link_libraries(<nanoapp> PRIVATE nanoapp_common)) and include
// "nanoapp_common/sensor_setup.h". Every failure is logged through mosaLog with the caller's own
// tag ("[HEALTH]", "[Tamsin]") in the first %s.

#include <cstdint>

namespace nanoapp_common {

// Finds the default sensor of `sensor_type` into *handle and configures it with `mode`, the
// interval and the latency. A failed look-up leaves *handle as it is; a failed configuration sets
// it back to 0. Returns true when the sensor is configured.
bool FindAndConfigureSensor(const char* log_tag, uint8_t sensor_type, uint8_t mode, uint64_t interval_ns,
                            uint64_t latency_ns, uint32_t* handle);

// Turns the sensor behind *handle off (mode done, all-ones interval and latency) when one is
// held, and sets *handle to 0. The runtime's answer is not looked at.
void ReleaseSensor(uint32_t* handle);

}  // namespace nanoapp_common
