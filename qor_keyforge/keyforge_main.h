#pragma once

// The app's entry function: start-up in its fixed order, then the event loop. Returns only on
// failure, with a negative secure-OS status.
int qor_keyforge_main();
