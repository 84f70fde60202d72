// Compile-only check of the in-memory forms that travel between nanoapps on the device's 32-bit
// ABI. Built with -m32 -malign-double -ffreestanding -fsyntax-only: a wrong size or offset fails
// the build.
#include "tamsin.pb.h"

static_assert(sizeof(void*) == 4, "this check runs on the 32-bit ABI");

// Event 0x8000.
static_assert(sizeof(CarriedPositionAck) == 1);

// Event 0x8005: the case selector, padding, then the preset or the detector configuration.
static_assert(sizeof(CarriedPositionConfigRequest) == 40);
static_assert(offsetof(CarriedPositionConfigRequest, which_request) == 0);
static_assert(offsetof(CarriedPositionConfigRequest, request.preset) == 8);
static_assert(sizeof(MotionDetectorPreset) == 1);
static_assert(offsetof(CarriedPositionConfigRequest, request.config.still_time_threshold_ns) == 8);
static_assert(offsetof(CarriedPositionConfigRequest, request.config.window_width_ns) == 16);
static_assert(offsetof(CarriedPositionConfigRequest, request.config.motion_confidence_threshold) == 20);
static_assert(offsetof(CarriedPositionConfigRequest, request.config.still_confidence_threshold) == 24);
static_assert(offsetof(CarriedPositionConfigRequest, request.config.var_threshold) == 28);
static_assert(offsetof(CarriedPositionConfigRequest, request.config.var_threshold_delta) == 32);

// Event 0x8100: position, stationary type, the orientation encode routine and its argument.
static_assert(sizeof(CarriedPositionResult) == 16);
static_assert(offsetof(CarriedPositionResult, position) == 0);
static_assert(offsetof(CarriedPositionResult, stationary_context.stationary_type) == 4);
static_assert(offsetof(CarriedPositionResult, stationary_context.orientations.funcs.encode) == 8);
static_assert(offsetof(CarriedPositionResult, stationary_context.orientations.arg) == 12);
