#pragma once

// Kernel calls of the Halden secure OS, as secure apps call them.
//
// Calls whose natural name clashes with the host C library carry the prefix `halden_`:
// halden_connect, halden_accept, halden_close, halden_wait, halden_mmap, halden_munmap and
// halden_write. Every other call keeps its own name.
//
// Handles are positive 32-bit numbers, never 0; a negative value is a status code (halden/err.h).
// Every call reports failure through its result and never crashes on a stale, negative or foreign
// handle. The caller is the app (or test client) whose thread makes the call.
//
// The page size comes from the auxiliary vector, as on the device: getauxval(AT_PAGESZ).
// CMake: link the target `halden` (kernel calls, hipc, logging); tests add `halden_testing`.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "halden/err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t handle_t;
#define INVALID_IPC_HANDLE ((handle_t)-1)

// The 16-byte identity of a secure app.
typedef struct uuid {
  uint8_t bytes[16];
} uuid_t;

// ---- Ports and channels ----

// Port flags: who may connect. Secure-world apps need IPC_PORT_ALLOW_TA_CONNECT.
#define IPC_PORT_ALLOW_TA_CONNECT 0x1u
#define IPC_PORT_ALLOW_NS_CONNECT 0x2u

// Creates a port: at most `num_recv_bufs` messages queued per channel, each at most `recv_buf_size`
// bytes (both enforced at the sender). Returns the port handle, ERR_ALREADY_EXISTS for a taken name.
handle_t port_create(const char* path, uint32_t num_recv_bufs, uint32_t recv_buf_size, uint32_t flags);

// Connect flags.
#define IPC_CONNECT_WAIT_FOR_PORT 0x1u  // block until a port of that name exists
// Connects to the port `path` of the caller's own processor (the secure world or the security core
// each have their names) and returns the channel handle once the port's owner has accepted
// the connection (an owner that then refuses it closes the channel: the caller sees a hang-up).
// Without IPC_CONNECT_WAIT_FOR_PORT a missing port is ERR_NOT_FOUND; a port closed before it
// accepted gives ERR_CHANNEL_CLOSED; a port whose flags do not admit the caller's world gives
// ERR_NOT_ALLOWED.
handle_t halden_connect(const char* path, uint32_t flags);

// Accepts the oldest pending connection on a port; fills the peer's UUID. ERR_NO_MSG when none.
handle_t halden_accept(handle_t port, uuid_t* peer_uuid);

// Closes any handle. Closing a channel gives the peer a hang-up; closing a received memory
// reference leaves mappings made from it valid.
int halden_close(handle_t handle);

// ---- Handle sets and waiting ----

// Event bits of struct uevent.
#define IPC_HANDLE_POLL_NONE 0x0u
#define IPC_HANDLE_POLL_READY 0x1u  // port: a connection waits to be accepted; channel: connected
#define IPC_HANDLE_POLL_ERROR 0x2u
#define IPC_HANDLE_POLL_HUP 0x4u  // channel: the peer closed its end
#define IPC_HANDLE_POLL_MSG 0x8u  // channel: a message is queued; interrupt: it fired
#define IPC_HANDLE_POLL_SEND_UNBLOCKED \
  0x10u  // channel: a send that failed with ERR_NOT_ENOUGH_BUFFER may be retried

typedef struct uevent {
  handle_t handle;
  uint32_t event;
  void* cookie;
} uevent_t;

#define INFINITE_TIME UINT32_MAX

handle_t handle_set_create(void);

// handle_set_ctrl commands; `evt->handle` names the member, `evt->event` the bits it waits for
// (0 means all), `evt->cookie` is handed back with its events.
#define HSET_ADD 0u
#define HSET_DEL 1u
#define HSET_MOD 2u
int handle_set_ctrl(handle_t hset, uint32_t cmd, struct uevent* evt);

// Sets the cookie returned with the events of a handle waited on by itself.
int set_cookie(handle_t handle, void* cookie);

// Waits on a handle or a handle set for at most `timeout_ms` of virtual time (INFINITE_TIME: no
// limit). Returns 0 with the event, ERR_TIMED_OUT, or another negative status. Waiting without a
// limit on a disarmed interrupt handle, which nothing but the caller could re-arm, is
// ERR_BAD_STATE instead of a hang.
int halden_wait(handle_t handle, struct uevent* event, uint32_t timeout_ms);

// ---- Messages ----

typedef struct ipc_msg {
  uint32_t num_iov;
  struct iovec* iov;
  uint32_t num_handles;
  handle_t* handles;
} ipc_msg_t;

typedef struct ipc_msg_info {
  size_t len;
  uint32_t id;
  uint32_t num_handles;
} ipc_msg_info_t;

