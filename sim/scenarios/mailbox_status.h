// boardkeeper's mailbox statuses by name: the one status map of its three ports, named after the
// secure-OS results they stand for.
#ifndef SIM_SCENARIOS_MAILBOX_STATUS_H
#define SIM_SCENARIOS_MAILBOX_STATUS_H

#include <cstdint>
#include <string>

inline std::string mailbox_status_name(uint32_t status) {
  switch (status) {
    case 0:
      return "ok";
    case 1:
      return "invalid argument";
    case 2:
      return "not allowed";
    case 3:
      return "busy";
    case 4:
      return "already started";
    case 5:
      return "no memory";
    case 6:
      return "mapping failed";
    case 128:
      return "failed";
    case 129:
      return "other failure";
    case 130:
      return "timed out";
    case 131:
      return "refused in this state";
    default:
      return "mailbox status " + std::to_string(status);
  }
}

#endif  // SIM_SCENARIOS_MAILBOX_STATUS_H
