// The USB Video Class driver of libframetap: the host context over libusb, the camera's descriptor
// model, interface claims, the USB event thread (uvc_host.cpp, uvc_descriptors.cpp) and the
// streaming engine (uvc_stream.cpp). Every operation returns a uvc_status: 0 on success, one of the
// codes below, or libusb's own negative code passed through.
//
// The records are plain records linked in lists through `next`; each is freed by the operation that
// closes its owner (closing a camera frees its descriptors, destroying a stream its buffers).
#pragma once

#include <libusb-1.0/libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

enum uvc_status : int32_t {
  UVC_SUCCESS = 0,
  UVC_ERROR_INVALID_PARAM = -2,
  UVC_ERROR_NOT_FOUND = -5,
  UVC_ERROR_BUSY = -6,
  UVC_ERROR_NO_MEM = -11,
  UVC_ERROR_NOT_SUPPORTED = -12,
  UVC_ERROR_INVALID_DEVICE = -50,
  UVC_ERROR_INVALID_MODE = -51,
};

// ---- Descriptor model -----------------------------------------------------------------------

inline constexpr uint8_t UVC_VS_FORMAT_UNCOMPRESSED = 4;
inline constexpr uint8_t UVC_VS_FRAME_UNCOMPRESSED = 5;
inline constexpr uint8_t UVC_VS_FORMAT_MJPEG = 6;
inline constexpr uint8_t UVC_VS_FRAME_MJPEG = 7;
inline constexpr uint8_t UVC_VS_FORMAT_FRAME_BASED = 16;
inline constexpr uint8_t UVC_VS_FRAME_FRAME_BASED = 17;

struct uvc_format_desc;
struct uvc_vs_interface;
struct uvc_camera_info;

struct uvc_frame_desc {
  uvc_format_desc* format;
  uvc_frame_desc* next;
  uint8_t bDescriptorSubtype;
  uint8_t bFrameIndex;
  uint8_t bmCapabilities;
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t dwMinBitRate;
  uint32_t dwMaxBitRate;
  uint32_t dwMaxVideoFrameBufferSize;  // 0 for frame-based frames
  uint32_t dwDefaultFrameInterval;
  uint32_t dwMinFrameInterval;   // continuous frames only
  uint32_t dwMaxFrameInterval;   // continuous frames only
  uint32_t dwFrameIntervalStep;  // continuous frames only
  uint8_t bFrameIntervalType;    // 0 continuous; else the number of entries in intervals
  uint32_t dwBytesPerLine;       // frame-based frames only
  uint32_t* intervals;           // discrete frames: bFrameIntervalType values and a 0 terminator
};

struct uvc_still_image_size {
  uint16_t wWidth;
  uint16_t wHeight;
};

// A still-image frame descriptor, kept with its format and used by no operation.
struct uvc_still_frame_desc {
  uvc_still_frame_desc* next;
  uint8_t bEndpointAddress;
  uint8_t bNumImageSizePatterns;
  uvc_still_image_size* image_sizes;
  uint8_t bNumCompressionPattern;
  uint8_t* compression;
};

struct uvc_format_desc {
  uvc_vs_interface* interface;
  uvc_format_desc* next;
  uint8_t bDescriptorSubtype;
  uint8_t bFormatIndex;
  uint8_t bNumFrameDescriptors;  // frame-based only
  uint8_t guidFormat[16];
  uint8_t bBitsPerPixel;
  uint8_t bDefaultFrameIndex;
  uint8_t bAspectRatioX;
  uint8_t bAspectRatioY;
  uint8_t bmInterlaceFlags;
  uint8_t bCopyProtect;
  uint8_t bVariableSize;  // frame-based only
  uvc_frame_desc* frames;
  uvc_still_frame_desc* still_frames;
};

struct uvc_vs_interface {
  uvc_camera_info* info;
  uvc_vs_interface* next;
  uint8_t bInterfaceNumber;
  uint8_t bEndpointAddress;  // data endpoint
  uvc_format_desc* formats;
};

