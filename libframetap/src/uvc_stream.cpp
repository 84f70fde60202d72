// Stream negotiation through the probe and commit controls, the 40 transfers in flight, payload
// reassembly into frames, publishing by buffer swap and the frame-delivery thread.
#include <cstdlib>
#include <cstring>
#include <new>

#include "uvc_internal.h"

namespace {

// Turns a requested size and rate into a running video stream. Negotiation finds a matching frame
// and probes the camera; creating a stream claims its interface, commits the parameters and
// allocates two frame buffers; beginning it fills the transfer slots and starts the frame thread.
// Transfer completions append payloads to fill_buffer, publishing swaps it with held_buffer, and
// the frame thread copies the held frame and calls back without the lock. The lock guards the held
// frame and the slots, while the fill side belongs to the completions. Ending cancels the
// transfers, waits until the slots are empty and then joins the thread.
constexpr uint8_t kRequestTypeSet = 0x21;
constexpr uint8_t kRequestTypeGet = 0xA1;
constexpr size_t kShortProbeLength = 26;  // below UVC 1.1
constexpr size_t kLongProbeLength = 34;
constexpr uint32_t kIntervalsPerSecond = 10000000;  // intervals are in 100 ns units

constexpr uint8_t kHeaderFid = 0x01;
constexpr uint8_t kHeaderEof = 0x02;
constexpr uint8_t kHeaderErr = 0x40;
constexpr uint8_t kHeaderMarker[12] = {0x11, 0x22, 0x33, 0x44, 0xDE, 0xAD,
                                       0xBE, 0xEF, 0xDE, 0xAD, 0xFA, 0xCE};
// Two leading bytes plus the 12 marker bytes. A marker at offset 3 needs 15 bytes, hence the
// strict comparison in uvc_payload_process.
constexpr size_t kMarkerPayloadMin = 14;

size_t probe_length(const uvc_camera_handle* handle) {
  // Version 0x0100 gives 26 bytes, 0x0110 and later 34.
  return handle->info->bcdUVC < 0x0110 ? kShortProbeLength : kLongProbeLength;
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  // Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The fields sit at fixed offsets without padding, so the block is written by offset and not
// copied from the struct. The short form ends after dwMaxPayloadTransferSize, at 22 + 4 = 26
// bytes.
void encode_probe(const uvc_stream_params& params, uint8_t* block, size_t length) {
  put_u16(block + 0, params.bmHint);
  block[2] = params.bFormatIndex;
  block[3] = params.bFrameIndex;
  put_u32(block + 4, params.dwFrameInterval);
  put_u16(block + 8, params.wKeyFrameRate);
  put_u16(block + 10, params.wPFrameRate);
  put_u16(block + 12, params.wCompQuality);
  put_u16(block + 14, params.wCompWindowSize);
  put_u16(block + 16, params.wDelay);
  put_u32(block + 18, params.dwMaxVideoFrameSize);
  put_u32(block + 22, params.dwMaxPayloadTransferSize);
  if (length == kLongProbeLength) {
    put_u32(block + 26, params.dwClockFrequency);
    block[30] = params.bmFramingInfo;
    block[31] = params.bPreferedVersion;
    block[32] = params.bMinVersion;
    block[33] = params.bMaxVersion;
  }
}

void decode_probe(const uint8_t* block, size_t length, uvc_stream_params* params) {
  params->bmHint = uvc_get_u16(block + 0);
  params->bFormatIndex = block[2];
  params->bFrameIndex = block[3];
  params->dwFrameInterval = uvc_get_u32(block + 4);
  params->wKeyFrameRate = uvc_get_u16(block + 8);
  params->wPFrameRate = uvc_get_u16(block + 10);
  params->wCompQuality = uvc_get_u16(block + 12);
  params->wCompWindowSize = uvc_get_u16(block + 14);
  params->wDelay = uvc_get_u16(block + 16);
  params->dwMaxVideoFrameSize = uvc_get_u32(block + 18);
  params->dwMaxPayloadTransferSize = uvc_get_u32(block + 22);
  // In the short form these fields are not in the block and keep what params already held.
  if (length == kLongProbeLength) {
    params->dwClockFrequency = uvc_get_u32(block + 26);
    params->bmFramingInfo = block[30];
    params->bPreferedVersion = block[31];
    params->bMinVersion = block[32];
    params->bMaxVersion = block[33];
  }
}

// The interval of a frame for a rate; false when the frame offers none. A zero interval in a
// discrete list is never taken (it stands for no rate at all).
bool pick_interval(const uvc_frame_desc* frame, int fps, uint32_t* out_interval) {
  if (frame->bFrameIntervalType > 0) {
    for (size_t i = 0; i < frame->bFrameIntervalType; ++i) {
      uint32_t interval = frame->intervals[i];
      if (interval == 0) continue;
      // A rate of 0 takes the first usable interval. The division rounds down, so 333333 matches
      // 30 fps, while 333334 gives 29 and does not.
      if (fps == 0 || kIntervalsPerSecond / interval == static_cast<uint32_t>(fps)) {
        *out_interval = interval;
        return true;
      }
    }
    return false;
  }
  // No discrete list: the frame gives a range and a step. A rate of 30 asks for interval 333333.
  const uint32_t target = fps > 0 ? kIntervalsPerSecond / static_cast<uint32_t>(fps) : 0;
  if (target < frame->dwMinFrameInterval || target > frame->dwMaxFrameInterval) return false;
  // Cannot wrap, as the range check above put target at or above the minimum.
  const uint32_t above_min = target - frame->dwMinFrameInterval;
  // The target must lie a whole number of steps above the minimum: with minimum 166666 and step
  // 166667, 333333 fits. Testing the step for 0 first avoids a division by zero.
  if (above_min != 0 && (frame->dwFrameIntervalStep == 0 || above_min % frame->dwFrameIntervalStep != 0)) {
    return false;
  }
  *out_interval = target;
  return true;
}

int slot_of(const uvc_stream* stream, const libusb_transfer* transfer) {
  for (int i = 0; i < UVC_TRANSFER_COUNT; ++i) {
    if (stream->transfers[i] == transfer) return i;
  }
  return -1;
}

// Emptying the slot and broadcasting is what uvc_stream_end waits for. The frame thread shares the
// condition and simply checks its own state again.
void free_slot_locked(uvc_stream* stream, int slot) {
  libusb_free_transfer(stream->transfers[slot]);
  free(stream->transfer_buffers[slot]);
  stream->transfers[slot] = nullptr;
  stream->transfer_buffers[slot] = nullptr;
  pthread_cond_broadcast(&stream->condition);
}

void free_slots_from_locked(uvc_stream* stream, int first) {
  for (int i = first; i < UVC_TRANSFER_COUNT; ++i) {
    // A failed allocation can leave a slot with just one of its two parts, so either one is reason
    // to free it.
    if (stream->transfers[i] || stream->transfer_buffers[i]) free_slot_locked(stream, i);
  }
}

bool all_slots_empty(const uvc_stream* stream) {
  for (const libusb_transfer* t : stream->transfers) {
    if (t) return false;
  }
  return true;
}

// Resubmits a transfer while the stream runs (checked under the lock, where stop cancels), or
// frees it.
void resubmit_or_free(uvc_stream* stream, libusb_transfer* transfer) {
  pthread_mutex_lock(&stream->lock);
  // uvc_stream_end clears running and cancels under this same lock. A transfer resubmitted before
  // that is therefore cancelled, and one that comes later sees running false and is freed.
  if (!stream->running.load() || libusb_submit_transfer(transfer) != LIBUSB_SUCCESS) {
    int slot = slot_of(stream, transfer);
    if (slot >= 0) free_slot_locked(stream, slot);
  }
  pthread_mutex_unlock(&stream->lock);
}

void LIBUSB_CALL uvc_transfer_done(libusb_transfer* transfer) {
  auto* stream = static_cast<uvc_stream*>(transfer->user_data);
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      // Bulk transfers are allocated with no isochronous packets and carry a single payload.
      if (transfer->num_iso_packets == 0) {
        uvc_payload_process(stream, transfer->buffer, static_cast<size_t>(transfer->actual_length));
      } else {
        // Packets lie at fixed distances however little each received: with a length of 1024,
        // packet 3 starts at byte 3072. The lengths were set equal in prepare_transfers, so the
        // first one serves for all.
        const size_t packet_stride = transfer->iso_packet_desc[0].length;
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
          const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
          // A lost packet costs its own payload; the others in the transfer are still used.
          if (packet.status != LIBUSB_TRANSFER_COMPLETED) continue;
          uvc_payload_process(stream, transfer->buffer + static_cast<size_t>(i) * packet_stride,
                              packet.actual_length);
        }
      }
      resubmit_or_free(stream, transfer);
      break;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE: {
      // These statuses end the transfer for good, so its slot is emptied without a new submit.
      // After a cancel this is how the slots run empty.
      pthread_mutex_lock(&stream->lock);
      int slot = slot_of(stream, transfer);
      if (slot >= 0) free_slot_locked(stream, slot);
      pthread_mutex_unlock(&stream->lock);
      break;
    }
    default:  // time-out, stall, overflow
      resubmit_or_free(stream, transfer);
      break;
  }
}

