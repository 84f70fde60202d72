#pragma once

// boardkeeper's entry point: reads the LCS, maps the register blocks every part of the app uses,
// fuses the built-in public-key hashes into blank OTP slots, starts the NMX and Hux image managers,
// adds the three service ports and runs the event loop for the rest of the app's life.
//
// Returns -1 when a start-up step fails, the error of a failing service start, or, when the event
// loop ends, the loop's error. A failed LCS query and a failed fusing step are only logged.

int boardkeeper_main(void);
