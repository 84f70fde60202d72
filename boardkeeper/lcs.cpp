#include "lcs.h"

uint32_t lcs_state = 0;
bool lcs_known = false;

uint32_t lcs_effective(void) {
  return lcs_known && lcs_state < LCS_PRODUCTION ? lcs_state : LCS_PRODUCTION;
}