// Bytes per packet of an isochronous alternate setting.
uint32_t bytes_per_packet(libusb_context* context, const libusb_interface_descriptor& alt,
                          uint8_t data_endpoint) {
  if (!alt.endpoint) return 0;  // libusb may count endpoints it did not keep
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    libusb_ss_endpoint_companion_descriptor* companion = nullptr;
    if (libusb_get_ss_endpoint_companion_descriptor(context, &alt.endpoint[e], &companion) ==
        LIBUSB_SUCCESS) {
      uint32_t bytes = companion->wBytesPerInterval;
      libusb_free_ss_endpoint_companion_descriptor(companion);
      return bytes;
    }
  }
  for (int e = 0; e < alt.bNumEndpoints; ++e) {
    if (alt.endpoint[e].bEndpointAddress == data_endpoint) {
      const uint16_t size = alt.endpoint[e].wMaxPacketSize;
      // The low 11 bits are the packet size, and the next two count additional transactions per
      // microframe: 0x1400 gives 1024 * (2 + 1) = 3072.
      return (size & 0x7FFu) * (((size >> 11) & 3u) + 1);
    }
  }
  return 0;
}

int allocate_slot(uvc_stream* stream, int slot, int iso_packets, size_t buffer_size) {
  stream->transfers[slot] = libusb_alloc_transfer(iso_packets);
  stream->transfer_buffers[slot] = static_cast<uint8_t*>(malloc(buffer_size));
  // On failure whatever was allocated stays in the slot, and uvc_stream_begin frees it with the
  // rest.
  return stream->transfers[slot] && stream->transfer_buffers[slot] ? UVC_SUCCESS : UVC_ERROR_NO_MEM;
}

