// The sample nanoapp linked into the test program itself, for loading a nanoapp by its record.
#define SAMPLE_APP_NUMBER 0x0010F3
#include "sample_nanoapp.cpp"
