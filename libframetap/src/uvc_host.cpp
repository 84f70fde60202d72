// The USB host context, opening and closing cameras, interface claims with the kernel-driver
// hand-over, the status interrupt transfer and the USB event thread.
#include <cstdio>
#include <cstdlib>

#include "uvc_internal.h"

namespace {

// Opens cameras on a libusb context and takes them down again. Opening builds the descriptor
// model, claims the control interface, starts the status transfer and links the handle into the
// host's open_cameras list; closing undoes this in an order that leaves nothing in flight when the
// usb handle goes. A host that made its own context runs an event thread from its first open
// camera to its last, while a borrowed context gets none. The list and the thread fields are
// shared by all handles of a host, and claimed_mask records which interfaces a handle holds.
constexpr uint8_t kMaxInterfaces = 32;  // claimed_mask has one bit per interface number

void* uvc_event_thread(void* arg) {
  auto* host = static_cast<uvc_host*>(arg);
  while (std::atomic_ref<int>(host->stop_flag).load() == 0) {
    // The same flag is passed as libusb's completed argument, so a store of 1 ends the wait inside
    // libusb as well as this loop.
    libusb_handle_events_completed(host->usb_context, &host->stop_flag);
  }
  return nullptr;
}

// A time-out, stall or overflow is not an end: the status transfer is submitted again after those.
bool is_end_of_status(libusb_transfer_status status) {
  return status == LIBUSB_TRANSFER_ERROR || status == LIBUSB_TRANSFER_CANCELLED ||
         status == LIBUSB_TRANSFER_NO_DEVICE;
}

// The status packets carry nothing this library acts on; the transfer only keeps running.
void LIBUSB_CALL uvc_status_done(libusb_transfer* transfer) {
  auto* handle = static_cast<uvc_camera_handle*>(transfer->user_data);
  pthread_mutex_lock(&handle->status_lock);
  // Testing status_closing and resubmitting under one lock leaves stop_status_transfer two cases:
  // the transfer is in flight again and gets cancelled, or this completion sees the flag and gives
  // up.
  if (!handle->status_closing && !is_end_of_status(transfer->status) &&
      libusb_submit_transfer(transfer) == 0) {
    pthread_mutex_unlock(&handle->status_lock);
    return;
  }
  handle->status_in_flight = false;
  pthread_cond_broadcast(&handle->status_done);
  pthread_mutex_unlock(&handle->status_lock);
}

// Cancels the status transfer and waits for its last completion, so libusb holds it no longer.
void stop_status_transfer(uvc_camera_handle* handle) {
  pthread_mutex_lock(&handle->status_lock);
  handle->status_closing = true;
  if (handle->status_in_flight) {
    // 0: a cancelled completion follows; -5: the completion is running and sees status_closing;
    // any other error (device gone): the transfer still completes.
    libusb_cancel_transfer(handle->status_transfer);
  }
  // The wait gives up status_lock while it blocks or handles events, which the completion needs to
  // clear status_in_flight.
  uvc_wait_events(handle->camera->host, &handle->status_lock, &handle->status_done,
                  [handle] { return !handle->status_in_flight; });
  pthread_mutex_unlock(&handle->status_lock);
}

void release_all_interfaces(uvc_camera_handle* handle) {
  // The control interface goes first. If its release fails its bit stays set, and the loop below
  // tries it once more.
  uvc_interface_release(handle, handle->info->control_interface);
  for (int n = 0; n < kMaxInterfaces; ++n) {
    if (handle->claimed_mask & (1u << n)) uvc_interface_release(handle, n);
  }
}

void drop_camera(uvc_camera* camera) {
  // Gives back the device reference taken in uvc_camera_open, before the camera that holds the
  // pointer may be freed.
  libusb_unref_device(camera->usb_device);
  if (--camera->reference_count == 0) free(camera);
}

// Frees what an open handle holds after its usb handle was closed.
void free_handle(uvc_camera_handle* handle) {
  drop_camera(handle->camera);
  uvc_info_free(handle->info);
  if (handle->status_transfer) libusb_free_transfer(handle->status_transfer);
  pthread_cond_destroy(&handle->status_done);
  pthread_mutex_destroy(&handle->status_lock);
  free(handle);
}

void unlink_handle(uvc_camera_handle* handle) {
  // Walking the links instead of the nodes lets the head and a middle entry be removed by the same
  // assignment.
  for (uvc_camera_handle** p = &handle->camera->host->open_cameras; *p; p = &(*p)->next) {
    if (*p == handle) {
      *p = handle->next;
      return;
    }
  }
}

int start_status_transfer(uvc_camera_handle* handle) {
  handle->status_transfer = libusb_alloc_transfer(0);
  if (!handle->status_transfer) return UVC_ERROR_NO_MEM;
  libusb_fill_interrupt_transfer(handle->status_transfer, handle->usb_handle, handle->info->status_endpoint,
                                 handle->status_buffer, UVC_STATUS_BUFFER_SIZE, uvc_status_done, handle, 0);
  // Set before submitting, because a running event thread may complete the transfer before the
  // submit call returns.
  handle->status_in_flight = true;
  int status = libusb_submit_transfer(handle->status_transfer);
  if (status != LIBUSB_SUCCESS) {
    handle->status_in_flight = false;
    fprintf(stderr, "uvc: device has a status interrupt endpoint, but unable to read from it\n");
  }
  return status;
}

// Takes over usb_handle and, when no other handle counts on it, the camera: both are disposed of
// on failure, so the caller must not touch them afterwards.
int uvc_camera_open(uvc_camera* camera, libusb_device_handle* usb_handle, uvc_camera_handle** out_handle) {
  auto* handle = static_cast<uvc_camera_handle*>(calloc(1, sizeof(uvc_camera_handle)));
  if (!handle) {
    libusb_close(usb_handle);
    if (camera->reference_count == 0) free(camera);
    return UVC_ERROR_NO_MEM;
  }
  pthread_mutex_init(&handle->status_lock, nullptr);
  pthread_cond_init(&handle->status_done, nullptr);
  handle->camera = camera;
  handle->usb_handle = usb_handle;
  camera->reference_count++;
  libusb_ref_device(camera->usb_device);

  uvc_host* host = camera->host;
  libusb_device_descriptor device_descriptor;
  int status = libusb_get_device_descriptor(camera->usb_device, &device_descriptor);
  if (status == LIBUSB_SUCCESS) status = uvc_info_build(camera->usb_device, device_descriptor, &handle->info);
  if (status == UVC_SUCCESS) status = uvc_interface_claim(handle, handle->info->control_interface);
  if (status == UVC_SUCCESS) {
    handle->header_marker_quirk =
        device_descriptor.idVendor == 0x05ac && device_descriptor.idProduct == 0x8501;
    if (handle->info->status_endpoint) status = start_status_transfer(handle);
  }
  // An empty list means this is the host's first open camera. Starting the thread is the last step
  // that can fail, so the failure path below has no new thread to stop.
  if (status == UVC_SUCCESS && host->owns_context && !host->open_cameras) {
    std::atomic_ref<int>(host->stop_flag).store(0);
    if (pthread_create(&host->event_thread, nullptr, uvc_event_thread, host) == 0) {
      host->event_thread_started = true;
    } else {
      status = UVC_ERROR_NO_MEM;
    }
  }
  if (status != UVC_SUCCESS) {
    // Without a descriptor model no interface was claimed and no transfer started, and
    // release_all_interfaces needs the model to find the control interface.
    if (handle->info) {
      stop_status_transfer(handle);
      release_all_interfaces(handle);
    }
    libusb_close(usb_handle);
    free_handle(handle);
    return status;
  }
  uvc_camera_handle** tail = &host->open_cameras;  // opening order
  while (*tail) tail = &(*tail)->next;
  *tail = handle;
  *out_handle = handle;
  return UVC_SUCCESS;
}

}  // namespace