// Fills the 40 transfer slots for a bulk or an isochronous stream.
int prepare_transfers(uvc_stream* stream) {
  uvc_camera_handle* handle = stream->camera;
  const libusb_config_descriptor* config = handle->info->config;
  const uint8_t number = stream->params.bInterfaceNumber;
  if (number >= config->bNumInterfaces) return UVC_ERROR_INVALID_PARAM;
  const libusb_interface& iface = config->interface[number];
  const uint8_t endpoint = stream->interface->bEndpointAddress;
  const uint32_t payload_size = stream->params.dwMaxPayloadTransferSize;
  // The camera's payload size sizes every buffer: zero would spin, and more than a frame buffer
  // holds is no size a camera means.
  if (payload_size == 0 || payload_size > UVC_FRAME_BUFFER_SIZE) return UVC_ERROR_INVALID_MODE;

  // Without alternate settings to choose from the stream is bulk, each transfer holding one
  // payload of the negotiated size.
  if (iface.num_altsetting <= 1) {
    for (int i = 0; i < UVC_TRANSFER_COUNT; ++i) {
      if (allocate_slot(stream, i, 0, payload_size) != UVC_SUCCESS) return UVC_ERROR_NO_MEM;
      libusb_fill_bulk_transfer(stream->transfers[i], handle->usb_handle, endpoint,
                                stream->transfer_buffers[i], static_cast<int>(payload_size),
                                uvc_transfer_done, stream, UVC_TRANSFER_TIMEOUT_MS);
    }
    return UVC_SUCCESS;
  }

  const libusb_interface_descriptor* chosen = nullptr;
  uint32_t packet_size = 0;
  // Takes the first setting in descriptor order whose packets hold a whole payload. For a payload
  // of 3000 and settings of 0, 1024 and 3072 bytes that is the third. The loop ends on the match,
  // so packet_size still belongs to the chosen setting.
  for (int a = 0; a < iface.num_altsetting && !chosen; ++a) {
    packet_size = bytes_per_packet(handle->camera->host->usb_context, iface.altsetting[a], endpoint);
    if (packet_size > 0 && packet_size >= payload_size) chosen = &iface.altsetting[a];
  }
  if (!chosen) return UVC_ERROR_INVALID_MODE;
  const uint32_t frame_size = stream->params.dwMaxVideoFrameSize;
  // Rounds up to the packets one frame needs: 614400 bytes in packets of 3072 take 200, and one
  // byte more takes 201. The limit below may then cut this, spreading a frame over several
  // transfers.
  uint32_t packets = frame_size / packet_size + (frame_size % packet_size ? 1 : 0);
  if (packets > UVC_MAX_ISO_PACKETS) packets = UVC_MAX_ISO_PACKETS;
  if (packets == 0) return UVC_ERROR_INVALID_MODE;  // the camera named no frame size
  // The endpoint exists with this packet size only in the chosen setting, so it must be selected
  // before a transfer is submitted.
  int status = libusb_set_interface_alt_setting(handle->usb_handle, number, chosen->bAlternateSetting);
  if (status != LIBUSB_SUCCESS) return status;
  const size_t buffer_size = static_cast<size_t>(packets) * packet_size;
  for (int i = 0; i < UVC_TRANSFER_COUNT; ++i) {
    if (allocate_slot(stream, i, static_cast<int>(packets), buffer_size) != UVC_SUCCESS)
      return UVC_ERROR_NO_MEM;
    libusb_fill_iso_transfer(stream->transfers[i], handle->usb_handle, endpoint, stream->transfer_buffers[i],
                             static_cast<int>(buffer_size), static_cast<int>(packets), uvc_transfer_done,
                             stream, UVC_TRANSFER_TIMEOUT_MS);
    // Filling the transfer leaves the packet lengths unset; uvc_transfer_done also relies on them
    // as the distance between packets.
    libusb_set_iso_packet_lengths(stream->transfers[i], packet_size);
  }
  return UVC_SUCCESS;
}

