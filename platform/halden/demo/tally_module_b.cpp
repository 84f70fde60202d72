// Tally module B: its own copy of the tally library, served on "com.orvik.demo.tally.b".
#include "halden/module.h"
#include "tally.h"

static int tally_b_main() {
  return tally_serve("com.orvik.demo.tally.b");
}

HALDEN_APP_ENTRY(tally_b_main)
