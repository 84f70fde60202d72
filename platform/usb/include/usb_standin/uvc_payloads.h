// Payload generators of the simulated UVC camera: known frames split into payloads with UVC payload
// headers (bHeaderLength, bmHeaderInfo FID 0x01, EOF 0x02, PTS 0x04, SCR 0x08, ERR 0x40, EOH 0x80).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace usb_standin {

inline constexpr uint8_t kUvcFid = 0x01;
inline constexpr uint8_t kUvcEof = 0x02;
inline constexpr uint8_t kUvcPts = 0x04;
inline constexpr uint8_t kUvcScr = 0x08;
inline constexpr uint8_t kUvcErr = 0x40;
inline constexpr uint8_t kUvcEoh = 0x80;

// The twelve bytes by which the 0x05ac:0x8501 camera marks its header payloads.
inline constexpr uint8_t kHeaderMarker[12] = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD,
                                              0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};

struct PayloadOptions {
  size_t max_payload = 0;     // whole payload, header included; 0: no limit (the camera: its own)
  uint8_t header_length = 2;  // 2, 6 (with PTS) or 12 (with PTS and SCR)
  bool end_of_frame = true;   // EOF on the last payload of the frame
  bool error = false;         // ERR on every payload of the frame
  uint32_t pts = 0;           // presentation time written when header_length >= 6
  size_t marker_offset = 2;   // the marker camera: where its header payloads carry the marker
};

// A frame of `size` bytes whose content is fixed by `seed` (different seeds differ in every
// 4-byte word), so a receiver can tell frames and their order apart.
std::vector<uint8_t> test_frame(size_t size, uint32_t seed);

// One payload header.
std::vector<uint8_t> payload_header(uint8_t flags, const PayloadOptions& options);

// Splits a frame into payloads of at most options.max_payload bytes, each with a header whose FID
// bit is `fid`. An empty frame gives one header-only payload.
std::vector<std::vector<uint8_t>> split_frame(std::span<const uint8_t> frame, bool fid,
                                              const PayloadOptions& options);

// The marker camera's form: one header-only payload (marker at marker_offset, 2 or 3) carrying FID,
// then the frame as raw data payloads of at most max_payload bytes (0: one) without a header.
std::vector<std::vector<uint8_t>> split_frame_with_marker(std::span<const uint8_t> frame, bool fid,
                                                          size_t marker_offset, size_t max_payload);

}  // namespace usb_standin
