// Compile-only check of the request and report records that travel as event data between
// nanoapps, on the device's 32-bit ABI (-m32 -malign-double -ffreestanding -fsyntax-only): a wrong
// size or offset fails the build.
#include "noisegauge.pb.h"

// Pins sizes and member offsets of the generated message structs with compile-time assertions
// alone; nothing here runs. The first assertion stops a 64-bit build, where the callback pointers
// would be twice as wide and the request offsets would not hold. A member that grows or moves
// shifts the ones behind it, so a change in a message definition shows up here as a failed figure.
static_assert(sizeof(void*) == 4, "this check runs on the 32-bit ABI");

// Event 0x8201: the two repeated settings are decode callbacks {function, argument}.
static_assert(sizeof(noisegauge_EnableNoisegaugeRequest) == 52);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, client_id) == 1);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, has_transition_settings) == 2);
// The callback's two 4-byte pointers need 4-byte alignment and fill bytes 4 to 11.
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, transition_settings.thresholds) == 4);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest,
                       transition_settings.include_volume_history_seconds) == 16);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, has_exposure_settings) == 20);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, exposure_settings.params) == 24);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest,
                       exposure_settings.include_volume_history_seconds) == 36);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest,
                       exposure_settings.minutes_between_exposure_reports) == 44);
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, has_interval_settings) == 48);
// Offset 50 leaves two bytes in a 52-byte struct, so an id widened to a 4-byte int would fail
// here.
static_assert(offsetof(noisegauge_EnableNoisegaugeRequest, interval_settings.interval_id) == 50);

// Events 0x8202 and 0x8203.
static_assert(sizeof(noisegauge_DisableNoisegaugeRequest) == 2);
static_assert(sizeof(noisegauge_CurrentNoisegaugeRequest) == 8);
static_assert(offsetof(noisegauge_CurrentNoisegaugeRequest, history_seconds) == 4);

// Event 0x8206.
static_assert(sizeof(noisegauge_NoisegaugeResponse) == 3736);
// -malign-double puts 64-bit members on 8-byte boundaries; plain 32-bit x86 would align them to 4
// inside a struct.
static_assert(offsetof(noisegauge_NoisegaugeResponse, time_ms) == 8);
static_assert(offsetof(noisegauge_NoisegaugeResponse, latest_a_db) == 20);
static_assert(offsetof(noisegauge_NoisegaugeResponse, previous_a_db) == 28);
static_assert(offsetof(noisegauge_NoisegaugeResponse, history_count) == 32);
static_assert(offsetof(noisegauge_NoisegaugeResponse, history) == 36);
// From 36, 30 entries of 120 bytes end at 3636; from 3640, 12 entries of 8 bytes end at the full
// size, 3736.
static_assert(offsetof(noisegauge_NoisegaugeResponse, exposure_count) == 3636);
static_assert(offsetof(noisegauge_NoisegaugeResponse, exposure) == 3640);
static_assert(sizeof(noisegauge_NoisegaugeHistoryEntry) == 120);
static_assert(offsetof(noisegauge_NoisegaugeHistoryEntry, flat_db) == 4);
static_assert(offsetof(noisegauge_NoisegaugeHistoryEntry, band_db_count) == 8);
static_assert(offsetof(noisegauge_NoisegaugeHistoryEntry, band_db) == 12);
// 25 four-byte floats from offset 12 end at 112.
static_assert(offsetof(noisegauge_NoisegaugeHistoryEntry, has_a_weighted_db) == 112);
static_assert(offsetof(noisegauge_NoisegaugeHistoryEntry, a_weighted_db) == 116);
static_assert(sizeof(noisegauge_ExposureEntry) == 8);
static_assert(offsetof(noisegauge_ExposureEntry, level) == 1);
static_assert(offsetof(noisegauge_ExposureEntry, seconds) == 4);

// Event 0x8207.
static_assert(sizeof(noisegauge_NoisegaugeIntervalReport) == 3604);
// The 3600 bytes from here to the end have room for 30 entries of 120 bytes, as in the response.
static_assert(offsetof(noisegauge_NoisegaugeIntervalReport, entries) == 4);
