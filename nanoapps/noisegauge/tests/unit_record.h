#pragma once

// Info record of a minimal nanoapp linked into a test or benchmark program, so that nanoapp code
// called directly has an owner in the runtime. Its version string sits in .unstable_id, as the
// loader checks.

#include "mosa/mosa.h"

namespace noisegauge::testing {

extern const NanoappInfoRecord kUnitTestRecord;

}  // namespace noisegauge::testing
