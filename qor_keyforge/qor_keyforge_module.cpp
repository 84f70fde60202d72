// qor_keyforge as a loadable app module.
#include "halden/module.h"
#include "keyforge_main.h"

HALDEN_APP_ENTRY(qor_keyforge_main)