// Bytes per row: a width of 640 gives 640 for NV12 and 1280 for YUY2. Other formats get 0, meaning
// no fixed row size.
size_t row_step(int pixel_format, uint32_t width) {
  if (pixel_format == UVC_PIXEL_FORMAT_NV12) return width;
  if (pixel_format == UVC_PIXEL_FORMAT_YUY2) return 2 * static_cast<size_t>(width);
  return 0;
}

// Copies the held frame into the frame record (lock held); false when the record cannot grow.
bool take_held_frame(uvc_stream* stream) {
  uvc_video_frame& frame = stream->frame;
  // The record's buffer grows but does not shrink, so it is reallocated only when a frame is
  // larger than those before it.
  if (frame.data_capacity < stream->held_bytes) {
    auto* grown = static_cast<uint8_t*>(realloc(frame.data, stream->held_bytes));
    if (!grown) return false;  // this frame is skipped; the old buffer stays
    frame.data = grown;
    frame.data_capacity = stream->held_bytes;
  }
  const uvc_frame_desc* desc =
      uvc_frame_find(stream->interface, stream->params.bFormatIndex, stream->params.bFrameIndex);
  frame.pixel_format = stream->pixel_format;
  frame.width = desc ? desc->wWidth : 0;
  frame.height = desc ? desc->wHeight : 0;
  frame.step = row_step(frame.pixel_format, frame.width);
  frame.sequence = stream->held_sequence;
  frame.capture_time = stream->capture_time;
  if (stream->held_bytes) memcpy(frame.data, stream->held_buffer, stream->held_bytes);
  frame.data_bytes = stream->held_bytes;
  return true;
}

void* uvc_frame_thread(void* arg) {
  auto* stream = static_cast<uvc_stream*>(arg);
  pthread_mutex_lock(&stream->lock);
  // Published sequences start at 1, so 0 stands for nothing delivered yet.
  uint32_t last = 0;
  for (;;) {
    // Waits for a sequence other than the last one taken. If frames 2 and 3 are published while
    // the callback handles frame 1, the thread wakes to 3 and 2 is dropped.
    while (stream->running.load() && stream->held_sequence == last) {
      pthread_cond_wait(&stream->condition, &stream->lock);
    }
    if (!stream->running.load()) break;
    last = stream->held_sequence;
    // The lock is still held and last has moved on, so this goes back to waiting for the next
    // frame without retrying this one.
    if (!take_held_frame(stream)) continue;
    // The callback runs without the lock, so a slow one does not hold up publishing. It reads the
    // frame record, which this thread alone writes while the stream runs.
    pthread_mutex_unlock(&stream->lock);
    stream->frame_callback(&stream->frame, stream->callback_context);
    pthread_mutex_lock(&stream->lock);
  }
  pthread_mutex_unlock(&stream->lock);
  return nullptr;
}

