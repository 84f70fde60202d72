// The calls not every runtime has. The runtime opens this library into the global scope only when a
// run has them, so a nanoapp's lookup by name finds them or not.
#include "runtime_impl.h"

extern "C" {

bool mosaGetNanoappInfoByAppId(uint64_t appId, struct MosaNanoappInfo* info) {
  return mosa::GetNanoappInfoByAppId(appId, info);
}

bool mosaGetHostEndpointInfo(uint16_t hostEndpoint, struct MosaHostEndpointInfo* info) {
  return mosa::GetHostEndpointInfo(hostEndpoint, info);
}

}  // extern "C"
