#pragma once

// Stand-in of the kernel's SMC service: an app that serves the port "com.orvik.halden.kernel.smc".
// It accepts every secure-world client and keeps its channel open; no SMC call is modelled, so a
// message is released and answered with the 4-byte status ERR_NOT_IMPLEMENTED. The app ends when a
// wait fails (ERR_CANCELLED at world shutdown) with that status.
//
// Start it in a test or the simulator with
//   world.start_app("smc", smc_service_uuid(), smc_service_main);
// CMake target: `smc_service`.

#include "halden/kernel.h"

inline constexpr const char* kSmcServicePort = "com.orvik.halden.kernel.smc";

int smc_service_main();
const uuid_t& smc_service_uuid();
