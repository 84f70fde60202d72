// Tally module A: its own copy of the tally library, served on "com.orvik.demo.tally.a".
#include "halden/module.h"
#include "tally.h"

static int tally_a_main() {
  return tally_serve("com.orvik.demo.tally.a");
}

HALDEN_APP_ENTRY(tally_a_main)
