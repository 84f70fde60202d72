// The camera's descriptor model: the video-control interface, its streaming interfaces with their
// formats, frame sizes and intervals, and the pixel-format table.
#include <cstdlib>
#include <cstring>

#include "uvc_internal.h"

namespace {

// Turns a camera's libusb configuration into a linked model of streaming interfaces, formats,
// frames and still-image sizes, and looks things up in it. uvc_info_build tries configurations in
// turn, and uvc_info_scan finds the control interface in one and walks its class descriptors. The
// control header there names the streaming interfaces, whose own descriptors are then parsed in
// order, so a frame lands under the format that came before it. Nodes are zero-filled by calloc
// and owned by the list they hang on, and uvc_info_free releases the whole tree. The pixel-format
// table stands apart from this and matches a requested format against a descriptor's GUID.
constexpr uint8_t kClassVideo = 14;
constexpr uint8_t kClassVendor = 255;
constexpr uint8_t kSubclassVideoControl = 1;
constexpr uint8_t kClassSpecificInterface = 0x24;

constexpr uint8_t kVcHeader = 1;
constexpr uint8_t kVcLastUnit = 6;  // 2 input terminal .. 6 extension unit
constexpr uint8_t kVsInputHeader = 1;
constexpr uint8_t kVsStillImageFrame = 3;

// Shortest descriptors that hold every field read from them.
constexpr size_t kVcHeaderFixed = 12;
// Each minimum is one more than the highest fixed byte the parser reads: here d[6] is the last, so
// 7 bytes. Reading a further field means raising the matching constant first.
constexpr size_t kVsInputHeaderFixed = 7;
constexpr size_t kUncompressedFormatFixed = 27;
constexpr size_t kMjpegFormatFixed = 11;
constexpr size_t kFrameBasedFormatFixed = 28;
constexpr size_t kFrameFixed = 26;
// Three 4-byte values (minimum, maximum, step) follow the 26 fixed bytes: 26 + 12 = 38.
constexpr size_t kContinuousFrameFixed = 38;
constexpr size_t kStillImageFixed = 5;

// ---- pixel formats ----

constexpr int kAnyMembers[] = {UVC_PIXEL_FORMAT_UNCOMPRESSED, UVC_PIXEL_FORMAT_COMPRESSED};
// The lengths of these member arrays are repeated by hand in kPixelFormats, so adding a member
// here also means raising the count there.
constexpr int kUncompressedMembers[] = {UVC_PIXEL_FORMAT_YUY2, UVC_PIXEL_FORMAT_UYVY, UVC_PIXEL_FORMAT_Y800,
                                        UVC_PIXEL_FORMAT_Y16,  UVC_PIXEL_FORMAT_NV12, UVC_PIXEL_FORMAT_Y8};
constexpr int kCompressedMembers[] = {UVC_PIXEL_FORMAT_MJPG, UVC_PIXEL_FORMAT_H264};

// The four character codes fill the first bytes of the GUID; the other twelve are the same for
// every format built this way.
#define UVC_FOURCC_GUID(a, b, c, d) \
  { a, b, c, d, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 }

// Indexed directly by format value, so a row's position must equal its first field. Rows with -1
// hold the place of values that have no entry, and uvc_pixel_format_get returns null for them.
// Group rows list members instead of a GUID of their own.
const uvc_pixel_format_entry kPixelFormats[UVC_PIXEL_FORMAT_COUNT] = {
    {UVC_PIXEL_FORMAT_ANY, {}, kAnyMembers, 2},
    {UVC_PIXEL_FORMAT_UNCOMPRESSED, {}, kUncompressedMembers, 6},
    {UVC_PIXEL_FORMAT_COMPRESSED, {}, kCompressedMembers, 2},
    {UVC_PIXEL_FORMAT_YUY2, UVC_FOURCC_GUID('Y', 'U', 'Y', '2'), nullptr, 0},
    {UVC_PIXEL_FORMAT_UYVY, UVC_FOURCC_GUID('U', 'Y', 'V', 'Y'), nullptr, 0},
    {-1, {}, nullptr, 0},
    {-1, {}, nullptr, 0},
    {UVC_PIXEL_FORMAT_MJPG, {'M', 'J', 'P', 'G'}, nullptr, 0},
    {UVC_PIXEL_FORMAT_H264, UVC_FOURCC_GUID('H', '2', '6', '4'), nullptr, 0},
    {UVC_PIXEL_FORMAT_HEVC, UVC_FOURCC_GUID('H', 'E', 'V', 'C'), nullptr, 0},
    {UVC_PIXEL_FORMAT_Y800, UVC_FOURCC_GUID('Y', '8', '0', '0'), nullptr, 0},
    {UVC_PIXEL_FORMAT_Y16, UVC_FOURCC_GUID('Y', '1', '6', ' '), nullptr, 0},
    {UVC_PIXEL_FORMAT_BY8, UVC_FOURCC_GUID('B', 'Y', '8', ' '), nullptr, 0},
    {UVC_PIXEL_FORMAT_BA81, UVC_FOURCC_GUID('B', 'A', '8', '1'), nullptr, 0},
    {UVC_PIXEL_FORMAT_GRBG, UVC_FOURCC_GUID('G', 'R', 'B', 'G'), nullptr, 0},
    {UVC_PIXEL_FORMAT_GBRG, UVC_FOURCC_GUID('G', 'B', 'R', 'G'), nullptr, 0},
    {UVC_PIXEL_FORMAT_RGGB, UVC_FOURCC_GUID('R', 'G', 'G', 'B'), nullptr, 0},
    {UVC_PIXEL_FORMAT_BGGR, UVC_FOURCC_GUID('B', 'G', 'G', 'R'), nullptr, 0},
    {UVC_PIXEL_FORMAT_NV12, UVC_FOURCC_GUID('N', 'V', '1', '2'), nullptr, 0},
    {UVC_PIXEL_FORMAT_Y8, UVC_FOURCC_GUID('Y', '8', ' ', ' '), nullptr, 0},
};

#undef UVC_FOURCC_GUID

// ---- lists ----

template <typename T>
void append(T** head, T* item) {
  while (*head) head = &(*head)->next;
  *head = item;
}

// Gives the newest node, since append adds at the tail; null for an empty list, which the frame
// parsers accept.
template <typename T>
T* last_of(T* head) {
  while (head && head->next) head = head->next;
  return head;
}

void free_frames(uvc_frame_desc* frame) {
  while (frame) {
    uvc_frame_desc* next = frame->next;
    // Null for a frame with a continuous interval range, which free accepts.
    free(frame->intervals);
    free(frame);
    frame = next;
  }
}

// Also used on a single still frame that is not yet linked: its next is null and either array may
// be null.
void free_still_frames(uvc_still_frame_desc* still) {
  while (still) {
    uvc_still_frame_desc* next = still->next;
    free(still->image_sizes);
    free(still->compression);
    free(still);
    still = next;
  }
}

// Frames and still frames are reachable only through their format, so they go before it.
void free_formats(uvc_format_desc* format) {
  while (format) {
    uvc_format_desc* next = format->next;
    free_frames(format->frames);
    free_still_frames(format->still_frames);
    free(format);
    format = next;
  }
}

// ---- streaming interface descriptors ----

int parse_format(uvc_vs_interface* vs, const uint8_t* d, size_t n) {
  const uint8_t subtype = d[2];
  // The subtype decides the layout and so the length needed. A 27-byte descriptor is enough for an
  // uncompressed format, while a frame-based one needs 28 because d[27] is read too.
  const size_t fixed = subtype == UVC_VS_FORMAT_UNCOMPRESSED ? kUncompressedFormatFixed
                       : subtype == UVC_VS_FORMAT_MJPEG      ? kMjpegFormatFixed
                                                             : kFrameBasedFormatFixed;
  if (n < fixed) return UVC_SUCCESS;  // too short to hold its fields: skipped
  auto* format = static_cast<uvc_format_desc*>(calloc(1, sizeof(uvc_format_desc)));
  if (!format) return UVC_ERROR_NO_MEM;
  format->interface = vs;
  format->bDescriptorSubtype = subtype;
  format->bFormatIndex = d[3];
  if (subtype == UVC_VS_FORMAT_MJPEG) {
    // MJPEG descriptors carry no GUID, so one is made up: these four letters and calloc's zeros,
    // the same bytes as the MJPG row of kPixelFormats. The two must stay equal for
    // uvc_pixel_format_matches to find it.
    memcpy(format->guidFormat, "MJPG", 4);
    format->bDefaultFrameIndex = d[6];
    format->bAspectRatioX = d[7];
    format->bAspectRatioY = d[8];
    format->bmInterlaceFlags = d[9];
    format->bCopyProtect = d[10];
  } else {
    memcpy(format->guidFormat, d + 5, 16);
    format->bBitsPerPixel = d[21];
    format->bDefaultFrameIndex = d[22];
    format->bAspectRatioX = d[23];
    format->bAspectRatioY = d[24];
    format->bmInterlaceFlags = d[25];
    format->bCopyProtect = d[26];
    if (subtype == UVC_VS_FORMAT_FRAME_BASED) {
      // Set for frame-based formats only; for the others both fields keep calloc's zero.
      format->bNumFrameDescriptors = d[4];
      format->bVariableSize = d[27];
    }
  }
  append(&vs->formats, format);
  return UVC_SUCCESS;
}

int parse_frame(uvc_format_desc* format, const uint8_t* d, size_t n) {
  if (!format || n < kFrameFixed) return UVC_SUCCESS;  // before any format, or too short: skipped
  const bool frame_based = d[2] == UVC_VS_FRAME_FRAME_BASED;
  // The two layouts put the interval count at different offsets, because a frame-based frame has
  // no buffer size at 17 and has bytes per line at 22. Both reach byte 26 before the intervals
  // start.
  const uint8_t interval_type = frame_based ? d[21] : d[25];
  // Zero means a continuous range, whose three values end at byte 38. Checked before allocating,
  // so there is nothing to undo.
  if (interval_type == 0 && n < kContinuousFrameFixed) return UVC_SUCCESS;
  auto* frame = static_cast<uvc_frame_desc*>(calloc(1, sizeof(uvc_frame_desc)));
  if (!frame) return UVC_ERROR_NO_MEM;
  frame->format = format;
  frame->bDescriptorSubtype = d[2];
  frame->bFrameIndex = d[3];
  frame->bmCapabilities = d[4];
  frame->wWidth = uvc_get_u16(d + 5);
  frame->wHeight = uvc_get_u16(d + 7);
  frame->dwMinBitRate = uvc_get_u32(d + 9);
  frame->dwMaxBitRate = uvc_get_u32(d + 13);
  if (frame_based) {
    frame->dwDefaultFrameInterval = uvc_get_u32(d + 17);
    frame->dwBytesPerLine = uvc_get_u32(d + 22);
  } else {
    frame->dwMaxVideoFrameBufferSize = uvc_get_u32(d + 17);
    frame->dwDefaultFrameInterval = uvc_get_u32(d + 21);
  }
  if (interval_type == 0) {
    frame->dwMinFrameInterval = uvc_get_u32(d + 26);
    frame->dwMaxFrameInterval = uvc_get_u32(d + 30);
    frame->dwFrameIntervalStep = uvc_get_u32(d + 34);
  } else {
    // A count larger than the descriptor holds is cut to the intervals that are there.
    size_t count = interval_type;
    // With n = 34 and a claimed count of 5, (34 - 26) / 4 leaves 2 intervals.
    if (count > (n - kFrameFixed) / 4) count = (n - kFrameFixed) / 4;
    frame->bFrameIntervalType = static_cast<uint8_t>(count);
    // The extra slot stays 0 and ends the list for readers that don't use the count. It also keeps
    // the request above zero bytes, so a null result can only mean failure.
    frame->intervals = static_cast<uint32_t*>(calloc(count + 1, sizeof(uint32_t)));
    if (!frame->intervals) {
      // The frame is not linked yet, so uvc_info_free would not reach it.
      free(frame);
      return UVC_ERROR_NO_MEM;
    }
    for (size_t i = 0; i < count; ++i) frame->intervals[i] = uvc_get_u32(d + kFrameFixed + 4 * i);
  }
  append(&format->frames, frame);
  return UVC_SUCCESS;
}

int parse_still_frame(uvc_format_desc* format, const uint8_t* d, size_t n) {
  if (!format || n < kStillImageFixed) return UVC_SUCCESS;
  auto* still = static_cast<uvc_still_frame_desc*>(calloc(1, sizeof(uvc_still_frame_desc)));
  if (!still) return UVC_ERROR_NO_MEM;
  still->bEndpointAddress = d[3];
  size_t sizes = d[4];
  if (sizes > (n - kStillImageFixed) / 4) sizes = (n - kStillImageFixed) / 4;
  // The compression count sits right after the size patterns, so its place depends on the number
  // kept. For n = 15 and d[4] = 2, the sizes fill bytes 5 to 12, the count is d[13], and at most
  // 15 - 13 - 1 = 1 compression byte is taken.
  const size_t compression_at = kStillImageFixed + 4 * sizes;
  size_t compressions = compression_at < n ? d[compression_at] : 0;
  // When the sizes reach the very end, compression_at equals n and the subtraction wraps to a huge
  // value; compressions is already 0 then, so the test fails and it stays 0.
  if (compressions > n - compression_at - 1) compressions = n - compression_at - 1;
  still->bNumImageSizePatterns = static_cast<uint8_t>(sizes);
  still->bNumCompressionPattern = static_cast<uint8_t>(compressions);
  still->image_sizes = static_cast<uvc_still_image_size*>(calloc(sizes + 1, sizeof(uvc_still_image_size)));
  still->compression = static_cast<uint8_t*>(calloc(compressions + 1, 1));
  if (!still->image_sizes || !still->compression) {
    free_still_frames(still);
    return UVC_ERROR_NO_MEM;
  }
  for (size_t i = 0; i < sizes; ++i) {
    still->image_sizes[i].wWidth = uvc_get_u16(d + kStillImageFixed + 4 * i);
    still->image_sizes[i].wHeight = uvc_get_u16(d + kStillImageFixed + 4 * i + 2);
  }
  if (compressions) memcpy(still->compression, d + compression_at + 1, compressions);
  append(&format->still_frames, still);
  return UVC_SUCCESS;
}

int parse_stream_interface(uvc_camera_info* info, const libusb_config_descriptor* config, uint8_t number) {
  if (number >= config->bNumInterfaces) return UVC_SUCCESS;  // names no interface: skipped
  const libusb_interface& iface = config->interface[number];
  if (iface.num_altsetting < 1) return UVC_SUCCESS;
  const libusb_interface_descriptor& alt = iface.altsetting[0];
  const uint8_t* extra = alt.extra;
  size_t extra_length = alt.extra_length > 0 ? static_cast<size_t>(alt.extra_length) : 0;
  // libusb attaches class descriptors that follow an endpoint to that endpoint, so a camera that
  // places them there is read from its first endpoint.
  if (extra_length == 0 && alt.bNumEndpoints > 0 && alt.endpoint && alt.endpoint[0].extra_length > 0) {
    extra = alt.endpoint[0].extra;
    extra_length = static_cast<size_t>(alt.endpoint[0].extra_length);
  }

  auto* vs = static_cast<uvc_vs_interface*>(calloc(1, sizeof(uvc_vs_interface)));
  if (!vs) return UVC_ERROR_NO_MEM;
  vs->info = info;
  vs->bInterfaceNumber = alt.bInterfaceNumber;
  // Linked before its descriptors are parsed, so that after a failure uvc_info_free releases it
  // with whatever it already holds.
  append(&info->stream_interfaces, vs);

  uvc_descriptor_walk walk{extra, extra_length};
  const uint8_t* d;
  size_t n;
  while (walk.next(&d, &n)) {
    // The walk also yields 2-byte descriptors, which have no subtype at d[2].
    if (n < 3) continue;
    int status = UVC_SUCCESS;
    switch (d[2]) {
      case kVsInputHeader:
        // Keeps the direction bit and the four-bit endpoint number, and drops the bits between
        // them: 0x81 stays 0x81.
        if (n >= kVsInputHeaderFixed) vs->bEndpointAddress = d[6] & 0x8F;
        break;
      case UVC_VS_FORMAT_UNCOMPRESSED:
      case UVC_VS_FORMAT_MJPEG:
      case UVC_VS_FORMAT_FRAME_BASED:
        status = parse_format(vs, d, n);
        break;
      case UVC_VS_FRAME_UNCOMPRESSED:
      case UVC_VS_FRAME_MJPEG:
      case UVC_VS_FRAME_FRAME_BASED:
        status = parse_frame(last_of(vs->formats), d, n);
        break;
      case kVsStillImageFrame:
        status = parse_still_frame(last_of(vs->formats), d, n);
        break;
      default:
        break;
    }
    // Malformed descriptors are skipped with success, so what ends the walk here is a failed
    // allocation.
    if (status != UVC_SUCCESS) return status;
  }
  return UVC_SUCCESS;
}

int parse_control_header(uvc_camera_info* info, const libusb_config_descriptor* config, const uint8_t* d,
                         size_t n) {
  if (n < kVcHeaderFixed) return UVC_ERROR_INVALID_DEVICE;
  info->bcdUVC = uvc_get_u16(d + 3);
  switch (info->bcdUVC) {
    case 0x0100:
    case 0x010A:
      info->dwClockFrequency = uvc_get_u32(d + 7);
      break;
    case 0x0110:
      info->dwClockFrequency = 0;  // the probe block carries it
      break;
    default:
      return UVC_ERROR_NOT_SUPPORTED;
  }
  // The streaming interface numbers run from byte 12 to the descriptor's end: a 14-byte header
  // names two, d[12] and d[13].
  for (size_t i = kVcHeaderFixed; i < n; ++i) {
    int status = parse_stream_interface(info, config, d[i]);
    if (status != UVC_SUCCESS) return status;
  }
  return UVC_SUCCESS;
}

}  // namespace

