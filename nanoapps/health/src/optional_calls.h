#pragma once

// The two runtime calls that not every runtime has, looked up by name on first use; the answer
// of the look-up is kept, also when the call is missing, and a missing call fails.

#include <cstdint>

#include "mosa/mosa.h"

namespace health {

bool GetNanoappInfoByAppId(uint64_t app_id, MosaNanoappInfo* info);
bool GetHostEndpointInfo(uint16_t host_endpoint, MosaHostEndpointInfo* info);

}  // namespace health
