// Compile-only check of the device's 32-bit record layouts. Built with -m32 -malign-double
// -ffreestanding -fsyntax-only: nothing is linked, a wrong size or offset fails the build.
#include <mosa/mosa.h>

// Stops a build without -m32 with a clear message, since the pointer offsets below hold only for
// 4-byte pointers.
static_assert(sizeof(void*) == 4, "this check runs on the 32-bit ABI");

// `permissions` at 52 plus four bytes ends exactly here, so the record has no tail padding.
static_assert(sizeof(NanoappInfoRecord) == 56);
static_assert(offsetof(NanoappInfoRecord, magic) == 0);
static_assert(offsetof(NanoappInfoRecord, structMinorVersion) == 4);
static_assert(offsetof(NanoappInfoRecord, flags) == 5);
static_assert(offsetof(NanoappInfoRecord, reserved) == 6);
static_assert(offsetof(NanoappInfoRecord, targetApiVersion) == 8);
static_assert(offsetof(NanoappInfoRecord, vendor) == 12);
static_assert(offsetof(NanoappInfoRecord, name) == 16);
// `name` ends at 20; the gap up to 24 comes from the 8-byte alignment that -malign-double gives
// 64-bit integers. Without that flag the i386 ABI would align them to four and shift every later
// field.
static_assert(offsetof(NanoappInfoRecord, appId) == 24);
static_assert(offsetof(NanoappInfoRecord, appVersion) == 32);
static_assert(offsetof(NanoappInfoRecord, start) == 36);
static_assert(offsetof(NanoappInfoRecord, handleEvent) == 40);
static_assert(offsetof(NanoappInfoRecord, end) == 44);
static_assert(offsetof(NanoappInfoRecord, versionString) == 48);
static_assert(offsetof(NanoappInfoRecord, permissions) == 52);

// The pointer at 8 takes four bytes here; an 8-byte pointer would push `hostEndpoint` from 12 to
// 16.
static_assert(sizeof(MosaHostMessage) == 16);
static_assert(offsetof(MosaHostMessage, messageType) == 0);
static_assert(offsetof(MosaHostMessage, messageSize) == 4);
static_assert(offsetof(MosaHostMessage, message) == 8);
static_assert(offsetof(MosaHostMessage, hostEndpoint) == 12);

// `samples`, a 4-byte pointer at 28, closes the record at 32.
static_assert(sizeof(MosaAudioData) == 32);
static_assert(offsetof(MosaAudioData, timestamp) == 8);
static_assert(offsetof(MosaAudioData, sampleCount) == 20);
static_assert(offsetof(MosaAudioData, samples) == 28);

// Only offsets are pinned for this record, so a change behind `maxBufferDuration` passes
// unnoticed.
static_assert(offsetof(MosaAudioSource, sampleRate) == 4);
static_assert(offsetof(MosaAudioSource, minBufferDuration) == 8);
static_assert(offsetof(MosaAudioSource, maxBufferDuration) == 16);

// Records without pointers: the same on both ABIs (the native build checks them too).
static_assert(sizeof(MosaSensorDataHeader) == 16);
static_assert(offsetof(MosaSensorDataHeader, sensorHandle) == 8);
static_assert(offsetof(MosaSensorDataHeader, readingCount) == 12);
static_assert(offsetof(MosaSensorDataHeader, accuracy) == 14);
static_assert(sizeof(MosaThreeAxisReading) == 16);
static_assert(sizeof(MosaFloatReading) == 8);
static_assert(sizeof(MosaNanoappInfo) == 16);
static_assert(offsetof(MosaNanoappInfo, instanceId) == 12);
// Compared with the public constant instead of a number, so record and constant can only change
// together.
static_assert(sizeof(MosaHostEndpointInfo) == MOSA_HOST_ENDPOINT_INFO_SIZE);
static_assert(offsetof(MosaHostEndpointInfo, packageName) == 4);
static_assert(sizeof(MosaHostEndpointNotification) == 4);
static_assert(sizeof(MosaAudioSamplingChange) == 8);
