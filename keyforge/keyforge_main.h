#pragma once

// The app's entry point: start-up in its fixed order, then the event loop. Returns only on failure,
// with a negative secure-OS status.
int keyforge_main();