bool on_frame_thread(const uvc_stream* stream) {
  // The flag comes first because frame_thread holds no valid thread id until one was started.
  return stream->frame_thread_started && pthread_equal(pthread_self(), stream->frame_thread);
}

// The caller must have cleared running and must not hold the lock: the thread needs it to leave
// its wait, and would otherwise never be joined.
void stop_frame_thread(uvc_stream* stream) {
  if (!stream->frame_thread_started) return;
  pthread_mutex_lock(&stream->lock);
  pthread_cond_broadcast(&stream->condition);
  pthread_mutex_unlock(&stream->lock);
  pthread_join(stream->frame_thread, nullptr);
  stream->frame_thread_started = false;
}

int pixel_format_of(const uvc_format_desc* format) {
  for (int value = 0; value < UVC_PIXEL_FORMAT_COUNT; ++value) {
    const uvc_pixel_format_entry* entry = uvc_pixel_format_get(value);
    if (entry && memcmp(entry->guid, format->guidFormat, 16) == 0) return value;
  }
  return -1;
}

// Steps 2 to 5 of beginning: frame, pixel format, transfers and the frame thread.
int start_stream(uvc_stream* stream, uvc_frame_callback callback, void* context) {
  const uvc_frame_desc* frame =
      uvc_frame_find(stream->interface, stream->params.bFormatIndex, stream->params.bFrameIndex);
  if (!frame) return UVC_ERROR_INVALID_PARAM;
  stream->pixel_format = pixel_format_of(frame->format);
  // Rejects entry 0 of the table as well as the -1 for a GUID that is not in it.
  if (stream->pixel_format <= 0) return UVC_ERROR_NOT_SUPPORTED;
  int status = prepare_transfers(stream);
  if (status != UVC_SUCCESS) return status;
  stream->frame_callback = callback;
  stream->callback_context = context;
  if (callback) {
    if (pthread_create(&stream->frame_thread, nullptr, uvc_frame_thread, stream) != 0)
      return UVC_ERROR_NO_MEM;
    // Set before any transfer is submitted, so the flag is in place by the time a first frame can
    // reach the callback.
    stream->frame_thread_started = true;
  }
  return UVC_SUCCESS;
}

int commit(uvc_stream* stream, const uvc_stream_params* params) {
  // A stream stays bound to the interface it was created for; parameters for another one are
  // refused before anything is sent.
  if (params->bInterfaceNumber != stream->interface->bInterfaceNumber) return UVC_ERROR_INVALID_PARAM;
  if (stream->running.load()) return UVC_ERROR_BUSY;
  uvc_stream_params sent = *params;
  int status = uvc_params_query(stream->camera, &sent, UVC_COMMIT_CONTROL, UVC_SET_CUR);
  if (status != UVC_SUCCESS) return status;
  // Stored only once the camera accepted them, as the transfers are later sized from these values.
  stream->params = *params;
  return UVC_SUCCESS;
}

}  // namespace

int uvc_params_query(uvc_camera_handle* handle, uvc_stream_params* params, uvc_control_selector control,
                     uvc_request request) {
  if (!handle || !params) return UVC_ERROR_INVALID_PARAM;
  const size_t length = probe_length(handle);
  // Zeroed so that, if the camera answers with fewer bytes, the remaining fields decode as 0.
  uint8_t block[kLongProbeLength] = {};
  const bool set = request == UVC_SET_CUR;
  if (set) encode_probe(*params, block, length);
  int result =
      libusb_control_transfer(handle->usb_handle, set ? kRequestTypeSet : kRequestTypeGet, request, control,
                              params->bInterfaceNumber, block, static_cast<uint16_t>(length), 0);
  if (result < 0) return result;
  // After a set, params stays as the caller passed it; an empty answer likewise changes nothing.
  if (set || result == 0) return UVC_SUCCESS;
  decode_probe(block, length, params);
  // The 26-byte block has no clock field, so the value comes from the camera's descriptors.
  if (length == kShortProbeLength) params->dwClockFrequency = handle->info->dwClockFrequency;
  // Some answers leave the frame size at 0, which prepare_transfers would refuse for an
  // isochronous stream; the frame descriptor's size takes its place.
  if (params->dwMaxVideoFrameSize == 0) {
    const uvc_frame_desc* frame =
        uvc_frame_find(uvc_stream_interface_find(handle->info, params->bInterfaceNumber),
                       params->bFormatIndex, params->bFrameIndex);
    if (frame) params->dwMaxVideoFrameSize = frame->dwMaxVideoFrameBufferSize;
  }
  return UVC_SUCCESS;
}

