/* The C library parts nanopb's header includes, for the compile-only 32-bit layout check: only the
   compiler's freestanding headers exist for that target. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#define CHAR_BIT 8
