// The descriptor model of simulated cameras, opened from their device files on the real libusb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "camera_fixture.h"
#include "testsupport/oracle.h"

namespace frametap_test {
namespace {

using usb_standin::CameraDefinition;
using usb_standin::FormatKind;

// Works on each of the model's lists because their nodes link through a next member; a null head
// counts as 0.
template <typename T>
size_t count(const T* item) {
  size_t n = 0;
  for (; item; item = item->next) ++n;
  return n;
}

// The parsed model holds exactly what the camera's definition put into its descriptors.
void expect_model_of(const CameraDefinition& def, const uvc_camera_info* info) {
  EXPECT_EQ(info->bcdUVC, def.bcd_uvc);
  // The clock is expected from the header below UVC 1.10, so 0x0100 and 0x010A yield the
  // definition's value while 0x0110 yields 0.
  EXPECT_EQ(info->dwClockFrequency, def.bcd_uvc < 0x0110 ? def.clock_frequency : 0u);
  EXPECT_EQ(info->control_interface, 0);
  EXPECT_EQ(info->status_endpoint, def.status_endpoint);
  // Fatal on a mismatch, because the loop below steps the definition and the linked list together
  // and would otherwise follow a null node. The format and frame counts are asserted for the same
  // reason.
  ASSERT_EQ(count(info->stream_interfaces), def.streaming.size());
  const uvc_vs_interface* vs = info->stream_interfaces;
  for (size_t s = 0; s < def.streaming.size(); ++s, vs = vs->next) {
    const auto& stream = def.streaming[s];
    SCOPED_TRACE("streaming interface " + std::to_string(s));
    EXPECT_EQ(vs->bInterfaceNumber, usb_standin::streaming_interface_number(def, s));
    EXPECT_EQ(vs->bEndpointAddress, stream.endpoint);
    ASSERT_EQ(count(vs->formats), stream.formats.size());
    const uvc_format_desc* format = vs->formats;
    for (size_t f = 0; f < stream.formats.size(); ++f, format = format->next) {
      const auto& fd = stream.formats[f];
      EXPECT_EQ(format->interface, vs);
      EXPECT_EQ(format->bDescriptorSubtype, static_cast<uint8_t>(fd.kind));
      // Descriptor indexes count from 1, so the format at position 0 has index 1; frames follow
      // the same rule.
      EXPECT_EQ(format->bFormatIndex, f + 1);
      // Zeroed first, so an MJPEG format is compared with the four letters followed by twelve zero
      // bytes.
      usb_standin::Guid guid{};
      if (fd.kind == FormatKind::Mjpeg) {
        memcpy(guid.data(), "MJPG", 4);
      } else {
        guid = fd.guid;
        EXPECT_EQ(format->bBitsPerPixel, fd.bits_per_pixel);
      }
      EXPECT_EQ(0, memcmp(format->guidFormat, guid.data(), 16));
      // The model carries this count for frame-based formats and leaves it 0 for the other kinds,
      // even when their frame list is not empty.
      EXPECT_EQ(format->bNumFrameDescriptors, fd.kind == FormatKind::FrameBased ? fd.frames.size() : 0u);
      EXPECT_EQ(count(format->still_frames), fd.still_image ? 1u : 0u);
      ASSERT_EQ(count(format->frames), fd.frames.size());
      const uvc_frame_desc* frame = format->frames;
      for (size_t i = 0; i < fd.frames.size(); ++i, frame = frame->next) {
        const auto& fr = fd.frames[i];
        // Frame descriptor subtypes of the UVC class: 5 for uncompressed, 7 for MJPEG, 17 for
        // frame-based.
        const uint8_t subtype = fd.kind == FormatKind::Uncompressed ? 5
                                : fd.kind == FormatKind::Mjpeg      ? 7
                                                                    : 17;
        EXPECT_EQ(frame->format, format);
        EXPECT_EQ(frame->bDescriptorSubtype, subtype);
        EXPECT_EQ(frame->bFrameIndex, i + 1);
        EXPECT_EQ(frame->wWidth, fr.width);
        EXPECT_EQ(frame->wHeight, fr.height);
        EXPECT_EQ(frame->dwDefaultFrameInterval, fr.default_interval);
        // Frame-based descriptors have a bytes-per-line field where the other two kinds have a
        // maximum frame size, so of these two values one is always expected to be 0.
        EXPECT_EQ(frame->dwMaxVideoFrameBufferSize,
                  fd.kind == FormatKind::FrameBased ? 0u : usb_standin::frame_buffer_size(fd, fr));
        EXPECT_EQ(frame->dwBytesPerLine, fd.kind == FormatKind::FrameBased ? fr.bytes_per_line : 0u);
        // A count of 0 means a continuous range given by minimum, maximum and step, with no list;
        // any other count is the length of a discrete list. Stopping on a mismatch also keeps the
        // indexing below inside that list.
        ASSERT_EQ(frame->bFrameIntervalType, fr.intervals.size());
        if (fr.intervals.empty()) {
          EXPECT_EQ(frame->intervals, nullptr);
          EXPECT_EQ(frame->dwMinFrameInterval, fr.min_interval);
          EXPECT_EQ(frame->dwMaxFrameInterval, fr.max_interval);
          EXPECT_EQ(frame->dwFrameIntervalStep, fr.interval_step);
        } else {
          for (size_t k = 0; k < fr.intervals.size(); ++k) EXPECT_EQ(frame->intervals[k], fr.intervals[k]);
          // The list holds one entry more than the count, a 0 that ends it. With two intervals,
          // intervals[2] must be 0.
          EXPECT_EQ(frame->intervals[fr.intervals.size()], 0u);
          EXPECT_EQ(frame->dwMinFrameInterval, 0u);
        }
      }
    }
  }
}

// Edits a private copy of the preset. The edit is a plain function pointer, so the lambdas passed
// here cannot capture anything.
CameraDefinition with(const char* name, void (*edit)(CameraDefinition&)) {
  CameraDefinition def = preset(name);
  edit(def);
  return def;
}

// The name labels the failure trace; the definition is both the camera that gets opened and the
// expected result.
struct ModelCase {
  const char* name;
  CameraDefinition def;
};

// Cameras the driver must accept. The ss-uvc15 preset is lowered to 0x0110 here because its own
// version is refused, as the table of refused cameras shows. The two vendor-class cases pass with
// control class 255 because of their vendor and product ids; the same class without matching ids
// is refused.
std::vector<ModelCase> model_cases() {
  return {
      {"uvc10_bulk_yuy2_mjpeg_still_colour", preset("bulk-uvc10")},
      {"uvc10a_clock_from_header", with("bulk-uvc10", [](CameraDefinition& d) { d.bcd_uvc = 0x010A; })},
      {"uvc11_iso_four_alternate_settings", preset("iso-uvc11")},
      {"superspeed_companions_frame_based_h264",
       with("ss-uvc15", [](CameraDefinition& d) { d.bcd_uvc = 0x0110; })},
      {"two_streaming_interfaces", preset("two-streams")},
      {"descriptors_after_the_endpoint",
       with("bulk-uvc10", [](CameraDefinition& d) { d.streaming[0].descriptors_after_endpoint = true; })},
      {"no_status_endpoint", with("bulk-uvc10", [](CameraDefinition& d) { d.status_endpoint = 0; })},
      {"vendor_class_quirk_8101",
       with("bulk-uvc10",
            [](CameraDefinition& d) { d.vendor_id = 0x199e, d.product_id = 0x8101, d.control_class = 255; })},
      {"vendor_class_quirk_8102",
       with("iso-uvc11",
            [](CameraDefinition& d) { d.vendor_id = 0x199e, d.product_id = 0x8102, d.control_class = 255; })},
      {"unusable_first_configuration_skipped", with("bulk-uvc10",
                                                    [](CameraDefinition& d) {
                                                      // Another camera's configuration goes ahead of the
                                                      // usable one, with version 0x0150 to make it
                                                      // unacceptable. The expected model is still that of
                                                      // bulk-uvc10, so taking anything from the iso-uvc11
                                                      // configuration would fail the comparison.
                                                      CameraDefinition broken = preset("iso-uvc11");
                                                      broken.bcd_uvc = 0x0150;
                                                      d.leading_configurations.push_back(
                                                          usb_standin::build_configuration(broken, 2));
                                                    })},
      {"marker_quirk_camera", preset("marker-quirk")},
  };
}

TEST(CameraModel, ParsesEveryFixtureIntoItsDefinition) {
  for (const ModelCase& c : model_cases()) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each camera is closed before the next one is opened.
    OpenCamera cam;
    ASSERT_EQ(cam.open(c.def), UVC_SUCCESS);
    expect_model_of(c.def, cam.handle->info);
    // Both ids have to match for the quirk, and it must stay off for the other cameras in the
    // table.
    EXPECT_EQ(cam.handle->header_marker_quirk, c.def.vendor_id == 0x05ac && c.def.product_id == 0x8501);
    EXPECT_EQ(cam.camera->claimed_mask(), 1u) << "the control interface is claimed while open";
  }
}

TEST(CameraModel, StillImageFrameIsKeptWithItsFormat) {
  OpenCamera cam;
  ASSERT_EQ(cam.open(preset("bulk-uvc10")), UVC_SUCCESS);
  // The first format carries the still image descriptor and the second has none, which shows that
  // it is attached to its own format rather than to the whole interface.
  const uvc_format_desc* yuy2 = cam.handle->info->stream_interfaces->formats;
  ASSERT_NE(yuy2->still_frames, nullptr);
  // Checked fatally before image_sizes[0] is read.
  ASSERT_EQ(yuy2->still_frames->bNumImageSizePatterns, 1);
  EXPECT_EQ(yuy2->still_frames->image_sizes[0].wWidth, 640);
  EXPECT_EQ(yuy2->still_frames->image_sizes[0].wHeight, 480);
  EXPECT_EQ(yuy2->next->still_frames, nullptr);
}

// Cameras the driver refuses, each with the status it gets.
TEST(CameraModel, RefusedCamerasGetTheirStatus) {
  struct Case {
    const char* name;
    CameraDefinition def;
    int status;
  };
  // Apart from the unmodified ss-uvc15 preset, each row takes bulk-uvc10, which the driver
  // accepts, and changes it just enough to be refused. Product id 0x8103 sits right after the
  // accepted 0x8101 and 0x8102, so it catches an id check that is too wide.
  const Case cases[] = {
      {"uvc15_header", preset("ss-uvc15"), UVC_ERROR_NOT_SUPPORTED},
      {"unknown_control_subtype",
       with("bulk-uvc10",
            [](CameraDefinition& d) {
              d.patch_configuration = [](std::vector<uint8_t>& c) {
                // Offset 2 within a class descriptor is its subtype byte, so this turns the first
                // descriptor of subtype 2 into one of subtype 7 and leaves its length alone.
                c[static_cast<size_t>(find_class_descriptor(c, 2)) + 2] = 7;
              };
            }),
       UVC_ERROR_INVALID_DEVICE},
      {"no_control_interface", with("bulk-uvc10", [](CameraDefinition& d) { d.control_class = 255; }),
       UVC_ERROR_INVALID_DEVICE},
      {"vendor_class_with_other_ids",
       with("bulk-uvc10",
            [](CameraDefinition& d) { d.vendor_id = 0x199e, d.product_id = 0x8103, d.control_class = 255; }),
       UVC_ERROR_INVALID_DEVICE},
      {"control_header_without_interface_list",
       with("bulk-uvc10",
            [](CameraDefinition& d) {
              d.patch_configuration = [](std::vector<uint8_t>& c) {
                // The first subtype 1 descriptor is the control header. Its first 11 bytes,
                // offsets 0 to 10, end with the clock frequency; the interface count at offset 11
                // and the interface numbers from offset 12 are cut off.
                shorten_descriptor(c, find_class_descriptor(c, 1), 11);
              };
            }),
       UVC_ERROR_INVALID_DEVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCamera cam;
    EXPECT_EQ(cam.open(c.def), c.status);
    // A failed wrap must leave the handle null, or the fixture's destructor would close a camera
    // that was never opened. The host is still there and is destroyed by that same destructor.
    EXPECT_EQ(cam.handle, nullptr);
    EXPECT_EQ(cam.camera->claimed_mask(), 0u) << "a failed open gives back what it took";
    EXPECT_EQ(cam.camera->pending_urbs(0x83), 0u);
  }
}

// Descriptors shorter than their fields, or counting more intervals than they hold, are never
// read past their end.
TEST(CameraModel, ShortDescriptorsAreSkippedOrCut) {
  CameraDefinition def = preset("bulk-uvc10");
  // Each edit looks its descriptor up afresh, because a cut moves everything behind it. In a frame
  // descriptor the interval count is at offset 25 and the intervals start at 26; a continuous
  // frame keeps its step at 34 to 37, so 34 bytes end just before it. The input header has its
  // endpoint at offset 6, and it is the second subtype 1 descriptor because the control header
  // comes first.
  def.patch_configuration = [](std::vector<uint8_t>& c) {
    // The second YUY2 frame (320x240, one interval; the first subtype 5 is the processing unit) claims 200
    // intervals.
    c[static_cast<size_t>(find_class_descriptor(c, 5, 2)) + 25] = 200;
    // The continuous MJPEG frame loses its step.
    shorten_descriptor(c, find_class_descriptor(c, 7, 1), 34);
    // The input header loses its endpoint byte.
    shorten_descriptor(c, find_class_descriptor(c, 1, 1), 6);
  };
  OpenCamera cam;
  ASSERT_EQ(cam.open(def), UVC_SUCCESS);
  const uvc_vs_interface* vs = cam.handle->info->stream_interfaces;
  // The missing byte reads as 0, and the formats behind the shortened header are still parsed.
  EXPECT_EQ(vs->bEndpointAddress, 0);
  const uvc_frame_desc* small = vs->formats->frames->next;
  ASSERT_NE(small, nullptr);
  // The claimed 200 is reduced to what the length has room for: one interval makes the descriptor
  // 30 bytes, and (30 - 26) / 4 = 1. The terminator then follows at index 1.
  EXPECT_EQ(small->bFrameIntervalType, 1);
  EXPECT_EQ(small->intervals[0], 333333u);
  EXPECT_EQ(small->intervals[1], 0u);
  const uvc_format_desc* mjpeg = vs->formats->next;
  ASSERT_EQ(count(mjpeg->frames), 1u) << "the cut continuous frame is skipped";
  EXPECT_EQ(mjpeg->frames->wWidth, 1280);
}

TEST(CameraModel, StreamingInterfaceBeyondTheConfigurationIsSkipped) {
  CameraDefinition def = preset("two-streams");
  def.patch_configuration = [](std::vector<uint8_t>& c) {
    // In the control header the interface numbers start at offset 12, so 13 is the second one. The
    // first is untouched, and its interface must survive alone.
    c[static_cast<size_t>(find_class_descriptor(c, 1)) + 13] = 9;  // the second number names no interface
  };
  OpenCamera cam;
  ASSERT_EQ(cam.open(def), UVC_SUCCESS);
  ASSERT_EQ(count(cam.handle->info->stream_interfaces), 1u);
  EXPECT_EQ(cam.handle->info->stream_interfaces->bInterfaceNumber, 1);
}

TEST(CameraWrap, DescriptorThatIsNoUsbDeviceGivesLibusbStatus) {
  // Opens without trouble but does not answer usbfs requests, so the failure comes from libusb and
  // its status has to reach the caller unchanged.
  int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  uvc_host* host = nullptr;
  ASSERT_EQ(uvc_host_create(nullptr, &host), UVC_SUCCESS);
  uvc_camera_handle* handle = nullptr;
  EXPECT_EQ(uvc_camera_wrap(fd, host, &handle), LIBUSB_ERROR_IO);
  EXPECT_EQ(host->open_cameras, nullptr);
  uvc_host_destroy(host);
  ::close(fd);
}

// With a caller's context the host neither owns it nor starts an event thread. Destroying the host
// must therefore see the cancelled status transfer through by itself.
TEST(CameraWrap, BorrowedContextStaysWithItsOwner) {
  auto camera = usb_standin::UvcCamera::create(preset("bulk-uvc10"));
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  uvc_host* host = nullptr;
  ASSERT_EQ(uvc_host_create(ctx, &host), UVC_SUCCESS);
  EXPECT_FALSE(host->owns_context);
  uvc_camera_handle* handle = nullptr;
  ASSERT_EQ(uvc_camera_wrap(camera->fd(), host, &handle), UVC_SUCCESS);
  EXPECT_FALSE(host->event_thread_started);
  EXPECT_EQ(camera->pending_urbs(0x83), 1u);
  uvc_host_destroy(host);  // closes the camera, cancelling its status transfer through ctx
  EXPECT_EQ(camera->claimed_mask(), 0u);
  EXPECT_EQ(camera->pending_urbs(0x83), 0u);
  // Has to come after the host is destroyed, since closing the camera still uses this context.
  libusb_exit(ctx);
}

// The pixel-format GUIDs against the ones Python's uuid module computes from the four-character codes.
TEST(PixelFormat, GuidsMatchIndependentlyComputedValues) {
  // Prints one line per value from 0 to 19. For YUY2 the code is 0x32595559, and bytes_le stores
  // that field little-endian, so the GUID starts with 59 55 59 32, the letters in order. Values 5
  // and 6 have no entry, 7 is the bare letters padded with zeros, and 0 to 2 are all zero.
  const char* code = R"(
import uuid
codes = {3: 'YUY2', 4: 'UYVY', 8: 'H264', 9: 'HEVC', 10: 'Y800', 11: 'Y16 ', 12: 'BY8 ', 13: 'BA81',
         14: 'GRBG', 15: 'GBRG', 16: 'RGGB', 17: 'BGGR', 18: 'NV12', 19: 'Y8  '}
for value in range(20):
    if value in codes:
        fourcc = int.from_bytes(codes[value].encode(), 'little')
        guid = uuid.UUID('%08x-0000-0010-8000-00aa00389b71' % fourcc).bytes_le
    elif value == 7:
        guid = b'MJPG' + bytes(12)
    elif value in (5, 6):
        print(value, 'none'); continue
    else:
        guid = bytes(16)
    print(value, guid.hex())
)";
  testsupport::OracleResult oracle = testsupport::run_oracle_code(code, {});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::string ours;
  for (int value = 0; value < 20; ++value) {
    // The loop builds the same text as the script, so one string comparison covers the whole table
    // and a mismatch shows the differing line.
    const uvc_pixel_format_entry* entry = uvc_pixel_format_get(value);
    ours += std::to_string(value) + " ";
    if (!entry) {
      ours += "none\n";
      continue;
    }
    static const char* kHex = "0123456789abcdef";
    // High digit first and in lower case, as Python's hex() writes it: 0xAA becomes "aa".
    for (uint8_t b : entry->guid) ours += std::string{kHex[b >> 4], kHex[b & 15]};
    ours += "\n";
  }
  EXPECT_EQ(ours, oracle.out);
  // Both ends just outside the table, the gap inside it, and the lowest int.
  for (int value : {-1, 5, 6, 20, INT32_MIN}) EXPECT_EQ(uvc_pixel_format_get(value), nullptr) << value;
}

TEST(PixelFormat, GroupsMatchTheirMembers) {
  // Dereferences the entry unchecked, so it may be called just for values that have one; the loop
  // below skips 5 and 6 for that reason.
  auto guid_of = [](int value) { return uvc_pixel_format_get(value)->guid; };
  const uint8_t zero[16] = {};
  struct Case {
    int value;
    std::vector<int> matched;
  };
  // ANY is the union of the uncompressed and compressed groups here. HEVC (9) and the values 12 to
  // 17 belong to none of the three groups and match through their own value.
  const Case cases[] = {
      {UVC_PIXEL_FORMAT_ANY, {3, 4, 7, 8, 10, 11, 18, 19}},
      {UVC_PIXEL_FORMAT_UNCOMPRESSED, {3, 4, 10, 11, 18, 19}},
      {UVC_PIXEL_FORMAT_COMPRESSED, {7, 8}},
      {UVC_PIXEL_FORMAT_HEVC, {9}},
      {UVC_PIXEL_FORMAT_BGGR, {17}},
  };
  for (const Case& c : cases) {
    for (int code = 3; code < 20; ++code) {
      if (code == 5 || code == 6) continue;
      // Compares in both directions: a listed code must match, and an unlisted one must not.
      bool expected = std::find(c.matched.begin(), c.matched.end(), code) != c.matched.end();
      EXPECT_EQ(uvc_pixel_format_matches(c.value, guid_of(code)), expected) << c.value << " vs " << code;
    }
  }
  // The all-zero GUID is accepted by ANY but not by a concrete format, while values without an
  // entry reject even this one.
  EXPECT_TRUE(uvc_pixel_format_matches(UVC_PIXEL_FORMAT_ANY, zero));
  EXPECT_FALSE(uvc_pixel_format_matches(UVC_PIXEL_FORMAT_YUY2, zero));
  for (int value : {-1, 5, 6, 20}) EXPECT_FALSE(uvc_pixel_format_matches(value, zero)) << value;
}

}  // namespace
}  // namespace frametap_test
