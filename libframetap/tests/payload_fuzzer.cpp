// A stream of arbitrary payloads through the reassembly of a stream record. The first byte picks
// the marker camera's rules (bit 0); then each payload is a u16 length and its bytes, where a length
// with the top bit set repeats the next byte (length & 0x7FFF) x 1024 times, so frames can reach
// the 16 MiB cut. Every publish moves the sequence by one, no frame exceeds the buffer and no
// more bytes come out than went in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frametap/uvc.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

uvc_stream* make_stream(uvc_camera_handle* camera) {
  auto* stream = static_cast<uvc_stream*>(calloc(1, sizeof(uvc_stream)));
  stream->camera = camera;
  stream->fill_buffer = static_cast<uint8_t*>(malloc(UVC_FRAME_BUFFER_SIZE));
  stream->held_buffer = static_cast<uint8_t*>(malloc(UVC_FRAME_BUFFER_SIZE));
  pthread_mutex_init(&stream->lock, nullptr);
  pthread_cond_init(&stream->condition, nullptr);
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uvc_camera_handle camera{};
  static uvc_stream* stream = make_stream(&camera);
  if (size < 1) return 0;
  camera.header_marker_quirk = data[0] & 1;
  stream->sequence = 1;
  stream->last_fid = 0;
  stream->fill_bytes = 0;
  stream->held_sequence = 0;
  size_t fed = 0, published = 0;
  // Kept from input to input: a repeated payload of megabytes then costs no fresh pages, and one of
  // a byte already repeated as far is not written again. It is the buffer's tail, so that a read past
  // the payload still leaves the allocation, as a literal payload is a block of its own size.
  static std::vector<uint8_t> repeated;
  static int repeated_byte = -1;
  for (size_t at = 1; at + 2 <= size;) {
    const unsigned length = data[at] | (data[at + 1] << 8);
    at += 2;
    std::vector<uint8_t> literal;
    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
    if (length & 0x8000) {
      if (at >= size) break;
      payload_size = static_cast<size_t>(length & 0x7FFF) * 1024;
      if (data[at] != repeated_byte || payload_size > repeated.size()) {
        repeated_byte = data[at];
        repeated.assign(std::max(payload_size, repeated.size()), data[at]);
      }
      payload = repeated.data() + repeated.size() - payload_size;
      ++at;
    } else {
      payload_size = length < size - at ? length : size - at;
      literal.assign(data + at, data + at + payload_size);
      payload = literal.data();
      at += payload_size;
    }
    const uint32_t before = stream->held_sequence;
    uvc_payload_process(stream, payload, payload_size);
    fed += payload_size;
    if (stream->held_sequence != before) {
      check(stream->held_sequence == before + 1 || stream->held_sequence == before + 2, "sequence step");
      check(stream->held_bytes > 0, "no empty frame");
      published += stream->held_bytes;
    }
    check(stream->held_bytes <= UVC_FRAME_BUFFER_SIZE && stream->fill_bytes <= UVC_FRAME_BUFFER_SIZE,
          "frame bound");
    check(published + stream->fill_bytes <= fed, "bytes out within bytes in");
    check(stream->sequence == stream->held_sequence + 1, "filling the frame after the held one");
  }
  return 0;
}
