// Payloads of the simulated camera.
#include "usb_standin/uvc_payloads.h"

#include <algorithm>

namespace usb_standin {

// The content depends on size and seed alone, so a receiver's copy can be checked against a frame
// built again with the same arguments.
std::vector<uint8_t> test_frame(size_t size, uint32_t seed) {
  std::vector<uint8_t> frame(size);
  for (size_t i = 0; i < size; ++i) {
    // Word i is seed * odd + i * K, so two seeds give different words everywhere.
    uint32_t word = seed * 0x9E3779B1u + static_cast<uint32_t>(i / 4) * 0x01000193u;
    // Bytes are taken from the word by shifting, so the result is the same on any host. A size
    // that is no multiple of four ends inside a word.
    frame[i] = static_cast<uint8_t>(word >> (8 * (i % 4)));
  }
  return frame;
}

// The header length selects the optional fields: from 6 bytes on it holds the time stamp, from 12
// also the clock reference. The flag bits are set along with them, so the header never announces a
// field it has no room for.
std::vector<uint8_t> payload_header(uint8_t flags, const PayloadOptions& options) {
  const uint8_t length = std::max<uint8_t>(options.header_length, 2);
  std::vector<uint8_t> header(length, 0);
  header[0] = length;
  uint8_t info = static_cast<uint8_t>(flags | kUvcEoh);
  if (length >= 6) {
    info |= kUvcPts;
    for (int i = 0; i < 4; ++i) header[2 + i] = static_cast<uint8_t>(options.pts >> (8 * i));
  }
  if (length >= 12) {
    info |= kUvcScr;
    const uint32_t stc = options.pts + 1000;
    for (int i = 0; i < 4; ++i) header[6 + i] = static_cast<uint8_t>(stc >> (8 * i));
    header[10] = 0x2A;  // SOF counter
  }
  header[1] = info;
  return header;
}

std::vector<std::vector<uint8_t>> split_frame(std::span<const uint8_t> frame, bool fid,
                                              const PayloadOptions& options) {
  const size_t header_length = std::max<uint8_t>(options.header_length, 2);
  size_t chunk = std::max<size_t>(frame.size(), 1);
  if (options.max_payload != 0) {
    // A limit no larger than the header still yields one data byte per payload, so the loop moves
    // forward. A 10-byte frame with limit 8 and a 2-byte header gives chunks of 6 and 4.
    chunk = options.max_payload > header_length ? options.max_payload - header_length : 1;
  }
  std::vector<std::vector<uint8_t>> payloads;
  size_t offset = 0;
  // The body runs at least once, so an empty frame still produces one payload with just the
  // header, which can carry the end-of-frame flag.
  do {
    const size_t n = std::min(chunk, frame.size() - offset);
    const bool last = offset + n == frame.size();
    uint8_t flags = fid ? kUvcFid : 0;
    if (options.error) flags |= kUvcErr;
    if (last && options.end_of_frame) flags |= kUvcEof;
    std::vector<uint8_t> payload = payload_header(flags, options);
    payload.insert(payload.end(), frame.begin() + static_cast<ptrdiff_t>(offset),
                   frame.begin() + static_cast<ptrdiff_t>(offset + n));
    payloads.push_back(std::move(payload));
    offset += n;
  } while (offset < frame.size());
  return payloads;
}

// The header travels alone in the first payload, and the data payloads after it have none, so each
// can use the full max_payload. An empty frame gives the header alone. The marker's end must stay
// within 255 bytes, because the length is stored in one byte.
std::vector<std::vector<uint8_t>> split_frame_with_marker(std::span<const uint8_t> frame, bool fid,
                                                          size_t marker_offset, size_t max_payload) {
  const size_t header_length = marker_offset + sizeof(kHeaderMarker);
  std::vector<uint8_t> header(header_length, 0);
  header[0] = static_cast<uint8_t>(header_length);
  header[1] = static_cast<uint8_t>(kUvcEoh | (fid ? kUvcFid : 0));
  std::copy(std::begin(kHeaderMarker), std::end(kHeaderMarker),
            header.begin() + static_cast<ptrdiff_t>(marker_offset));
  std::vector<std::vector<uint8_t>> payloads{header};
  const size_t chunk = max_payload != 0 ? max_payload : std::max<size_t>(frame.size(), 1);
  for (size_t offset = 0; offset < frame.size(); offset += chunk) {
    const size_t n = std::min(chunk, frame.size() - offset);
    payloads.emplace_back(frame.begin() + static_cast<ptrdiff_t>(offset),
                          frame.begin() + static_cast<ptrdiff_t>(offset + n));
  }
  return payloads;
}

}  // namespace usb_standin
