#include "detector_fixture.h"

#include "nanoapp_testing.h"

namespace tamsin_test {

bool DetectorFixture::HasLog(const std::string& fragment) const {
  return nanoapp_testing::LogContains(runtime_, fragment);
}

}  // namespace tamsin_test
