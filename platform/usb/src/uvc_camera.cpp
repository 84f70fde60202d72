// The simulated camera's video controls and streams.
#include "usb_standin/uvc_camera.h"

#include <algorithm>
#include <type_traits>

namespace usb_standin {

namespace {

// Writes the low n bytes of v, least significant first. Bytes that would fall past the end of b
// are dropped rather than written, so the one field table below also serves a 26-byte block: its
// fields at offsets 26 to 33 simply vanish.
void put(std::vector<uint8_t>& b, size_t at, uint32_t v, size_t n) {
  for (size_t i = 0; i < n && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The reverse of put: bytes past the end of b read as zero. A 26-byte block therefore decodes with
// dwClockFrequency and the four fields after it at zero.
uint32_t get(std::span<const uint8_t> b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// A non-empty interval list decides alone, and the range fields are not looked at. With an empty
// list the interval must lie on the grid that starts at min_interval: for minimum 333333 and step
// 333333, 666666 is accepted, while 500000 leaves a remainder of 166667 and is refused.
bool interval_supported(const FrameDefinition& frame, uint32_t interval) {
  if (!frame.intervals.empty()) {
    return std::find(frame.intervals.begin(), frame.intervals.end(), interval) != frame.intervals.end();
  }
  if (interval < frame.min_interval || interval > frame.max_interval) return false;
  // A step of zero has to be handled before the modulo below, which would otherwise divide by
  // zero. Only the minimum itself then counts as supported.
  if (frame.interval_step == 0) return interval == frame.min_interval;
  return (interval - frame.min_interval) % frame.interval_step == 0;
}

// Looks at the whole list, because its order is not fixed: discrete() takes the first entry as the
// default interval, whatever its size.
uint32_t largest_interval(const FrameDefinition& frame) {
  if (frame.intervals.empty()) return frame.max_interval;
  return *std::max_element(frame.intervals.begin(), frame.intervals.end());
}

// Both indexes are one-based as in the descriptors, so 0 and anything past the count give nullptr.
// *out_format is written only on success; callers start it at nullptr and must not use it unless a
// frame came back.
const FrameDefinition* frame_at(const StreamingDefinition& stream, uint8_t format_index, uint8_t frame_index,
                                const FormatDefinition** out_format) {
  if (format_index == 0 || format_index > stream.formats.size()) return nullptr;
  const FormatDefinition& format = stream.formats[format_index - 1];
  if (frame_index == 0 || frame_index > format.frames.size()) return nullptr;
  *out_format = &format;
  return &format.frames[frame_index - 1];
}

// The probe/commit block: each field at its offset, with its width in bytes.
template <class Probe, class F>
void for_each_probe_field(Probe& c, F&& f) {
  // This table is the single place that knows the block's layout. Encoding and decoding both run
  // through it, so a changed offset or width applies to both directions at once.
  f(0, 2, c.bmHint);
  f(2, 1, c.bFormatIndex);
  f(3, 1, c.bFrameIndex);
  f(4, 4, c.dwFrameInterval);
  f(8, 2, c.wKeyFrameRate);
  f(10, 2, c.wPFrameRate);
  f(12, 2, c.wCompQuality);
  f(14, 2, c.wCompWindowSize);
  f(16, 2, c.wDelay);
  f(18, 4, c.dwMaxVideoFrameSize);
  f(22, 4, c.dwMaxPayloadTransferSize);
  // The five fields from here on start at offset 26 or later, beyond the end of the shorter block
  // that probe_block_length() picks for versions below 0x0110.
  f(26, 4, c.dwClockFrequency);
  f(30, 1, c.bmFramingInfo);
  f(31, 1, c.bPreferedVersion);
  f(32, 1, c.bMinVersion);
  f(33, 1, c.bMaxVersion);
}

}  // namespace

// The caller's length decides which fields make it into the block, since put drops the rest. Bytes
// that no field covers stay zero.
std::vector<uint8_t> encode_probe(const ProbeControl& c, size_t length) {
  std::vector<uint8_t> b(length, 0);
  for_each_probe_field(c, [&](size_t at, size_t n, uint32_t value) { put(b, at, value, n); });
  return b;
}

ProbeControl decode_probe(std::span<const uint8_t> b) {
  ProbeControl c;
  // The field arrives by reference with its own type, so the 32-bit value from get is narrowed to
  // exactly that type. The widths in the table must match the member types, or high bytes would be
  // lost here.
  for_each_probe_field(c, [&](size_t at, size_t n, auto& field) {
    field = static_cast<std::remove_reference_t<decltype(field)>>(get(b, at, n));
  });
  return c;
}

std::shared_ptr<UvcCamera> UvcCamera::create(CameraDefinition def) {
  std::vector<std::vector<uint8_t>> configs = def.leading_configurations;
  // The camera's own configuration comes after the leading ones and takes the next value: with one
  // leading configuration it gets value 2 and is the active one.
  const auto active = static_cast<uint8_t>(configs.size() + 1);
  std::vector<uint8_t> own = build_configuration(def, active);
  if (def.patch_configuration) {
    def.patch_configuration(own);
    // The patch may have inserted or removed bytes, so the total length at offset 2 is rewritten
    // from the real size. With fewer than four bytes there is no such field to write.
    if (own.size() >= 4) put(own, 2, static_cast<uint32_t>(own.size()), 2);
  }
  configs.push_back(std::move(own));
  std::vector<uint8_t> device = build_device_descriptor(def, static_cast<uint8_t>(configs.size()));
  // def is moved from here on. Both descriptors had to be built from it before this point, and the
  // code below reads camera->def_ instead.
  std::shared_ptr<UvcCamera> camera(
      new UvcCamera(std::move(def), std::move(device), std::move(configs), active));
  // An empty name leaves the interfaces without a driver. Otherwise the control interface 0 and
  // each streaming interface get it, before the device file is opened.
  if (!camera->def_.kernel_driver.empty()) {
    camera->set_kernel_driver(0, camera->def_.kernel_driver);
    for (const auto& [number, state] : camera->streams_) {
      camera->set_kernel_driver(number, camera->def_.kernel_driver);
    }
  }
  // If opening fails, the caller gets nullptr and the half-built camera is released with the local
  // pointer.
  if (!camera->open_device_file()) return nullptr;
  return camera;
}

// The base class is initialised before def_, so def.speed is read while def is still whole; def is
// moved into def_ afterwards. The loop then keys the stream states by interface number and stores
// the index that leads back to the definition. Two streams with the same number would share one
// state, pointing at the later definition.
UvcCamera::UvcCamera(CameraDefinition def, std::vector<uint8_t> device,
                     std::vector<std::vector<uint8_t>> configs, uint8_t active)
    : UsbDevice(std::move(device), std::move(configs), active, def.speed), def_(std::move(def)) {
  for (size_t i = 0; i < def_.streaming.size(); ++i) {
    streams_[static_cast<uint8_t>(streaming_interface_number(def_, i))].definition_index = i;
  }
}

size_t UvcCamera::probe_block_length() const {
  return def_.bcd_uvc < 0x0110 ? 26 : 34;
}

// Finds a stream's definition and its mutable state by interface number. Both results point into
// members, and queue_frame and queue_test_frames hold mutex_ for as long as they use them. For an
// unknown interface the result is nullptr and *out_state is left as it was.
const StreamingDefinition* UvcCamera::streaming_locked(uint8_t interface, StreamState** out_state) {
  auto it = streams_.find(interface);
  if (it == streams_.end()) return nullptr;
  if (out_state != nullptr) *out_state = &it->second;
  return &def_.streaming[it->second.definition_index];
}

// Asks for the first frame of the first format and lets negotiate fill in the sizes, and the
// interval if the initial one is not supported.
ProbeControl UvcCamera::default_probe(const StreamingDefinition& stream) const {
  ProbeControl asked;
  asked.bFormatIndex = 1;
  asked.bFrameIndex = 1;
  return negotiate(stream, asked);
}

// Turns what the host asked for into something the stream offers. Fields not assigned here, such
// as bmHint and wDelay, go back as they came. Asking the bulk-uvc10 preset for format 2, frame 1
// at interval 500000 keeps the indexes and returns 333333, the only interval of that frame.
ProbeControl UvcCamera::negotiate(const StreamingDefinition& stream, ProbeControl c) const {
  const FormatDefinition* format = nullptr;
  const FrameDefinition* frame = frame_at(stream, c.bFormatIndex, c.bFrameIndex, &format);
  // One bad index resets both: format 2 with frame 9 becomes format 1 with frame 1, not the first
  // frame of format 2.
  if (frame == nullptr) {
    c.bFormatIndex = 1;
    c.bFrameIndex = 1;
    frame = frame_at(stream, 1, 1, &format);
  }
  // frame is still null here if the stream's first format is missing or has no frames. The
  // interval then stays as asked and the frame size below becomes zero.
  if (frame != nullptr && !interval_supported(*frame, c.dwFrameInterval)) {
    c.dwFrameInterval = frame->default_interval;
  }
  c.dwMaxVideoFrameSize =
      frame == nullptr || stream.answer_zero_frame_size ? 0 : frame_buffer_size(*format, *frame);
  c.dwMaxPayloadTransferSize = stream.max_payload_transfer_size;
  // These fields lie past offset 26, so they are set only when the block is long enough to carry
  // them.
  if (probe_block_length() >= 34) {
    c.dwClockFrequency = def_.clock_frequency;
    c.bmFramingInfo = 0x03;
    c.bPreferedVersion = 1;
    c.bMinVersion = 1;
    c.bMaxVersion = 1;
  }
  return c;
}

// Takes the maximum of each field separately, so the result need not describe a mode that exists:
// with three frames in format 1 and one in format 2 it reports format 2, frame 3. Starting from
// default_probe keeps the payload size and version fields.
ProbeControl UvcCamera::maximum_probe(const StreamingDefinition& stream) const {
  ProbeControl c = default_probe(stream);
  c.bFormatIndex = static_cast<uint8_t>(stream.formats.size());
  c.bFrameIndex = 0;
  c.dwFrameInterval = 0;
  c.dwMaxVideoFrameSize = 0;
  for (const auto& format : stream.formats) {
    c.bFrameIndex = std::max<uint8_t>(c.bFrameIndex, static_cast<uint8_t>(format.frames.size()));
    for (const auto& frame : format.frames) {
      c.dwFrameInterval = std::max(c.dwFrameInterval, largest_interval(frame));
      c.dwMaxVideoFrameSize = std::max(c.dwMaxVideoFrameSize, frame_buffer_size(format, frame));
    }
  }
  c.wKeyFrameRate = 0xFFFF;
  c.wPFrameRate = 0xFFFF;
  c.wCompQuality = 10000;
  c.wCompWindowSize = 0xFFFF;
  c.wDelay = 0xFFFF;
  return c;
}

ControlReply UvcCamera::handle_class_control(const SetupPacket& setup, std::span<const uint8_t> out) {
  // Masking off the direction bit lets one test accept both 0x21 (host to device) and 0xA1 (device
  // to host).
  const bool class_to_interface = (setup.bmRequestType & 0x7F) == 0x21;
  const auto interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
  StreamState* state = nullptr;
  const StreamingDefinition* stream = streaming_locked(interface, &state);
  // The high byte of wIndex names a unit or terminal and must be zero for a request to the
  // streaming interface itself. Everything else, including requests to the control interface,
  // stalls.
  if (!class_to_interface || stream == nullptr || (setup.wIndex >> 8) != 0 ||
      (setup.wValue != kProbeControl && setup.wValue != kCommitControl)) {
    return ControlReply::stalled();
  }
  const bool probe = setup.wValue == kProbeControl;
  const size_t length = probe_block_length();
  // A reference into the stored state, so the assignments below change what later requests and the
  // streaming methods see.
  std::vector<uint8_t>& current = probe ? state->probe : state->commit;
  switch (setup.bRequest) {
    case kUvcSetCur:
      // The length must match exactly, 26 or 34 bytes. A wrong one stalls and leaves the stored
      // block unchanged.
      if (out.size() != length) return ControlReply::stalled();
      if (probe) {
        current = encode_probe(negotiate(*stream, decode_probe(out)), length);
      } else {
        // The commit block is kept byte for byte, without negotiation. Its being non-empty is also
        // the mark that the stream is committed, which endpoint_active, payload_limit_locked and
        // queue_test_frames test.
        current.assign(out.begin(), out.end());
      }
      return ControlReply::with({});
    case kUvcGetCur:
      // Until the first SET_CUR the stored block is empty and the defaults are computed for the
      // answer. They are not stored, so reading the commit control does not commit the stream.
      return ControlReply::with(current.empty() ? encode_probe(default_probe(*stream), length) : current);
    case kUvcGetMin:
    case kUvcGetDef:
      return ControlReply::with(encode_probe(default_probe(*stream), length));
    case kUvcGetMax:
      // A block given to set_probe_max is returned as it is, whatever its length or content.
      if (!state->max_override.empty()) return ControlReply::with(state->max_override);
      return ControlReply::with(encode_probe(maximum_probe(*stream), length));
    case kUvcGetLen:
      // The length goes out as two bytes, low byte first. Both possible lengths fit in one byte,
      // so the high byte is fixed at zero.
      return ControlReply::with({static_cast<uint8_t>(length), 0});
    case kUvcGetInfo:
      return ControlReply::with({0x03});
    default:
      return ControlReply::stalled();
  }
}

bool UvcCamera::endpoint_active(uint8_t endpoint) const {
  for (const auto& [number, state] : streams_) {
    const StreamingDefinition& stream = def_.streaming[state.definition_index];
    if (stream.endpoint != endpoint) continue;
    // The first stream with this endpoint address decides. Without a commit it is inactive; after
    // one, a bulk endpoint is active at once, while an isochronous one also needs a non-zero
    // alternate setting.
    if (state.commit.empty()) return false;
    return stream.transfer == TransferKind::Bulk || alt_setting_locked(number) > 0;
  }
  return true;  // the status endpoint
}

std::vector<uint8_t> UvcCamera::probe_state(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(interface);
  return it == streams_.end() ? std::vector<uint8_t>() : it->second.probe;
}

std::vector<uint8_t> UvcCamera::commit_state(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(interface);
  return it == streams_.end() ? std::vector<uint8_t>() : it->second.commit;
}

// Passing an empty block removes the override, and the computed maximum is reported again. An
// unknown interface is ignored.
void UvcCamera::set_probe_max(uint8_t interface, std::vector<uint8_t> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(interface);
  if (it != streams_.end()) it->second.max_override = std::move(block);
}

// Takes no lock: it reads only the interface keys and definition_index, which the constructor
// fills in. An unknown interface gives 0.
uint8_t UvcCamera::data_endpoint(uint8_t interface) const {
  auto it = streams_.find(interface);
  return it == streams_.end() ? 0 : def_.streaming[it->second.definition_index].endpoint;
}

size_t UvcCamera::payload_limit(uint8_t interface) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return payload_limit_locked(interface);
}

// Zero means that no limit is known yet: nothing committed, or an isochronous stream still on
// alternate setting 0. For bulk the committed size counts alone; for isochronous the packet
// capacity caps it. The iso-uvc11 preset with 3072 committed is limited to 1600 on setting 3 and
// to 3072 on setting 4.
size_t UvcCamera::payload_limit_locked(uint8_t interface) const {
  auto it = streams_.find(interface);
  if (it == streams_.end() || it->second.commit.empty()) return 0;
  const StreamingDefinition& stream = def_.streaming[it->second.definition_index];
  const size_t committed = decode_probe(it->second.commit).dwMaxPayloadTransferSize;
  if (stream.transfer == TransferKind::Bulk) return committed;
  const int alt = alt_setting_locked(interface);
  // Alternate setting 1 is the first entry of iso_alts, hence the minus one below and the upper
  // bound checked here.
  if (alt <= 0 || static_cast<size_t>(alt) > stream.iso_alts.size()) return 0;
  const size_t packet = iso_bytes_per_packet(stream.iso_alts[static_cast<size_t>(alt) - 1], def_.speed);
  return committed == 0 ? packet : std::min(committed, packet);
}

void UvcCamera::queue_payloads(uint8_t interface, const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<InEvent> events;
  for (const auto& p : payloads) events.push_back(InEvent::payload(p));
  queue_in(data_endpoint(interface), std::move(events));
}

void UvcCamera::queue_frame(uint8_t interface, std::span<const uint8_t> frame, PayloadOptions options) {
  std::vector<std::vector<uint8_t>> payloads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StreamState* state = nullptr;
    const StreamingDefinition* stream = streaming_locked(interface, &state);
    if (stream == nullptr) return;
    // The caller's limit comes first, then the committed one, then the definition's. The last step
    // lets a frame be queued and split before the host has committed anything.
    if (options.max_payload == 0) options.max_payload = payload_limit_locked(interface);
    if (options.max_payload == 0) options.max_payload = stream->max_payload_transfer_size;
    // The split is chosen by the vendor and product numbers, which the marker-quirk preset sets.
    // On that path just marker_offset and max_payload are used from the options; error, pts and
    // header_length have no effect.
    const bool marker = def_.vendor_id == 0x05ac && def_.product_id == 0x8501;
    payloads = marker ? split_frame_with_marker(frame, state->fid, options.marker_offset, options.max_payload)
                      : split_frame(frame, state->fid, options);
    // The frame bit flips once per queued frame, not per payload, so a receiver can tell two
    // consecutive frames apart even when end_of_frame is off.
    state->fid = !state->fid;
  }
  queue_payloads(interface, payloads);
}

std::vector<std::vector<uint8_t>> UvcCamera::queue_test_frames(uint8_t interface, unsigned count,
                                                               PayloadOptions options) {
  std::vector<std::vector<uint8_t>> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StreamState* state = nullptr;
    const StreamingDefinition* stream = streaming_locked(interface, &state);
    // Without a commit there is no frame size to work from, so nothing is queued and the result is
    // empty.
    if (stream == nullptr || state->commit.empty()) return {};
    const ProbeControl committed = decode_probe(state->commit);
    const FormatDefinition* format = nullptr;
    const FrameDefinition* frame = frame_at(*stream, committed.bFormatIndex, committed.bFrameIndex, &format);
    if (frame == nullptr) return {};
    const size_t full = frame_buffer_size(*format, *frame);
    for (unsigned i = 0; i < count; ++i) {
      // The counter lives in the stream state and goes on across calls, so a later call does not
      // repeat the content of earlier frames.
      const uint32_t number = ++state->frames_queued;
      // Compressed frames vary in size below the buffer size; uncompressed ones fill it.
      const size_t size = format->kind == FormatKind::Uncompressed ? full : full / 4 + number % 7;
      // The interface number fills the top byte of the seed, which keeps the frames of two streams
      // apart: frame 5 of interface 1 has seed 0x01000005. A compressed frame whose buffer size is
      // 1843200 has 460803 bytes as number 3.
      frames.push_back(test_frame(size, (static_cast<uint32_t>(interface) << 24) | number));
    }
  }
  // queue_frame locks mutex_ itself and the mutex is not recursive, so the frames are built first
  // and queued after the lock above has been released.
  for (const auto& f : frames) queue_frame(interface, f, options);
  return frames;
}

void UvcCamera::queue_status(InEvent event) {
  queue_in(def_.status_endpoint, std::move(event));
}

}  // namespace usb_standin
