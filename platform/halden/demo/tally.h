#pragma once

// A running total kept in a static variable: the state that two modules linking this library must
// keep apart. tally_serve() serves it on a port: each message is a little-endian i32 added to the
// total, answered with the new total.

#include <cstdint>

int32_t tally_add(int32_t amount);
int tally_serve(const char* port_name);