struct uvc_camera_info {
  libusb_config_descriptor* config;
  uint16_t bcdUVC;
  uint32_t dwClockFrequency;  // from the control header below UVC 1.1, else 0
  uint8_t status_endpoint;    // 0: none
  uint8_t control_interface;
  uvc_vs_interface* stream_interfaces;
};

// ---- Pixel formats --------------------------------------------------------------------------

enum uvc_pixel_format : int {
  UVC_PIXEL_FORMAT_ANY = 0,
  UVC_PIXEL_FORMAT_UNCOMPRESSED = 1,
  UVC_PIXEL_FORMAT_COMPRESSED = 2,
  UVC_PIXEL_FORMAT_YUY2 = 3,
  UVC_PIXEL_FORMAT_UYVY = 4,
  UVC_PIXEL_FORMAT_MJPG = 7,
  UVC_PIXEL_FORMAT_H264 = 8,
  UVC_PIXEL_FORMAT_HEVC = 9,
  UVC_PIXEL_FORMAT_Y800 = 10,
  UVC_PIXEL_FORMAT_Y16 = 11,
  UVC_PIXEL_FORMAT_BY8 = 12,
  UVC_PIXEL_FORMAT_BA81 = 13,
  UVC_PIXEL_FORMAT_GRBG = 14,
  UVC_PIXEL_FORMAT_GBRG = 15,
  UVC_PIXEL_FORMAT_RGGB = 16,
  UVC_PIXEL_FORMAT_BGGR = 17,
  UVC_PIXEL_FORMAT_NV12 = 18,
  UVC_PIXEL_FORMAT_Y8 = 19,
};
inline constexpr int UVC_PIXEL_FORMAT_COUNT = 20;

struct uvc_pixel_format_entry {
  int value;
  uint8_t guid[16];  // all zero for the groups
  const int* members;
  size_t member_count;
};

// The table entry of a value; nullptr for 5, 6, negative values and values above 19.
const uvc_pixel_format_entry* uvc_pixel_format_get(int value);
// True when the value's entry has this GUID or one of its members (recursively) matches it.
bool uvc_pixel_format_matches(int value, const uint8_t guid[16]);

// ---- Host, camera and handle ----------------------------------------------------------------

struct uvc_camera_handle;
struct uvc_stream;

struct uvc_host {
  libusb_context* usb_context;
  bool owns_context;
  uvc_camera_handle* open_cameras;
  pthread_t event_thread;
  bool event_thread_started;
  int stop_flag;  // read by libusb_handle_events_completed; written through std::atomic_ref
};

struct uvc_camera {
  uvc_host* host;
  int reference_count;
  libusb_device* usb_device;
};

inline constexpr size_t UVC_STATUS_BUFFER_SIZE = 32;

struct uvc_camera_handle {
  uvc_camera_handle* next;
  uvc_camera* camera;
  libusb_device_handle* usb_handle;
  uvc_camera_info* info;
  libusb_transfer* status_transfer;
  uint8_t status_buffer[UVC_STATUS_BUFFER_SIZE];
  uvc_stream* streams;
  bool header_marker_quirk;
  uint32_t claimed_mask;
  // The status transfer's life: in flight until its completion decides not to resubmit.
  pthread_mutex_t status_lock;
  pthread_cond_t status_done;
  bool status_in_flight;
  bool status_closing;
};

int uvc_host_create(libusb_context* borrowed_context, uvc_host** out_host);
void uvc_host_destroy(uvc_host* host);
int uvc_camera_wrap(int fd, uvc_host* host, uvc_camera_handle** out_handle);
void uvc_camera_close(uvc_camera_handle* handle);
int uvc_interface_claim(uvc_camera_handle* handle, int interface_number);
int uvc_interface_release(uvc_camera_handle* handle, int interface_number);

// The streaming interface with this number, or nullptr.
uvc_vs_interface* uvc_stream_interface_find(uvc_camera_info* info, int interface_number);
// The frame with these indices in one streaming interface, or nullptr.
uvc_frame_desc* uvc_frame_find(uvc_vs_interface* interface, uint8_t format_index, uint8_t frame_index);

// ---- Streaming ------------------------------------------------------------------------------

