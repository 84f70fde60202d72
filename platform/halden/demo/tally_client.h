#pragma once

// The client side of the tally modules: adds `amount` over `chan` and returns the new total, or
// INT32_MIN when the exchange fails.

#include <cstdint>

#include "halden/testing.h"

int32_t tally_call(halden::testing::Client& client, handle_t chan, int32_t amount);