const uvc_pixel_format_entry* uvc_pixel_format_get(int value) {
  // The range test must come first, as it guards the table read after it.
  if (value < 0 || value >= UVC_PIXEL_FORMAT_COUNT || kPixelFormats[value].value != value) return nullptr;
  return &kPixelFormats[value];
}

bool uvc_pixel_format_matches(int value, const uint8_t guid[16]) {
  const uvc_pixel_format_entry* entry = uvc_pixel_format_get(value);
  if (!entry) return false;
  if (memcmp(entry->guid, guid, 16) == 0) return true;
  // Groups may contain groups: a YUY2 GUID matches the "any" format through the uncompressed group
  // and then its YUY2 row. The recursion ends at rows without members, so a group must never
  // contain itself, even indirectly.
  for (size_t i = 0; i < entry->member_count; ++i) {
    if (uvc_pixel_format_matches(entry->members[i], guid)) return true;
  }
  return false;
}

// Releases the model and the configuration it holds. Pointers to interfaces, formats or frames
// obtained from the find functions are dead afterwards.
void uvc_info_free(uvc_camera_info* info) {
  if (!info) return;
  uvc_vs_interface* vs = info->stream_interfaces;
  while (vs) {
    uvc_vs_interface* next = vs->next;
    free_formats(vs->formats);
    free(vs);
    vs = next;
  }
  if (info->config) libusb_free_config_descriptor(info->config);
  free(info);
}

