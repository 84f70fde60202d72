/* What nanopb's header needs from the C library, for the compile-only 32-bit layout check (the
   freestanding compiler headers only; no 32-bit C library is installed). */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#define CHAR_BIT 8