struct uvc_stream_params {
  uint16_t bmHint;
  uint8_t bFormatIndex;
  uint8_t bFrameIndex;
  uint32_t dwFrameInterval;
  uint16_t wKeyFrameRate;
  uint16_t wPFrameRate;
  uint16_t wCompQuality;
  uint16_t wCompWindowSize;
  uint16_t wDelay;
  uint32_t dwMaxVideoFrameSize;
  uint32_t dwMaxPayloadTransferSize;
  uint32_t dwClockFrequency;
  uint8_t bmFramingInfo;
  uint8_t bPreferedVersion;
  uint8_t bMinVersion;
  uint8_t bMaxVersion;
  uint8_t bInterfaceNumber;  // the streaming interface; not part of the wire block
};

enum uvc_control_selector : uint16_t { UVC_PROBE_CONTROL = 0x0100, UVC_COMMIT_CONTROL = 0x0200 };
enum uvc_request : uint8_t { UVC_SET_CUR = 0x01, UVC_GET_CUR = 0x81, UVC_GET_MAX = 0x83 };

struct uvc_video_frame {
  uint8_t* data;  // owned by the stream, grown with realloc and reused
  size_t data_bytes;
  size_t data_capacity;
  uint32_t width;
  uint32_t height;
  int pixel_format;
  size_t step;  // bytes per row: width for NV12, 2 x width for YUY2, 0 otherwise
  uint32_t sequence;
  timespec capture_time;
};

typedef void (*uvc_frame_callback)(const uvc_video_frame* frame, void* context);

inline constexpr int UVC_TRANSFER_COUNT = 40;
inline constexpr size_t UVC_FRAME_BUFFER_SIZE = 0x1000000;  // 16 MiB
inline constexpr unsigned UVC_TRANSFER_TIMEOUT_MS = 5000;
inline constexpr int UVC_MAX_ISO_PACKETS = 8;

struct uvc_stream {
  uvc_stream* next;
  uvc_camera_handle* camera;
  uvc_vs_interface* interface;
  std::atomic<bool> running;
  uvc_stream_params params;
  int pixel_format;
  // Reassembly state, touched only on the event thread.
  uint8_t last_fid;
  uint32_t sequence;
  uint8_t* fill_buffer;
  size_t fill_bytes;
  // The last completed frame; guarded by lock.
  uint8_t* held_buffer;
  size_t held_bytes;
  uint32_t held_sequence;
  timespec capture_time;
  pthread_mutex_t lock;
  pthread_cond_t condition;
  libusb_transfer* transfers[UVC_TRANSFER_COUNT];  // slots guarded by lock
  uint8_t* transfer_buffers[UVC_TRANSFER_COUNT];
  uvc_frame_callback frame_callback;
  void* callback_context;
  pthread_t frame_thread;
  bool frame_thread_started;
  uvc_video_frame frame;
};

int uvc_params_query(uvc_camera_handle* handle, uvc_stream_params* params, uvc_control_selector control,
                     uvc_request request);
int uvc_params_negotiate(uvc_camera_handle* handle, uvc_stream_params* out_params, int pixel_format,
                         int width, int height, int fps);
int uvc_streaming_begin(uvc_camera_handle* handle, const uvc_stream_params* params,
                        uvc_frame_callback callback, void* context);
void uvc_streaming_end_all(uvc_camera_handle* handle);

int uvc_stream_create(uvc_camera_handle* handle, const uvc_stream_params* params, uvc_stream** out_stream);
int uvc_stream_begin(uvc_stream* stream, uvc_frame_callback callback, void* context);
int uvc_stream_end(uvc_stream* stream);
void uvc_stream_destroy(uvc_stream* stream);

// True on the frame thread of one of the camera's streams (inside its frame callback), where
// stopping or closing would have the thread wait for itself.
bool uvc_camera_in_frame_callback(const uvc_camera_handle* handle);

// Reassembly of one payload (event thread only), and publishing the frame being filled.
void uvc_payload_process(uvc_stream* stream, const uint8_t* payload, size_t length);
void uvc_frame_publish(uvc_stream* stream);