int uvc_params_negotiate(uvc_camera_handle* handle, uvc_stream_params* out_params, int pixel_format,
                         int width, int height, int fps) {
  if (!handle || !out_params) return UVC_ERROR_INVALID_PARAM;
  memset(out_params, 0, sizeof(*out_params));
  if (fps < 0) return UVC_ERROR_INVALID_MODE;
  // Searches interfaces, formats and frames in list order and settles on the first that fits pixel
  // format, size and rate.
  for (uvc_vs_interface* vs = handle->info->stream_interfaces; vs; vs = vs->next) {
    for (uvc_format_desc* format = vs->formats; format; format = format->next) {
      if (!uvc_pixel_format_matches(pixel_format, format->guidFormat)) continue;
      for (uvc_frame_desc* frame = format->frames; frame; frame = frame->next) {
        if (frame->wWidth != width || frame->wHeight != height) continue;
        out_params->bInterfaceNumber = vs->bInterfaceNumber;
        uvc_interface_claim(handle, vs->bInterfaceNumber);
        // Loads the camera's maximums, which stay in the fields not overwritten below when the
        // probe is sent.
        uvc_params_query(handle, out_params, UVC_PROBE_CONTROL, UVC_GET_MAX);
        uint32_t interval = 0;
        // Another frame entry of the same size may still offer the rate, so the search goes on.
        if (!pick_interval(frame, fps, &interval)) continue;
        out_params->bmHint = 1;  // keep the frame interval
        out_params->bFormatIndex = format->bFormatIndex;
        out_params->bFrameIndex = frame->bFrameIndex;
        out_params->dwFrameInterval = interval;
        uvc_params_query(handle, out_params, UVC_PROBE_CONTROL, UVC_SET_CUR);
        // The camera may have adjusted the proposal, so the caller gets the values read back,
        // including the payload and frame sizes.
        uvc_params_query(handle, out_params, UVC_PROBE_CONTROL, UVC_GET_CUR);
        return UVC_SUCCESS;
      }
    }
  }
  return UVC_ERROR_INVALID_MODE;
}

int uvc_stream_create(uvc_camera_handle* handle, const uvc_stream_params* params, uvc_stream** out_stream) {
  if (!handle || !params || !out_stream) return UVC_ERROR_INVALID_PARAM;
  // One stream per interface: a second would compete for the same endpoint and alternate setting.
  for (uvc_stream* s = handle->streams; s; s = s->next) {
    if (s->interface->bInterfaceNumber == params->bInterfaceNumber) return UVC_ERROR_BUSY;
  }
  uvc_vs_interface* vs = uvc_stream_interface_find(handle->info, params->bInterfaceNumber);
  if (!vs) return UVC_ERROR_INVALID_PARAM;
  auto* stream = static_cast<uvc_stream*>(calloc(1, sizeof(uvc_stream)));
  if (!stream) return UVC_ERROR_NO_MEM;
  // calloc provides just memory, so the atomic is constructed in place; uvc_stream_destroy ends
  // its life explicitly before the free.
  new (&stream->running) std::atomic<bool>(false);
  stream->camera = handle;
  stream->interface = vs;
  int status = uvc_interface_claim(handle, vs->bInterfaceNumber);
  if (status == UVC_SUCCESS) status = commit(stream, params);
  if (status == UVC_SUCCESS) {
    stream->fill_buffer = static_cast<uint8_t*>(malloc(UVC_FRAME_BUFFER_SIZE));
    stream->held_buffer = static_cast<uint8_t*>(malloc(UVC_FRAME_BUFFER_SIZE));
    if (!stream->fill_buffer || !stream->held_buffer) status = UVC_ERROR_NO_MEM;
  }
  // The lock and the condition are not initialised yet and the stream is not linked, so freeing
  // memory is enough here. Buffers not reached are null from calloc.
  if (status != UVC_SUCCESS) {
    free(stream->fill_buffer);
    free(stream->held_buffer);
    free(stream);
    return status;
  }
  pthread_mutex_init(&stream->lock, nullptr);
  pthread_cond_init(&stream->condition, nullptr);
  uvc_stream** tail = &handle->streams;
  while (*tail) tail = &(*tail)->next;
  *tail = stream;
  *out_stream = stream;
  return UVC_SUCCESS;
}

