#include "detector_fixture.h"

namespace tamsin_test {

bool DetectorFixture::HasLog(const std::string& fragment) const {
  for (const mosa::LogLine& line : runtime_.Logs()) {
    if (line.text.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace tamsin_test
