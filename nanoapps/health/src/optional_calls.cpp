/*
 * Resolves runtime functions by name and forwards calls to them. Each wrapper asks its own static
 * OptionalCall for the pointer, which is looked up once and then reused, and returns false when it
 * is null.
 */
#include "optional_calls.h"

namespace health {

namespace {

// A call looked up once; `looked_up` records that the answer (possibly "missing") is known.
template <typename Function>
struct OptionalCall {
  const char* name;
  bool looked_up;
  Function function;

  Function Get() {
    // The flag is needed beside the pointer because null is a valid answer; testing the pointer
    // alone would repeat the look-up of a missing call each time.
    if (!looked_up) {
      function = reinterpret_cast<Function>(mosaLookupOptionalCall(name));
      looked_up = true;
    }
    return function;
  }
};

OptionalCall<mosaGetNanoappInfoByAppIdFunction> get_nanoapp_info{MOSA_GET_NANOAPP_INFO_BY_APP_ID_NAME, false,
                                                                 nullptr};
OptionalCall<mosaGetHostEndpointInfoFunction> get_host_endpoint_info{MOSA_GET_HOST_ENDPOINT_INFO_NAME, false,
                                                                     nullptr};

}  // namespace

bool GetNanoappInfoByAppId(uint64_t app_id, MosaNanoappInfo* info) {
  const auto call = get_nanoapp_info.Get();
  return call != nullptr && call(app_id, info);
}

bool GetHostEndpointInfo(uint16_t host_endpoint, MosaHostEndpointInfo* info) {
  const auto call = get_host_endpoint_info.Get();
  return call != nullptr && call(host_endpoint, info);
}

}  // namespace health
