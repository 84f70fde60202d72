// The version string of the sample variant the loader must refuse. <mosa/mosa.h> would place it in
// its section, so this file defines it without the header and it lands among the other constants.
extern "C" __attribute__((visibility("default"), used)) const char _mosaNanoappUnstableId[] =
    "nanoapp=sample@1~z47_common";
