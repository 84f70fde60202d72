// The built descriptors as the real libusb parses them, checked against the layouts of the USB
// Video Class tables (descriptor lengths by subtype, the fields the class puts at fixed offsets).
#include <gtest/gtest.h>

#include <map>

#include "libusb_fixture.h"

namespace usb_standin::testing {
namespace {

// Joins single bytes, so fields at odd offsets can be read without alignment trouble and whatever
// the host's byte order.
uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}

// d points into the extra bytes of libusb's parsed configuration, so an entry is valid only until
// that configuration is freed.
struct ClassDescriptor {
  uint8_t subtype;
  const unsigned char* d;
  uint8_t length;
};

// Splits a run of class descriptors by their length bytes. The results point into extra and keep
// the order of the bytes, which the callers rely on.
std::vector<ClassDescriptor> walk(const unsigned char* extra, int length) {
  std::vector<ClassDescriptor> out;
  for (int pos = 0; pos + 2 <= length;) {
    const unsigned char* d = extra + pos;
    EXPECT_GE(d[0], 3);
    EXPECT_LE(pos + d[0], length);
    // The expectations above only record a failure and go on, so the walk must also stop here. A
    // length of zero would loop forever, and one past the end would read foreign memory.
    if (d[0] < 3 || pos + d[0] > length) break;
    EXPECT_EQ(d[1], 0x24) << "class-specific interface descriptor";
    out.push_back({d[2], d, d[0]});
    pos += d[0];
  }
  return out;
}

// Lengths of the video-control descriptors by the class version, and their total.
void check_control(const libusb_interface_descriptor& vc, const CameraDefinition& def) {
  EXPECT_EQ(vc.bInterfaceClass, def.control_class);
  EXPECT_EQ(vc.bInterfaceSubClass, 1);
  const auto descriptors = walk(vc.extra, vc.extra_length);
  // The header, two terminals and two units. A failed assertion leaves just this function, and the
  // indexed accesses below depend on it.
  ASSERT_EQ(descriptors.size(), 5u);
  const ClassDescriptor& header = descriptors[0];
  EXPECT_EQ(header.subtype, 1);
  EXPECT_EQ(header.length, 12 + def.streaming.size());
  EXPECT_EQ(le16(header.d + 3), def.bcd_uvc);
  EXPECT_EQ(le16(header.d + 5), vc.extra_length) << "wTotalLength covers every VC descriptor";
  EXPECT_EQ(le32(header.d + 7), def.clock_frequency);
  EXPECT_EQ(header.d[11], def.streaming.size());
  for (size_t i = 0; i < def.streaming.size(); ++i) {
    EXPECT_EQ(header.d[12 + i], streaming_interface_number(def, i));
  }
  // The version steps of the processing unit, written out here separately from the builder so that
  // a wrong byte count there shows up.
  const uint8_t pu_length = def.bcd_uvc >= 0x0150 ? 13 : def.bcd_uvc >= 0x0110 ? 12 : 11;
  const std::map<uint8_t, uint8_t> lengths = {{2, 18}, {5, pu_length}, {6, 26}, {3, 9}};
  for (size_t i = 1; i < descriptors.size(); ++i) {
    // Checked before the lookup below, which would throw for a subtype that is not in the table.
    ASSERT_TRUE(lengths.count(descriptors[i].subtype)) << int(descriptors[i].subtype);
    EXPECT_EQ(descriptors[i].length, lengths.at(descriptors[i].subtype))
        << "subtype " << int(descriptors[i].subtype);
  }
  EXPECT_EQ(le16(descriptors[1].d + 4), 0x0201) << "camera terminal";
  EXPECT_EQ(le16(descriptors[4].d + 4), 0x0101) << "streaming output terminal";
  if (def.status_endpoint) {
    ASSERT_EQ(vc.bNumEndpoints, 1);
    EXPECT_EQ(vc.endpoint[0].bEndpointAddress, def.status_endpoint);
    EXPECT_EQ(vc.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_INTERRUPT);
    ASSERT_GE(vc.endpoint[0].extra_length, 5);
    // Counted from the end, because at super speed the companion descriptor may stand before these
    // five bytes in the endpoint's extra data.
    const unsigned char* cs = vc.endpoint[0].extra + vc.endpoint[0].extra_length - 5;
    EXPECT_EQ(cs[1], 0x25);
    EXPECT_EQ(cs[2], 3);
  } else {
    EXPECT_EQ(vc.bNumEndpoints, 0);
  }
}

// The streaming descriptors: lengths by subtype, format and frame fields, the header's totals.
void check_streaming(const unsigned char* extra, int length, const StreamingDefinition& stream) {
  const auto descriptors = walk(extra, length);
  ASSERT_FALSE(descriptors.empty());
  const ClassDescriptor& header = descriptors[0];
  EXPECT_EQ(header.subtype, 1);
  EXPECT_EQ(header.length, 13 + stream.formats.size());
  EXPECT_EQ(header.d[3], stream.formats.size());
  EXPECT_EQ(le16(header.d + 4), length);
  EXPECT_EQ(header.d[6], stream.endpoint);
  // Both count what has been seen so far. They are raised when the definition is fetched, so
  // afterwards they equal the one-based index that the descriptor must carry.
  size_t format = 0, frame = 0;
  for (size_t i = 1; i < descriptors.size(); ++i) {
    const ClassDescriptor& c = descriptors[i];
    switch (c.subtype) {
      case 4:
      case 6:
      case 16: {
        const FormatDefinition& f = stream.formats.at(format++);
        frame = 0;
        // The values of FormatKind are the format subtypes themselves (4, 6 and 16), so
        // renumbering the enum would break this check.
        EXPECT_EQ(c.subtype, static_cast<uint8_t>(f.kind));
        EXPECT_EQ(c.length, c.subtype == 4 ? 27 : c.subtype == 6 ? 11 : 28);
        EXPECT_EQ(c.d[3], format);
        EXPECT_EQ(c.d[4], f.frames.size());
        if (c.subtype != 6) {
          EXPECT_TRUE(std::equal(f.guid.begin(), f.guid.end(), c.d + 5)) << "guidFormat at 5";
        }
        break;
      }
      case 5:
      case 7:
      case 17: {
        // A frame descriptor needs a format before it; without this check the index below would
        // wrap around.
        ASSERT_GT(format, 0u);
        const FormatDefinition& f = stream.formats[format - 1];
        const FrameDefinition& fr = f.frames.at(frame++);
        const bool frame_based = c.subtype == 17;
        // The interval count lies four bytes earlier in a frame-based descriptor, which has no
        // buffer size field. The intervals start at 26 in both layouts, as the extra
        // bytes_per_line makes up the difference.
        const size_t type_at = frame_based ? 21 : 25;
        EXPECT_EQ(c.d[3], frame);
        EXPECT_EQ(le16(c.d + 5), fr.width);
        EXPECT_EQ(le16(c.d + 7), fr.height);
        EXPECT_EQ(le32(c.d + (frame_based ? 17 : 21)), fr.default_interval);
        EXPECT_EQ(c.d[type_at], fr.intervals.size());
        if (!frame_based) {
          EXPECT_EQ(le32(c.d + 17), frame_buffer_size(f, fr));
        }
        if (fr.intervals.empty()) {
          EXPECT_EQ(c.length, 38);
          EXPECT_EQ(le32(c.d + 26), fr.min_interval);
          EXPECT_EQ(le32(c.d + 30), fr.max_interval);
          EXPECT_EQ(le32(c.d + 34), fr.interval_step);
        } else {
          EXPECT_EQ(c.length, 26 + 4 * fr.intervals.size());
          for (size_t k = 0; k < fr.intervals.size(); ++k) {
            EXPECT_EQ(le32(c.d + 26 + 4 * k), fr.intervals[k]);
          }
        }
        break;
      }
      case 3:
        EXPECT_EQ(c.length, 10) << "still image frame with one size";
        break;
      case 13:
        EXPECT_EQ(c.length, 6) << "colour matching";
        break;
      default:
        ADD_FAILURE() << "unexpected subtype " << int(c.subtype);
    }
  }
  // Catches formats that are missing at the end, which the loop alone would not notice.
  EXPECT_EQ(format, stream.formats.size());
}

TEST(Descriptors, PresetsParseAsTheClassLaysThemOut) {
  for (const char* name : {"bulk-uvc10", "iso-uvc11", "ss-uvc15", "two-streams", "marker-quirk"}) {
    SCOPED_TRACE(name);
    CameraDefinition def = preset(name);
    Session s;
    ASSERT_EQ(s.open(def), 0);
    libusb_device* dev = libusb_get_device(s.handle);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
    EXPECT_EQ(cfg->bNumInterfaces, 1 + def.streaming.size());
    // The association stands before the first interface, so libusb hands it out as extra bytes of
    // the configuration.
    ASSERT_EQ(cfg->extra_length, 8) << "the interface association";
    EXPECT_EQ(cfg->extra[1], 11);
    EXPECT_EQ(cfg->extra[3], 1 + def.streaming.size());
    check_control(cfg->interface[0].altsetting[0], def);
    for (size_t i = 0; i < def.streaming.size(); ++i) {
      const StreamingDefinition& stream = def.streaming[i];
      // Indexed by position in the configuration, which is not the interface number; the number is
      // compared separately below.
      const libusb_interface& vs = cfg->interface[1 + i];
      const libusb_interface_descriptor& alt0 = vs.altsetting[0];
      EXPECT_EQ(alt0.bInterfaceNumber, streaming_interface_number(def, i));
      EXPECT_EQ(alt0.bInterfaceSubClass, 2);
      check_streaming(alt0.extra, alt0.extra_length, stream);
      if (stream.transfer == TransferKind::Bulk) {
        ASSERT_EQ(vs.num_altsetting, 1);
        ASSERT_EQ(alt0.bNumEndpoints, 1);
        EXPECT_EQ(alt0.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        continue;
      }
      EXPECT_EQ(alt0.bNumEndpoints, 0);
      ASSERT_EQ(vs.num_altsetting, 1 + static_cast<int>(stream.iso_alts.size()));
      for (size_t a = 0; a < stream.iso_alts.size(); ++a) {
        const libusb_endpoint_descriptor& ep = vs.altsetting[1 + a].endpoint[0];
        EXPECT_EQ(ep.bEndpointAddress, stream.endpoint);
        EXPECT_EQ(ep.bmAttributes & 3, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS);
        EXPECT_EQ(ep.wMaxPacketSize, stream.iso_alts[a].max_packet_size);
        libusb_ss_endpoint_companion_descriptor* companion = nullptr;
        int r = libusb_get_ss_endpoint_companion_descriptor(s.ctx, &ep, &companion);
        // The companion is written only at super speed, so for the other presets libusb must
        // report that there is none.
        if (def.speed == Speed::Super) {
          ASSERT_EQ(r, 0);
          EXPECT_EQ(companion->wBytesPerInterval, stream.iso_alts[a].bytes_per_interval);
          libusb_free_ss_endpoint_companion_descriptor(companion);
        } else {
          EXPECT_EQ(r, LIBUSB_ERROR_NOT_FOUND);
        }
      }
    }
    libusb_free_config_descriptor(cfg);
  }
}

// With the endpoint first, the class bytes must appear whole in the endpoint's extra data and none
// on the interface. Number 3 on the first stream also checks that an explicit number reaches both
// the interface descriptor and the control header.
TEST(Descriptors, ClassDescriptorsAfterTheEndpointLandInItsExtraBytes) {
  CameraDefinition def = preset("bulk-uvc10");
  def.streaming[0].descriptors_after_endpoint = true;
  def.streaming[0].interface_number = 3;
  Session s;
  ASSERT_EQ(s.open(def), 0);
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(libusb_get_device(s.handle), 0, &cfg), 0);
  const libusb_interface_descriptor& vs = cfg->interface[1].altsetting[0];
  EXPECT_EQ(vs.bInterfaceNumber, 3) << "number and position differ";
  EXPECT_EQ(vs.extra_length, 0);
  check_streaming(vs.endpoint[0].extra, vs.endpoint[0].extra_length, def.streaming[0]);
  // Offset 12 of the control header is the first entry of its list of streaming interfaces.
  EXPECT_EQ(cfg->interface[0].altsetting[0].extra[12], 3) << "the header names interface 3";
  libusb_free_config_descriptor(cfg);
}

TEST(Descriptors, PatchedConfigurationKeepsItsTotalLength) {
  CameraDefinition def = preset("bulk-uvc10");
  size_t built = build_configuration(def, 1).size();
  // An unknown video-control subtype (7) appended to the control interface's class descriptors.
  def.patch_configuration = [](std::vector<uint8_t>& config) {
    // The control class header starts at 9 + 8 + 9 = 26, and its total length lies 5 bytes further
    // on. Adding that total gives the end of the control descriptors, where the three new bytes
    // go.
    const size_t vc_end = 9 + 8 + 9 + le16(&config[9 + 8 + 9 + 5]);
    config.insert(config.begin() + static_cast<ptrdiff_t>(vc_end), {3, 0x24, 7});
  };
  Session s;
  ASSERT_EQ(s.open(def), 0);
  libusb_config_descriptor* cfg = nullptr;
  ASSERT_EQ(libusb_get_config_descriptor(libusb_get_device(s.handle), 0, &cfg), 0);
  // The patch itself does not touch the length field, so the three extra bytes show that create()
  // rewrote it after patching.
  EXPECT_EQ(cfg->wTotalLength, built + 3);
  const libusb_interface_descriptor& vc = cfg->interface[0].altsetting[0];
  ASSERT_GE(vc.extra_length, 3);
  EXPECT_EQ(vc.extra[vc.extra_length - 1], 7);
  EXPECT_EQ(cfg->interface[1].altsetting[0].bInterfaceNumber, 1) << "the rest still parses";
  libusb_free_config_descriptor(cfg);
}

// The damaged configuration takes index 0 and value 1, which pushes the camera's own to index 1
// and value 2. Parsing the first must fail without affecting the second.
TEST(Descriptors, BrokenLeadingConfigurationFailsOnlyItself) {
  CameraDefinition def = preset("iso-uvc11");
  std::vector<uint8_t> broken = build_configuration(preset("bulk-uvc10"), 1);
  broken[9 + 8 + 9] = 1;  // the control header's bLength: shorter than any descriptor
  def.leading_configurations.push_back(broken);
  Session s;
  ASSERT_EQ(s.open(def), 0) << "the wrap reads configuration headers only";
  libusb_device* dev = libusb_get_device(s.handle);
  libusb_config_descriptor* cfg = nullptr;
  EXPECT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), LIBUSB_ERROR_IO);
  ASSERT_EQ(libusb_get_config_descriptor(dev, 1, &cfg), 0);
  EXPECT_EQ(cfg->bConfigurationValue, 2);
  libusb_free_config_descriptor(cfg);
  // A busy result, unlike a not-found one, means that interface 1 is known and held by a driver.
  EXPECT_EQ(libusb_claim_interface(s.handle, 1), LIBUSB_ERROR_BUSY)
      << "interfaces are those of the active, second configuration";
}

TEST(Descriptors, FourccGuidsAndIsoPacketSizes) {
  // The GUID of a FOURCC is the code followed by the fixed suffix; YUY2 as the class names it.
  const Guid yuy2 = fourcc_guid("YUY2");
  // The first four bytes are the ASCII codes of Y, U, Y and 2, in reading order.
  const Guid expected = {0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00,
                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  EXPECT_EQ(yuy2, expected);
  struct Case {
    IsoAltSetting alt;
    Speed speed;
    uint32_t bytes;
  };
  // The high-speed cases cover two, one and no extra transactions: 3 x 1024, 2 x 800 and 1 x 128.
  // In the super-speed case the packet size 0x0400 is ignored and the bytes per interval are
  // returned.
  for (const Case& c : {Case{{0x1400, 0}, Speed::High, 3072}, Case{{0x0B20, 0}, Speed::High, 1600},
                        Case{{0x0080, 0}, Speed::High, 128}, Case{{0x0400, 24576}, Speed::Super, 24576}}) {
    EXPECT_EQ(iso_bytes_per_packet(c.alt, c.speed), c.bytes) << std::hex << c.alt.max_packet_size;
  }
}

}  // namespace
}  // namespace usb_standin::testing