int uvc_host_create(libusb_context* borrowed_context, uvc_host** out_host) {
  if (!out_host) return UVC_ERROR_INVALID_PARAM;
  auto* host = static_cast<uvc_host*>(calloc(1, sizeof(uvc_host)));
  if (!host) return UVC_ERROR_NO_MEM;
  if (borrowed_context) {
    host->usb_context = borrowed_context;
  } else {
    int status = libusb_init(&host->usb_context);
    if (status != LIBUSB_SUCCESS) {
      free(host);
      return status;
    }
    // Decides both who handles events and whether uvc_host_destroy may exit the context; a
    // borrowed one is left to its owner.
    host->owns_context = true;
  }
  *out_host = host;
  return UVC_SUCCESS;
}

void uvc_host_destroy(uvc_host* host) {
  if (!host) return;
  uvc_camera_handle* handle = host->open_cameras;
  while (handle) {
    // Read before closing, which frees the handle.
    uvc_camera_handle* next = handle->next;
    uvc_camera_close(handle);
    handle = next;
  }
  if (host->owns_context) libusb_exit(host->usb_context);
  free(host);
}

int uvc_camera_wrap(int fd, uvc_host* host, uvc_camera_handle** out_handle) {
  if (!host || !out_handle) return UVC_ERROR_INVALID_PARAM;
  libusb_device_handle* usb_handle = nullptr;
  int status = libusb_wrap_sys_device(host->usb_context, static_cast<intptr_t>(fd), &usb_handle);
  if (status != LIBUSB_SUCCESS) return status;
  auto* camera = static_cast<uvc_camera*>(calloc(1, sizeof(uvc_camera)));
  if (!camera) {
    libusb_close(usb_handle);
    return UVC_ERROR_NO_MEM;
  }
  camera->host = host;
  // The camera starts with a reference count of 0 from calloc; uvc_camera_open raises it to 1 and
  // takes its own device reference.
  camera->usb_device = libusb_get_device(usb_handle);
  return uvc_camera_open(camera, usb_handle, out_handle);
}