int uvc_stream_begin(uvc_stream* stream, uvc_frame_callback callback, void* context) {
  if (!stream) return UVC_ERROR_INVALID_PARAM;
  if (stream->running.load()) return UVC_ERROR_BUSY;
  // A stream begun again starts from an empty frame and from sequence 1.
  pthread_mutex_lock(&stream->lock);
  // Must be true before the frame thread starts, which would otherwise leave its loop at once.
  stream->running.store(true);
  stream->held_sequence = 0;
  stream->held_bytes = 0;
  pthread_mutex_unlock(&stream->lock);
  stream->sequence = 1;
  stream->last_fid = 0;
  stream->fill_bytes = 0;

  int status = start_stream(stream, callback, context);
  // Held over the whole loop, so a completion that arrives early waits before it resubmits or
  // empties its slot.
  pthread_mutex_lock(&stream->lock);
  for (int i = 0; status == UVC_SUCCESS && i < UVC_TRANSFER_COUNT; ++i) {
    int submitted = libusb_submit_transfer(stream->transfers[i]);
    if (submitted == LIBUSB_SUCCESS) continue;
    // The unsubmitted transfers are freed here: libusb will never complete them.
    free_slots_from_locked(stream, i);
    // Failure of the first submit fails the call. A later one leaves the stream running on fewer
    // transfers: if slot 25 fails, slots 0 to 24 carry on and the rest are freed.
    if (i == 0) status = submitted;
    break;
  }
  if (status != UVC_SUCCESS) {
    // Here nothing is in flight, because either the set-up or the very first submit failed, so all
    // slots can be freed directly.
    free_slots_from_locked(stream, 0);
    stream->running.store(false);
  }
  pthread_mutex_unlock(&stream->lock);
  if (status != UVC_SUCCESS) stop_frame_thread(stream);
  return status;
}

int uvc_stream_end(uvc_stream* stream) {
  if (!stream) return UVC_ERROR_INVALID_PARAM;
  // Ending joins the frame thread, which cannot join itself from inside its callback.
  if (on_frame_thread(stream)) return UVC_ERROR_BUSY;
  if (!stream->running.load()) return UVC_ERROR_INVALID_PARAM;
  pthread_mutex_lock(&stream->lock);
  // Cleared under the lock before cancelling, so no completion can resubmit a transfer the loop
  // below has already passed.
  stream->running.store(false);
  // A transfer whose cancel fails is left in its slot: libusb still completes it (cancelled,
  // or gone with the device), and the completion frees it.
  for (libusb_transfer* transfer : stream->transfers) {
    if (transfer) libusb_cancel_transfer(transfer);
  }
  // The lock is given up while waiting, which lets completions empty their slots. Until the last
  // has done so libusb may still write to the buffers.
  uvc_wait_events(stream->camera->camera->host, &stream->lock, &stream->condition,
                  [stream] { return all_slots_empty(stream); });
  pthread_cond_broadcast(&stream->condition);
  pthread_mutex_unlock(&stream->lock);
  stop_frame_thread(stream);
  return UVC_SUCCESS;
}

void uvc_stream_destroy(uvc_stream* stream) {
  if (!stream || on_frame_thread(stream)) return;
  // Nothing may be in flight or running on the frame thread once the buffers below are freed.
  if (stream->running.load()) uvc_stream_end(stream);
  uvc_camera_handle* handle = stream->camera;
  uvc_interface_release(handle, stream->interface->bInterfaceNumber);
  free(stream->frame.data);
  free(stream->fill_buffer);
  free(stream->held_buffer);
  pthread_cond_destroy(&stream->condition);
  pthread_mutex_destroy(&stream->lock);
  // Taken off the camera's list before it is freed, which also lets a new stream be created on the
  // interface.
  for (uvc_stream** p = &handle->streams; *p; p = &(*p)->next) {
    if (*p == stream) {
      *p = stream->next;
      break;
    }
  }
  stream->running.~atomic();
  free(stream);
}

