// Descriptor bytes of the simulated camera, built from its tables.
#include "usb_standin/uvc_descriptors.h"

#include <algorithm>
#include <cstring>

namespace usb_standin {

namespace {

// Descriptor types that mark class-specific interface and endpoint descriptors. The byte after the
// type holds the subtype that tells them apart.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

// A growing descriptor with little-endian field writers.
class Bytes {
 public:
  // Keeps just the low byte, so a count above 255 would wrap. Returning the object lets a
  // descriptor be written as one chain in wire order.
  Bytes& u8(uint32_t v) {
    data_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& raw(const uint8_t* p, size_t n) {
    data_.insert(data_.end(), p, p + n);
    return *this;
  }
  Bytes& append(const std::vector<uint8_t>& v) { return raw(v.data(), v.size()); }
  // Starts a descriptor: bLength is filled in by end().
  size_t begin(uint8_t type) {
    // Returns a position rather than a pointer, because later appends may move the vector's
    // storage.
    size_t at = data_.size();
    u8(0).u8(type);
    return at;
  }
  // The length counts from the position begin() returned, including the length and type bytes. It
  // must be set before the next descriptor is started, and it has one byte, so a descriptor can be
  // at most 255 bytes long.
  void end(size_t at) { data_[at] = static_cast<uint8_t>(data_.size() - at); }
  // Overwrites two bytes already present, for total lengths that are known only once everything
  // behind them has been written.
  void put16(size_t at, uint32_t v) {
    data_[at] = static_cast<uint8_t>(v & 0xFF);
    data_[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
  size_t size() const { return data_.size(); }
  std::vector<uint8_t>& vec() { return data_; }

 private:
  std::vector<uint8_t> data_;
};

bool super_speed(Speed speed) {
  return speed == Speed::Super || speed == Speed::SuperPlus;
}

// At super speed a companion descriptor must directly follow the endpoint descriptor, and it is
// what carries bytes_per_interval. At lower speeds that argument is ignored and seven bytes are
// written.
void endpoint(Bytes& b, uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval,
              const CameraDefinition& def, uint16_t bytes_per_interval) {
  size_t at = b.begin(5);
  b.u8(address).u8(attributes).u16(max_packet).u8(interval);
  b.end(at);
  if (super_speed(def.speed)) {
    size_t c = b.begin(0x30);
    b.u8(0).u8(0).u16(bytes_per_interval);
    b.end(c);
  }
}

void interface_descriptor(Bytes& b, uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t cls,
                          uint8_t subclass, uint8_t protocol) {
  size_t at = b.begin(4);
  b.u8(number).u8(alt).u8(endpoints).u8(cls).u8(subclass).u8(protocol).u8(0);
  b.end(at);
}

// Class-specific descriptors of the control interface (header, terminals, units).
std::vector<uint8_t> control_class_descriptors(const CameraDefinition& def) {
  // The entities form one chain by their ids: input terminal 1 feeds processing unit 2, which
  // feeds extension unit 3, which feeds output terminal 4. Changing an id means changing the
  // source id in the next entity, and for the output terminal the link in the streaming header.
  Bytes b;
  size_t header = b.begin(kCsInterface);
  // The zero after the version is a placeholder for the total length. It sits five bytes into the
  // header, where the put16 at the end fills it in.
  b.u8(1).u16(def.bcd_uvc).u16(0).u32(def.clock_frequency);
  b.u8(static_cast<uint32_t>(def.streaming.size()));
  for (size_t i = 0; i < def.streaming.size(); ++i) {
    b.u8(static_cast<uint32_t>(streaming_interface_number(def, i)));
  }
  b.end(header);

  size_t it = b.begin(kCsInterface);  // camera input terminal
  b.u8(2).u8(1).u16(0x0201).u8(0).u8(0).u16(0).u16(0).u16(0).u8(3).u8(0x0A).u8(0).u8(0);
  b.end(it);

  // The version decides the length of the processing unit: 11 bytes below 0x0110, 12 from there
  // on, and 13 from 0x0150, where the control bitmap grows from two bytes to three.
  const bool uvc15 = def.bcd_uvc >= 0x0150;
  size_t pu = b.begin(kCsInterface);  // processing unit
  b.u8(5).u8(2).u8(1).u16(0).u8(uvc15 ? 3 : 2).u8(0x5B).u8(0x17);
  // The third byte of the control bitmap, announced by the size 3 above. The two conditions must
  // stay in step or a parser misreads the bytes that follow.
  if (uvc15) b.u8(0);
  b.u8(0);
  if (def.bcd_uvc >= 0x0110) b.u8(0);  // bmVideoStandards
  b.end(pu);

  size_t xu = b.begin(kCsInterface);  // extension unit
  static const uint8_t kExtension[16] = {0x41, 0x76, 0x9E, 0xA2, 0x04, 0xDE, 0xE3, 0x47,
                                         0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B};
  b.u8(6).u8(3).raw(kExtension, 16).u8(1).u8(1).u8(2).u8(1).u8(0x01).u8(0);
  b.end(xu);

  size_t ot = b.begin(kCsInterface);  // output terminal towards the streaming interfaces
  b.u8(3).u8(4).u16(0x0101).u8(0).u8(3).u8(0);
  b.end(ot);

  b.put16(header + 5, static_cast<uint32_t>(b.size()));  // wTotalLength of the class descriptors
  return std::move(b.vec());
}

void frame_descriptor(Bytes& b, const FormatDefinition& format, const FrameDefinition& frame, uint8_t index) {
  const bool frame_based = format.kind == FormatKind::FrameBased;
  // The subtype follows the format's kind, because the frame-based layout differs: it has no
  // buffer size and instead carries bytes_per_line after the interval count. Either way 26 bytes
  // come before the intervals.
  const uint8_t subtype = format.kind == FormatKind::Uncompressed ? 5 : frame_based ? 17 : 7;
  const uint32_t default_interval = frame.default_interval;
  // Intervals count units of 100 ns, so 333333 gives 10000000 / 333333 = 30 frames per second. A
  // default interval of zero is taken as 30 to avoid the division.
  const uint32_t fps = default_interval ? 10000000 / default_interval : 30;
  const uint32_t bits = static_cast<uint32_t>(frame.width) * frame.height *
                        (format.kind == FormatKind::Mjpeg ? 16 : format.bits_per_pixel);
  size_t at = b.begin(kCsInterface);
  b.u8(subtype).u8(index).u8(frame.capabilities).u16(frame.width).u16(frame.height);
  // The lower bit rate is that of one frame per second, the upper that of the default rate: 640 x
  // 480 at 16 bits gives 4915200 and, at 30 frames, 147456000. Intervals above one second make fps
  // zero, which counts as 1 here.
  b.u32(bits).u32(bits * (fps ? fps : 1));
  if (!frame_based) b.u32(frame_buffer_size(format, frame));
  b.u32(default_interval);
  // A count of zero tells the parser that a minimum, a maximum and a step follow instead of a
  // list. The descriptor is then 38 bytes long, otherwise 26 plus 4 for each interval.
  b.u8(static_cast<uint32_t>(frame.intervals.size()));
  if (frame_based) b.u32(frame.bytes_per_line);
  if (frame.intervals.empty()) {
    b.u32(frame.min_interval).u32(frame.max_interval).u32(frame.interval_step);
  } else {
    for (uint32_t interval : frame.intervals) b.u32(interval);
  }
  b.end(at);
}

void format_descriptors(Bytes& b, const FormatDefinition& format, uint8_t index) {
  const uint8_t frames = static_cast<uint8_t>(format.frames.size());
  size_t at = b.begin(kCsInterface);
  switch (format.kind) {
    case FormatKind::Uncompressed:
      // The 16 GUID bytes start at offset 5, after length, type, subtype, index and frame count.
      // The whole descriptor has 27 bytes, and the frame-based one below has one more at its end.
      b.u8(4).u8(index).u8(frames).raw(format.guid.data(), 16).u8(format.bits_per_pixel);
      b.u8(1).u8(0).u8(0).u8(0).u8(0);
      break;
    case FormatKind::Mjpeg:
      b.u8(6).u8(index).u8(frames).u8(1).u8(1).u8(0).u8(0).u8(0).u8(0);
      break;
    case FormatKind::FrameBased:
      b.u8(16).u8(index).u8(frames).raw(format.guid.data(), 16).u8(format.bits_per_pixel);
      b.u8(1).u8(0).u8(0).u8(0).u8(0).u8(1);
      break;
  }
  b.end(at);
  for (size_t i = 0; i < format.frames.size(); ++i) {
    // Frame indexes start again at 1 in each format, which is how frame_at reads the indexes of a
    // probe block.
    frame_descriptor(b, format, format.frames[i], static_cast<uint8_t>(i + 1));
  }
  if (format.still_image) {
    size_t still = b.begin(kCsInterface);
    b.u8(3).u8(0).u8(1);
    // The one still size repeats that of the first frame. A format without frames announces 0 x 0.
    const FrameDefinition* first = format.frames.empty() ? nullptr : &format.frames.front();
    b.u16(first ? first->width : 0).u16(first ? first->height : 0).u8(0);
    b.end(still);
  }
  if (format.color_matching) {
    size_t color = b.begin(kCsInterface);
    b.u8(13).u8(1).u8(1).u8(4);
    b.end(color);
  }
}

// Class-specific descriptors of a streaming interface: input header, formats and frames.
std::vector<uint8_t> streaming_class_descriptors(const StreamingDefinition& stream) {
  // Formats and frames are collected apart and appended after the header, whose total length
  // covers both. Format indexes count from 1 in the order of the definition.
  Bytes body;
  for (size_t i = 0; i < stream.formats.size(); ++i) {
    format_descriptors(body, stream.formats[i], static_cast<uint8_t>(i + 1));
  }
  Bytes b;
  size_t header = b.begin(kCsInterface);
  b.u8(1).u8(static_cast<uint32_t>(stream.formats.size())).u16(0).u8(stream.endpoint);
  // The 4 is the id of the output terminal in the control interface, which ties this stream to the
  // entity chain. The final 1 is the size of each format's control entry, so the loop below must
  // write exactly one byte per format.
  b.u8(0).u8(4).u8(0).u8(0).u8(0).u8(1);
  for (size_t i = 0; i < stream.formats.size(); ++i) b.u8(0);
  b.end(header);
  b.append(body.vec());
  // The total length lies at offset 4 here, not at 5 as in the control header, because a one-byte
  // format count stands before it in place of the two-byte version.
  b.put16(header + 4, static_cast<uint32_t>(b.size()));
  return std::move(b.vec());
}

}  // namespace

// Codes shorter than four characters are padded with zero bytes, and longer ones are cut after the
// fourth.
Guid fourcc_guid(std::string_view fourcc) {
  static const uint8_t kSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  Guid guid{};
  std::memcpy(guid.data(), fourcc.data(), std::min<size_t>(fourcc.size(), 4));
  std::memcpy(guid.data() + 4, kSuffix, sizeof(kSuffix));
  return guid;
}

// A negative number in the definition means by position: the first stream becomes interface 1,
// since interface 0 is the control interface. Every place that needs the number has to ask here so
// that descriptors and stream states agree.
int streaming_interface_number(const CameraDefinition& def, size_t index) {
  int own = def.streaming[index].interface_number;
  return own >= 0 ? own : static_cast<int>(index + 1);
}

uint32_t iso_bytes_per_packet(const IsoAltSetting& alt, Speed speed) {
  if (super_speed(speed)) return alt.bytes_per_interval;
  // Bits 0 to 10 hold the packet size and bits 11 and 12 the number of extra transactions. 0x0B20
  // is 800 bytes with one extra, so 1600; 0x1400 is 1024 bytes with two extra, so 3072.
  return (alt.max_packet_size & 0x7FFu) * (((alt.max_packet_size >> 11) & 3u) + 1);
}

uint32_t frame_buffer_size(const FormatDefinition& format, const FrameDefinition& frame) {
  // An explicit size wins. It is needed for formats with zero bits per pixel, such as the H264
  // preset, for which the computation below would give zero.
  if (frame.max_frame_size != 0) return frame.max_frame_size;
  const uint32_t bpp = format.kind == FormatKind::Mjpeg ? 16 : format.bits_per_pixel;
  return static_cast<uint32_t>(frame.width) * frame.height * bpp / 8;
}

std::vector<uint8_t> build_device_descriptor(const CameraDefinition& def, uint8_t num_configurations) {
  Bytes b;
  size_t at = b.begin(1);
  const bool ss = super_speed(def.speed);
  // The class triple 0xEF, 2, 1 announces that the configuration uses an interface association. At
  // super speed the control packet size is given as an exponent, so 9 stands for 512 bytes;
  // otherwise it is the plain 64.
  b.u16(ss ? 0x0320 : 0x0200).u8(0xEF).u8(2).u8(1).u8(ss ? 9 : 64);
  b.u16(def.vendor_id).u16(def.product_id).u16(0x0100).u8(0).u8(0).u8(0).u8(num_configurations);
  b.end(at);
  return std::move(b.vec());
}

std::vector<uint8_t> build_configuration(const CameraDefinition& def, uint8_t configuration_value) {
  Bytes b;
  // The configuration (9 bytes), the association (8) and the control interface (9) come first, so
  // the control class header starts at offset 26. The tests find it by that sum.
  size_t config = b.begin(2);
  b.u16(0).u8(static_cast<uint32_t>(1 + def.streaming.size())).u8(configuration_value).u8(0);
  b.u8(0x80).u8(250);
  b.end(config);

  size_t iad = b.begin(11);
  b.u8(0).u8(static_cast<uint32_t>(1 + def.streaming.size())).u8(14).u8(3).u8(0).u8(0);
  b.end(iad);

  const uint8_t protocol = def.bcd_uvc >= 0x0150 ? 1 : 0;
  // The control interface is fixed at number 0, and its endpoint count must match whether the
  // block below adds the status endpoint.
  interface_descriptor(b, 0, 0, def.status_endpoint ? 1 : 0, def.control_class, 1, protocol);
  b.append(control_class_descriptors(def));
  if (def.status_endpoint) {
    endpoint(b, def.status_endpoint, 0x03, 16, 8, def, 16);
    size_t cs = b.begin(kCsEndpoint);
    b.u8(3).u16(16);
    b.end(cs);
  }

  for (size_t i = 0; i < def.streaming.size(); ++i) {
    const StreamingDefinition& stream = def.streaming[i];
    const auto number = static_cast<uint8_t>(streaming_interface_number(def, i));
    const std::vector<uint8_t> cls = streaming_class_descriptors(stream);
    if (stream.transfer == TransferKind::Bulk) {
      interface_descriptor(b, number, 0, 1, 14, 2, protocol);
      // Bulk endpoints at super speed have a fixed packet size of 1024, so the definition's value
      // is used only at lower speeds.
      const uint16_t packet = super_speed(def.speed) ? 1024 : stream.bulk_max_packet;
      // The position decides where a parser files the class descriptors: before the endpoint they
      // belong to the interface, after it to the endpoint.
      if (stream.descriptors_after_endpoint) {
        endpoint(b, stream.endpoint, 0x02, packet, 0, def, 0);
        b.append(cls);
      } else {
        b.append(cls);
        endpoint(b, stream.endpoint, 0x02, packet, 0, def, 0);
      }
      continue;
    }
    // Alternate setting 0 has no endpoint and so uses no bandwidth. It alone carries the class
    // descriptors; the settings after it, numbered from 1, each add one endpoint with a different
    // capacity.
    interface_descriptor(b, number, 0, 0, 14, 2, protocol);
    b.append(cls);
    for (size_t a = 0; a < stream.iso_alts.size(); ++a) {
      interface_descriptor(b, number, static_cast<uint8_t>(a + 1), 1, 14, 2, protocol);
      endpoint(b, stream.endpoint, 0x05, stream.iso_alts[a].max_packet_size, 1, def,
               stream.iso_alts[a].bytes_per_interval);
    }
  }
  // Filled in last, because the total covers everything written above.
  b.put16(config + 2, static_cast<uint32_t>(b.size()));
  return std::move(b.vec());
}

namespace {

// The first interval becomes the default, so the order of the list matters and it must not be
// empty. The default is read before the list is moved away.
FrameDefinition discrete(uint16_t w, uint16_t h, std::vector<uint32_t> intervals) {
  FrameDefinition f;
  f.width = w;
  f.height = h;
  f.default_interval = intervals.front();
  f.intervals = std::move(intervals);
  return f;
}

FormatDefinition uncompressed(std::string_view fourcc, uint8_t bpp, std::vector<FrameDefinition> frames) {
  FormatDefinition f;
  f.kind = FormatKind::Uncompressed;
  f.guid = fourcc_guid(fourcc);
  f.bits_per_pixel = bpp;
  f.frames = std::move(frames);
  return f;
}

FormatDefinition mjpeg(std::vector<FrameDefinition> frames) {
  FormatDefinition f;
  f.kind = FormatKind::Mjpeg;
  f.frames = std::move(frames);
  return f;
}

}  // namespace

// Returns false for an unknown name and leaves *out_definition untouched.
bool preset_camera(std::string_view name, CameraDefinition* out_definition) {
  CameraDefinition def;
  // Both names share one set of tables. marker-quirk differs just in the vendor and product
  // numbers set below, which switch queue_frame to the marker layout.
  if (name == "bulk-uvc10" || name == "marker-quirk") {
    def.bcd_uvc = 0x0100;
    def.clock_frequency = 30000000;
    StreamingDefinition s;
    s.transfer = TransferKind::Bulk;
    s.max_payload_transfer_size = 0x8000;
    FrameDefinition continuous;
    continuous.width = 640;
    continuous.height = 480;
    continuous.default_interval = 333333;
    continuous.min_interval = 333333;
    continuous.max_interval = 2000000;
    continuous.interval_step = 333333;
    FormatDefinition yuy2 =
        uncompressed("YUY2", 16, {discrete(640, 480, {333333, 666666}), discrete(320, 240, {333333})});
    yuy2.still_image = true;
    yuy2.color_matching = true;
    s.formats = {yuy2, mjpeg({discrete(1280, 720, {333333}), continuous})};
    def.streaming = {s};
    if (name == "marker-quirk") {
      def.vendor_id = 0x05ac;
      def.product_id = 0x8501;
    }
  } else if (name == "iso-uvc11") {
    def.bcd_uvc = 0x0110;
    StreamingDefinition s;
    s.transfer = TransferKind::Isochronous;
    // The capacities are 128, 1024, 1600 and 3072 bytes. The second number of each pair is read
    // only at super speed and stays zero here.
    s.iso_alts = {{0x0080, 0}, {0x0400, 0}, {0x0B20, 0}, {0x1400, 0}};
    s.max_payload_transfer_size = 3072;
    s.formats = {
        uncompressed("YUY2", 16, {discrete(640, 480, {333333, 666666}), discrete(160, 120, {333333})}),
        mjpeg({discrete(640, 480, {333333})})};
    def.streaming = {s};
  } else if (name == "ss-uvc15") {
    def.bcd_uvc = 0x0150;
    def.speed = Speed::Super;
    StreamingDefinition s;
    s.transfer = TransferKind::Isochronous;
    s.iso_alts = {{0x0400, 1024}, {0x0400, 8192}, {0x0400, 24576}};
    s.max_payload_transfer_size = 8192;
    FormatDefinition h264;
    h264.kind = FormatKind::FrameBased;
    h264.guid = fourcc_guid("H264");
    h264.bits_per_pixel = 0;
    FrameDefinition big = discrete(1920, 1080, {333333});
    // Required because this format has zero bits per pixel: the buffer size is 1036800 bytes
    // instead of a computed zero.
    big.max_frame_size = 1920 * 1080 / 2;
    h264.frames = {big};
    s.formats = {h264, uncompressed("NV12", 12, {discrete(640, 480, {333333})})};
    def.streaming = {s};
  } else if (name == "two-streams") {
    StreamingDefinition first;
    // The two streams need different endpoint addresses, since endpoint_active finds a stream by
    // its endpoint and stops at the first match.
    first.endpoint = 0x81;
    first.formats = {uncompressed("YUY2", 16, {discrete(640, 480, {333333})})};
    StreamingDefinition second;
    second.endpoint = 0x82;
    second.formats = {mjpeg({discrete(1280, 720, {333333})})};
    def.streaming = {first, second};
  } else {
    return false;
  }
  *out_definition = std::move(def);
  return true;
}

}  // namespace usb_standin
