#pragma once

// The life-cycle state (LCS) of the device, read once at start-up from "dev/sysregs".
//
// `lcs_state` is 0 until the query succeeds and stays 0 when it fails; `lcs_known` tells the two
// apart. Rules that depend on the LCS read it through lcs_effective(): an LCS that could not be
// read counts as LCS 3, the most restrictive, and so does any value the device does not define
// (anything but 0, 1, 2 and 3), so a service that fails to answer or answers nonsense never opens
// debug access or relaxes an image check on a production device.

#include <stdint.h>

#define LCS_PRODUCTION 3u

extern uint32_t lcs_state;
extern bool lcs_known;

// The LCS the rules apply: `lcs_state` when it was read and is 0, 1 or 2; LCS_PRODUCTION otherwise.
uint32_t lcs_effective(void);
