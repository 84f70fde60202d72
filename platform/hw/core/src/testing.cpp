/*
 * Turns the recorded faults into text, one "kind: message" line for each.
 */
#include "hw/testing.h"

namespace hw::testing {

std::string describe_faults() {
  std::string out;
  for (const Fault& f : hw::faults()) {
    out += fault_kind_name(f.kind);
    out += ": ";
    out += f.message;
    out += '\n';
  }
  return out;
}

}  // namespace hw::testing