#define IPC_MAX_MSG_HANDLES 8u

// Describes the oldest unread message of a channel; ERR_NO_MSG when there is none.
int get_msg(handle_t chan, struct ipc_msg_info* info);

// Copies message `msg_id` from byte `offset` into the iovecs and receives up to `msg->num_handles`
// of its handles into `msg->handles` (new handles of the receiver). Returns the bytes copied.
ssize_t read_msg(handle_t chan, uint32_t msg_id, uint32_t offset, struct ipc_msg* msg);

// Releases a message; handles that came with it and were not received are closed.
int put_msg(handle_t chan, uint32_t msg_id);

// Sends one message gathered from the iovecs, with up to IPC_MAX_MSG_HANDLES memory-reference
// handles (the sender keeps its copies; other kinds of handle are ERR_NOT_SUPPORTED). Returns the
// byte count, ERR_TOO_BIG above the port's maximum size, ERR_NOT_ENOUGH_BUFFER when the peer's
// queue is full, ERR_CHANNEL_CLOSED after a hang-up. The limits are the port's, in both directions.
ssize_t send_msg(handle_t chan, struct ipc_msg* msg);

// ---- Memory ----

// Mapping flags.
#define MMAP_FLAG_PROT_READ 0x1u
#define MMAP_FLAG_PROT_WRITE 0x2u
#define MMAP_FLAG_IO_HANDLE 0x4u  // `handle` is the number of an I/O region of the app's manifest
#define MMAP_FLAG_ANONYMOUS 0x8u  // fresh zeroed shareable memory; `handle` is ignored

// Maps an I/O region, a received memory reference or anonymous shareable memory. `addr` must be
// NULL (the kernel chooses). A memory reference maps at most its size and at most its protection.
// Returns the address or an error value (IS_ERR).
void* halden_mmap(void* addr, size_t size, uint32_t flags, handle_t handle);
int halden_munmap(void* addr, size_t size);

// Makes a memory reference to `size` bytes at `addr`, which must lie in memory the caller mapped
// with halden_mmap (anonymous memory, or a writable mapping of a region or reference). `mmap_prot`
// is the most the receiver may map: MMAP_FLAG_PROT_READ, optionally with MMAP_FLAG_PROT_WRITE.
handle_t memref_create(void* addr, size_t size, uint32_t mmap_prot);

// ---- Physical memory ----

// Maps `size` bytes of physical memory at `paddr` (memory that lies in no I/O region, such as the
// region a coprocessor's firmware is loaded into), with MMAP_FLAG_PROT_READ and optionally
// MMAP_FLAG_PROT_WRITE. Returns the address or an error value (IS_ERR): ERR_INVALID_ARGS for a zero
// size, a range that wraps or other flags, ERR_NOT_FOUND where the range is not all memory.
// halden_munmap unmaps it.
void* mmap_physical(uint64_t paddr, size_t size, uint32_t flags);

// ---- DMA ----

// One physical range of a prepared buffer.
struct dma_pmem {
  uint64_t paddr;
  uint64_t size;
};

#define DMA_FLAG_TO_DEVICE 0x1u
#define DMA_FLAG_FROM_DEVICE 0x2u
#define DMA_FLAG_MULTI_PMEM 0x4u  // the buffer may come back as several ranges; without it one range

// Prepares `size` bytes at `uaddr` for a device and fills up to `capacity` ranges (1 without
// DMA_FLAG_MULTI_PMEM). Returns the range count, or a negative status (ERR_NOT_ENOUGH_BUFFER when
// more ranges would be needed). Every preparation is ended by finish_dma with the same flags.
int prepare_dma(void* uaddr, size_t size, uint32_t flags, struct dma_pmem* pmem, uint32_t capacity);
int finish_dma(void* uaddr, size_t size, uint32_t flags);

// ---- Time ----

// Virtual time in nanoseconds since the world started.
int halden_gettime(int64_t* out_ns);
// Sleeping advances the virtual clock by `ns` and returns at once.
int halden_nanosleep(uint64_t ns);

// ---- Interrupts ----

// Opens an interrupt line by name. The handle starts armed; a raised line shows as
// IPC_HANDLE_POLL_MSG on a wait and disarms the handle until the 32-bit value 1 is written to it.
handle_t uirq_open(const char* name, uint32_t flags);

// Writes to a handle; for an interrupt handle, the u32 value 1 re-arms it. Returns 0 or a negative
// status (ERR_INVALID_ARGS for anything but a u32 1, ERR_NOT_SUPPORTED for other handles).
int halden_write(handle_t handle, const void* buf, size_t len);

#ifdef __cplusplus
}
#endif