int uvc_info_scan(const libusb_config_descriptor* config, bool vendor_class_quirk,
                  uvc_camera_info** out_info) {
  const libusb_interface_descriptor* control = nullptr;
  if (!config->interface) return UVC_ERROR_INVALID_DEVICE;
  for (int i = 0; i < config->bNumInterfaces && !control; ++i) {
    const libusb_interface& iface = config->interface[i];
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    const bool video =
        alt.bInterfaceClass == kClassVideo || (vendor_class_quirk && alt.bInterfaceClass == kClassVendor);
    // Only alternate setting 0 is considered, and the first match ends the search. The quirk
    // relaxes the class test but not the subclass one.
    if (video && alt.bInterfaceSubClass == kSubclassVideoControl) control = &alt;
  }
  if (!control) return UVC_ERROR_INVALID_DEVICE;

  auto* info = static_cast<uvc_camera_info*>(calloc(1, sizeof(uvc_camera_info)));
  if (!info) return UVC_ERROR_NO_MEM;
  info->control_interface = control->bInterfaceNumber;
  if (control->bNumEndpoints > 0 && control->endpoint)
    info->status_endpoint = control->endpoint[0].bEndpointAddress;

  int status = UVC_SUCCESS;
  uvc_descriptor_walk walk{control->extra,
                           control->extra_length > 0 ? static_cast<size_t>(control->extra_length) : 0};
  const uint8_t* d;
  size_t n;
  // Status is tested before the walk advances, so the first error stops the scan and is the one
  // returned.
  while (status == UVC_SUCCESS && walk.next(&d, &n)) {
    if (n < 3 || d[1] != kClassSpecificInterface) continue;
    if (d[2] == kVcHeader) {
      status = parse_control_header(info, config, d, n);
    } else if (d[2] > kVcLastUnit) {
      status = UVC_ERROR_INVALID_DEVICE;
    }
  }
  if (status != UVC_SUCCESS) {
    // info->config is still null at this point, so the caller's configuration is left alone and
    // the caller can free it itself.
    uvc_info_free(info);
    return status;
  }
  *out_info = info;
  return UVC_SUCCESS;
}

