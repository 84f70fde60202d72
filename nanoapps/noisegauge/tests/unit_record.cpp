/*
 * Defines the info record of a nanoapp that does nothing: its start entry returns true, and its
 * event and end entries are empty.
 */
#include "unit_record.h"

namespace noisegauge::testing {
namespace {

MOSA_UNSTABLE_ID_SECTION const char kUnitTestVersion[] = "nanoapp=ng_unit@1~z47_common";

bool Start() {
  return true;
}
void HandleEvent(uint32_t, uint16_t, const void*) {}
void End() {}

}  // namespace

// The extern declaration in the header gives this const external linkage; without that include it
// would be local to this source and other sources could not link to it.
const NanoappInfoRecord kUnitTestRecord = {MOSA_NANOAPP_INFO_MAGIC,
                                           MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION,
                                           0,
                                           0,
                                           MOSA_API_VERSION,
                                           MOSA_VENDOR_NAME,
                                           "NG unit",
                                           MOSA_APP_ID(0x00F038),
                                           1,
                                           Start,
                                           HandleEvent,
                                           End,
                                           kUnitTestVersion,
                                           MOSA_PERMISSION_AUDIO};

}  // namespace noisegauge::testing