int uvc_streaming_begin(uvc_camera_handle* handle, const uvc_stream_params* params,
                        uvc_frame_callback callback, void* context) {
  uvc_stream* stream = nullptr;
  int status = uvc_stream_create(handle, params, &stream);
  if (status != UVC_SUCCESS) return status;
  status = uvc_stream_begin(stream, callback, context);
  // A failed begin has already cleared running and joined its thread, so destroying the stream
  // just releases the interface and frees it.
  if (status != UVC_SUCCESS) uvc_stream_destroy(stream);
  return status;
}

void uvc_streaming_end_all(uvc_camera_handle* handle) {
  // Needed for the loop to end: on its own frame thread uvc_stream_destroy returns without
  // unlinking, and the list would not get shorter.
  if (!handle || uvc_camera_in_frame_callback(handle)) return;
  while (handle->streams) uvc_stream_destroy(handle->streams);
}

void uvc_streams_close(uvc_camera_handle* handle) {
  uvc_streaming_end_all(handle);
}

// True on the frame thread of any stream of this camera, so a callback of one stream cannot close
// the camera through another. A null handle gives false.
bool uvc_camera_in_frame_callback(const uvc_camera_handle* handle) {
  for (const uvc_stream* s = handle ? handle->streams : nullptr; s; s = s->next) {
    if (on_frame_thread(s)) return true;
  }
  return false;
}

void uvc_payload_process(uvc_stream* stream, const uint8_t* payload, size_t length) {
  if (length == 0) return;
  bool has_header = true;
  bool marker_header = false;
  // For these cameras a payload has a header only if the marker follows at offset 2 or 3; without
  // it the whole payload is image data.
  if (stream->camera->header_marker_quirk) {
    marker_header =
        (length >= kMarkerPayloadMin && memcmp(payload + 2, kHeaderMarker, sizeof kHeaderMarker) == 0) ||
        (length > kMarkerPayloadMin && memcmp(payload + 3, kHeaderMarker, sizeof kHeaderMarker) == 0);
    has_header = marker_header;
  }
  size_t data_offset = 0;
  uint8_t flags = 0;
  if (has_header) {
    const size_t header_length = payload[0];
    // The first byte is the header's length, counting itself. One that claims more than arrived
    // discards the payload, which also keeps data_length from wrapping.
    if (length < header_length) return;
    if (header_length >= 2) {
      flags = payload[1];
      if (flags & kHeaderErr) return;
      const uint8_t fid = flags & kHeaderFid;
      // A changed frame id means a new frame has begun, so a previous one whose end flag did not
      // arrive is published now. After a normal end fill_bytes is 0, and the change does not
      // publish twice.
      if (fid != stream->last_fid && stream->fill_bytes > 0) uvc_frame_publish(stream);
      stream->last_fid = fid;
    }
    // A payload with the marker adds no image data, so its offset skips all of it. Otherwise a
    // 12-byte header on 3072 bytes leaves 3060.
    data_offset = marker_header ? length : header_length;
  }
  const size_t data_length = length - data_offset;
  // fill_bytes stays within the buffer size, so the subtraction cannot wrap. A payload that does
  // not fit is left out whole.
  if (data_length > 0 && data_length <= UVC_FRAME_BUFFER_SIZE - stream->fill_bytes) {
    memcpy(stream->fill_buffer + stream->fill_bytes, payload + data_offset, data_length);
    stream->fill_bytes += data_length;
  }
  // An end of frame with nothing collected has no frame to hand on.
  if (has_header && !marker_header && (flags & kHeaderEof) && stream->fill_bytes > 0)
    uvc_frame_publish(stream);
}

// Hands over the frame by exchanging pointers, so the lock is held briefly whatever the frame's
// size. As take_held_frame copies under the same lock, no swap can happen in mid-copy.
void uvc_frame_publish(uvc_stream* stream) {
  pthread_mutex_lock(&stream->lock);
  clock_gettime(CLOCK_MONOTONIC, &stream->capture_time);
  stream->held_bytes = stream->fill_bytes;
  uint8_t* filled = stream->fill_buffer;
  stream->fill_buffer = stream->held_buffer;
  stream->held_buffer = filled;
  // The changed number is what wakes the frame thread from its wait. A held frame not yet taken is
  // replaced.
  stream->held_sequence = stream->sequence;
  pthread_cond_broadcast(&stream->condition);
  pthread_mutex_unlock(&stream->lock);
  // These two are used by the completions alone while the stream runs, so they need no lock.
  // Zeroing the count makes the buffer just swapped in start from empty.
  stream->fill_bytes = 0;
  stream->sequence += 1;
}
