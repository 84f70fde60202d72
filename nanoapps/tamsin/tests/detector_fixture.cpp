/*
 * Answers the tests' log queries with a prefix search of the runtime's lines.
 */
#include "detector_fixture.h"

#include "nanoapp_testing.h"

namespace tamsin_test {

bool DetectorFixture::HasLog(const std::string& prefix) const {
  return nanoapp_testing::LogStartsWith(runtime_, prefix);
}

}  // namespace tamsin_test