void uvc_camera_close(uvc_camera_handle* handle) {
  // Closing joins the frame threads, so a call from a frame callback would wait for itself; it
  // returns with the camera still open.
  if (!handle || uvc_camera_in_frame_callback(handle)) return;
  // Streams go first: their transfers and interfaces still use the usb handle closed further down.
  if (handle->streams) uvc_streams_close(handle);
  stop_status_transfer(handle);
  release_all_interfaces(handle);
  // Fetched now, since free_handle may free the camera that leads to the host.
  uvc_host* host = handle->camera->host;
  unlink_handle(handle);
  if (host->owns_context && host->event_thread_started && !host->open_cameras) {
    // The flag must be set before the close: a thread woken with the flag still 0 would go back to
    // waiting and the join would hang.
    std::atomic_ref<int>(host->stop_flag).store(1);
    libusb_close(handle->usb_handle);  // also wakes the event thread
    pthread_join(host->event_thread, nullptr);
    host->event_thread_started = false;
  } else {
    libusb_close(handle->usb_handle);
  }
  free_handle(handle);
}

int uvc_interface_claim(uvc_camera_handle* handle, int interface_number) {
  if (!handle || interface_number < 0 || interface_number >= kMaxInterfaces) return UVC_ERROR_INVALID_PARAM;
  const uint32_t bit = 1u << interface_number;
  // Claims are not counted: claiming twice is undone by a single release.
  if (handle->claimed_mask & bit) return UVC_SUCCESS;
  int status = libusb_detach_kernel_driver(handle->usb_handle, interface_number);
  // Not found means no kernel driver was bound, and not supported that the platform cannot detach
  // one; neither stands in the way of the claim.
  if (status != LIBUSB_SUCCESS && status != LIBUSB_ERROR_NOT_FOUND && status != LIBUSB_ERROR_NOT_SUPPORTED) {
    return status;
  }
  status = libusb_claim_interface(handle->usb_handle, interface_number);
  if (status != LIBUSB_SUCCESS) return status;
  handle->claimed_mask |= bit;
  return UVC_SUCCESS;
}

int uvc_interface_release(uvc_camera_handle* handle, int interface_number) {
  if (!handle || interface_number < 0 || interface_number >= kMaxInterfaces) return UVC_ERROR_INVALID_PARAM;
  const uint32_t bit = 1u << interface_number;
  if (!(handle->claimed_mask & bit)) return UVC_SUCCESS;
  const libusb_config_descriptor* config = handle->info->config;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    // An interface with several settings goes back to setting 0 while it is still claimed, which
    // gives up the bandwidth a stream's setting had reserved.
    if (iface.num_altsetting > 1 && iface.altsetting[0].bInterfaceNumber == interface_number) {
      libusb_set_interface_alt_setting(handle->usb_handle, interface_number, 0);
      break;
    }
  }
  int status = libusb_release_interface(handle->usb_handle, interface_number);
  // The bit stays set on failure, so a later release tries again.
  if (status != LIBUSB_SUCCESS) return status;
  handle->claimed_mask &= ~bit;
  // The kernel driver can bind only after the interface was released. Having no driver to bring
  // back counts as success.
  status = libusb_attach_kernel_driver(handle->usb_handle, interface_number);
  if (status == LIBUSB_ERROR_NOT_SUPPORTED || status == LIBUSB_ERROR_NOT_FOUND) return UVC_SUCCESS;
  return status;
}
