/*
 * Looks up a default sensor and configures it in one step, and turns a held one off again; a
 * handle of 0 stands for no sensor held.
 */
#include "nanoapp_common/sensor_setup.h"

#include "mosa/mosa.h"

namespace nanoapp_common {

bool FindAndConfigureSensor(const char* log_tag, uint8_t sensor_type, uint8_t mode, uint64_t interval_ns,
                            uint64_t latency_ns, uint32_t* handle) {
  if (!mosaSensorFindDefault(sensor_type, handle)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed at mosaSensorFindDefault()", log_tag);
    return false;
  }
  if (!mosaSensorConfigure(*handle, mode, interval_ns, latency_ns)) {
    mosaLog(MOSA_LOG_ERROR, "%s Failed at mosaSensorConfigure()", log_tag);
    *handle = 0;
    return false;
  }
  return true;
}

void ReleaseSensor(uint32_t* handle) {
  if (*handle == 0) {
    return;
  }
  // The call still needs the old handle, so it is cleared only afterwards.
  mosaSensorConfigure(*handle, MOSA_SENSOR_MODE_DONE, ~0ull, ~0ull);
  *handle = 0;
}

}  // namespace nanoapp_common
