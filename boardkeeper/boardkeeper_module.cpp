// boardkeeper as a loadable app module.
#include "boardkeeper_main.h"
#include "halden/module.h"

HALDEN_APP_ENTRY(boardkeeper_main)