int uvc_info_build(libusb_device* device, const libusb_device_descriptor& device_descriptor,
                   uvc_camera_info** out_info) {
  const bool quirk = device_descriptor.idVendor == 0x199e &&
                     (device_descriptor.idProduct == 0x8101 || device_descriptor.idProduct == 0x8102);
  // Without any configuration that scans, the camera gets the last scan's status.
  int status = UVC_ERROR_INVALID_DEVICE;
  for (uint8_t index = 0; index < device_descriptor.bNumConfigurations; ++index) {
    libusb_config_descriptor* config = nullptr;
    // A configuration that can't be read is passed over and leaves the status of an earlier scan
    // in place.
    if (libusb_get_config_descriptor(device, index, &config) != LIBUSB_SUCCESS) continue;
    uvc_camera_info* info = nullptr;
    status = uvc_info_scan(config, quirk, &info);
    if (status == UVC_SUCCESS) {
      // From here the info owns the configuration and uvc_info_free releases it; on the failure
      // path below it is freed directly instead.
      info->config = config;
      *out_info = info;
      return UVC_SUCCESS;
    }
    libusb_free_config_descriptor(config);
    // Running out of memory says nothing about the configuration, so the next one is not tried;
    // other failures move on to it.
    if (status == UVC_ERROR_NO_MEM) return status;
  }
  return status;
}

// Returns null for a null info or an unknown number. The result belongs to the info and must not
// be freed by the caller.
uvc_vs_interface* uvc_stream_interface_find(uvc_camera_info* info, int interface_number) {
  for (uvc_vs_interface* vs = info ? info->stream_interfaces : nullptr; vs; vs = vs->next) {
    if (vs->bInterfaceNumber == interface_number) return vs;
  }
  return nullptr;
}

// Frame indexes are looked up within a format, so both are needed. If a matching format lacks the
// frame, the search goes on to later formats with the same index; null when none has it or the
// interface is null.
uvc_frame_desc* uvc_frame_find(uvc_vs_interface* interface, uint8_t format_index, uint8_t frame_index) {
  for (uvc_format_desc* format = interface ? interface->formats : nullptr; format; format = format->next) {
    if (format->bFormatIndex != format_index) continue;
    for (uvc_frame_desc* frame = format->frames; frame; frame = frame->next) {
      if (frame->bFrameIndex == frame_index) return frame;
    }
  }
  return nullptr;
}
