// The request reader of "com.orvik.halden.hwaes": framing, the shared-memory regions, the seven
// argument descriptors, the reply, and the release of everything a request held.
#define LOG_TAG "hwaes_srv"

#include <openssl/crypto.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <cstring>

#include "halden/log.h"
#include "hwaes/hwaes.h"
#include "hwaes/hwaes_ops.h"

namespace {

// Turns one channel message into an AES operation and a reply. hwaes_read_req allocates both
// message buffers, hwaes_receive fills the request, and hwaes_serve checks the framing, lets
// hwaes_run map regions and resolve arguments, then sends the answer. One hwaes_req_state is
// shared along this path, and its counters record what has been acquired so far, so hwaes_release
// can clean up after a stop at any stage. Negative returns mean that the request failed without a
// complete reply, while hwaes_err values are sent to the client.
constexpr size_t kReplyHeaderSize = sizeof(hwaes_response);

// The seven descriptors and the arguments they resolve to, in resolution order: the inputs against
// the request, then the outputs against the reply.
struct arg_slot {
  // Used for the log line alone.
  const char* name;
  hwaes_data_desc hwaes_aes_req::*desc;
  hwaes_arg hwaes_op_args::*arg;
};
// The order is part of the wire rules: all entries share one cursor, so an in-message iv placed
// before the key is refused. Reordering the table would change which requests are accepted.
constexpr arg_slot kInputs[] = {
    {"key", &hwaes_aes_req::key, &hwaes_op_args::key},
    {"iv", &hwaes_aes_req::iv, &hwaes_op_args::iv},
    {"aad", &hwaes_aes_req::aad, &hwaes_op_args::aad},
    {"text_in", &hwaes_aes_req::text_in, &hwaes_op_args::text_in},
    {"tag_in", &hwaes_aes_req::tag_in, &hwaes_op_args::tag_in},
};
constexpr arg_slot kOutputs[] = {
    {"text_out", &hwaes_aes_req::text_out, &hwaes_op_args::text_out},
    {"tag_out", &hwaes_aes_req::tag_out, &hwaes_op_args::tag_out},
};

// Everything one request holds; hwaes_release gives it all back.
struct hwaes_req_state {
  // Both buffers are HWAES_MAX_MSG_SIZE bytes and owned by the state; either may be null if
  // allocation failed.
  uint8_t* req;
  uint8_t* rsp;
  // Bytes actually received. It bounds the in-message inputs, so none can reach into the zero fill
  // behind the message.
  size_t msg_len;
  handle_t handles[HWAES_MAX_NUM_HANDLES];
  // Stays 0 until read_msg has succeeded, so hwaes_release closes only handles that were really
  // received.
  size_t handle_cnt;
  hwaes_shm shms[HWAES_MAX_NUM_HANDLES];
  // Counts successful mappings, and may be lower than handle_cnt after a failure in hwaes_map_shm.
  size_t shm_cnt;
};

// The zero fill matters for both buffers: a short request reads as zeros past its end, and any gap
// a client leaves between reply outputs goes out as zeros rather than old heap contents.
uint8_t* alloc_msg_buffer() {
  void* p = nullptr;
  if (posix_memalign(&p, getauxval(AT_PAGESZ), HWAES_MAX_MSG_SIZE) != 0) return nullptr;
  memset(p, 0, HWAES_MAX_MSG_SIZE);
  return static_cast<uint8_t*>(p);
}

// The whole buffer is wiped before it is freed, since a request can carry a plain key and either
// buffer can hold text. The null test is needed because hwaes_release also runs after a failed
// allocation.
void free_msg_buffer(uint8_t* buf) {
  if (!buf) return;
  OPENSSL_cleanse(buf, HWAES_MAX_MSG_SIZE);
  free(buf);
}

// Works on a partly filled state, provided it started zeroed: counts of 0 skip the loops and null
// buffers are ignored. A failed unmap is logged and the remaining items are still released.
void hwaes_release(hwaes_req_state* st) {
  for (size_t i = 0; i < st->shm_cnt; ++i) {
    int rc = halden_munmap(st->shms[i].base, st->shms[i].size);
    if (rc != NO_ERROR) HALDEN_LOG("munmap(shms[%zu]) failed: %d\n", i, rc);
  }
  for (size_t i = 0; i < st->handle_cnt; ++i) halden_close(st->handles[i]);
  free_msg_buffer(st->req);
  free_msg_buffer(st->rsp);
}

// Reads the message and its handles into the state. 0 or a negative status (no reply).
int hwaes_receive(handle_t chan, hwaes_req_state* st) {
  ipc_msg_info info{};
  int rc = get_msg(chan, &info);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to get_msg()\n", rc);
    return rc;
  }
  // The lower bound of 8 bytes covers cmd and reserved, the two words hwaes_serve reads before it
  // knows the command. Once get_msg has succeeded, each exit must call put_msg to retire the
  // message.
  if (info.len < kReplyHeaderSize || info.len > HWAES_MAX_MSG_SIZE) {
    HALDEN_LOG("unexpected msg size: buffer too small or too big\n");
    put_msg(chan, info.id);
    return ERR_BAD_LEN;
  }
  // Must precede read_msg, which is given this count as the room in st->handles; a larger one
  // would write past the array.
  if (info.num_handles > HWAES_MAX_NUM_HANDLES) {
    HALDEN_LOG("too many shared memory handles\n");
    put_msg(chan, info.id);
    return ERR_BAD_LEN;
  }
  iovec iov = {st->req, HWAES_MAX_MSG_SIZE};
  ipc_msg msg = {1, &iov, info.num_handles, st->handles};
  ssize_t n = read_msg(chan, info.id, 0, &msg);
  if (n < 0) {
    HALDEN_LOG("failed (%d) to read_msg()\n", int(n));
    put_msg(chan, info.id);
    return int(n);
  }
  st->handle_cnt = info.num_handles;
  HALDEN_ASSERT(n == (ssize_t)info.len);
  put_msg(chan, info.id);
  st->msg_len = info.len;
  return NO_ERROR;
}

// The framing checks of an AES request's header: 0, or ERR_NOT_VALID (no reply).
int hwaes_check_header(const hwaes_aes_req& aes, const hwaes_req_state& st) {
  if (aes.reserved != 0) {
    HALDEN_LOG("bad cmd header, reserved not 0, (%d)\n", int(aes.reserved));
    return ERR_NOT_VALID;
  }
  // hwaes_map_shm walks one descriptor per received handle, so a differing count would misplace
  // the boundary between descriptors and inputs.
  if (aes.num_handles != st.handle_cnt) {
    HALDEN_LOG("header specified num_handles(%zu) is not equal to the num_handles(%zu)\n",
               size_t(aes.num_handles), st.handle_cnt);
    return ERR_NOT_VALID;
  }
  // With two handles this is 200 + 2 * 16 = 232 bytes.
  const size_t header_size = sizeof(hwaes_request) + sizeof(hwaes_shm_desc) * st.handle_cnt;
  if (header_size > HWAES_MAX_MSG_SIZE) {
    HALDEN_LOG("request header size (%zu) exceeds the maximum message size\n", header_size);
    return ERR_NOT_VALID;
  }
  // The zero-filled buffer would read a cut-off header as zeros; such a request is malformed.
  if (header_size > st.msg_len) {
    HALDEN_LOG("request header size (%zu) exceeds the message size (%zu)\n", header_size, st.msg_len);
    return ERR_NOT_VALID;
  }
  return NO_ERROR;
}

// Maps the regions in descriptor order: a hwaes_err status. Regions mapped before a failure stay
// in the table for hwaes_release.
uint32_t hwaes_map_shm(hwaes_req_state* st) {
  const size_t page = getauxval(AT_PAGESZ);
  for (size_t i = 0; i < st->handle_cnt; ++i) {
    // hwaes_check_header has already ensured that all descriptors lie inside the received message.
    hwaes_shm_desc d;
    memcpy(&d, st->req + sizeof(hwaes_request) + i * sizeof d, sizeof d);
    if (d.reserved != 0) {
      HALDEN_LOG("bad shared memory descriptor, reserved not 0, (%d)\n", int(d.reserved));
      return HWAES_ERR_IO;
    }
    if (d.write > 1) {
      HALDEN_LOG("the write flag (%u) of shared memory is invalid.\n", d.write);
      return HWAES_ERR_IO;
    }
    if (d.size == 0 || d.size % page != 0) {
      HALDEN_LOG("size (%zu) of shared memory is invalid.\n", size_t(d.size));
      return HWAES_ERR_INVALID_ARGS;
    }
    const uint32_t flags = d.write ? MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE : MMAP_FLAG_PROT_READ;
    void* base = halden_mmap(nullptr, d.size, flags, st->handles[i]);
    if (IS_ERR(base)) {
      HALDEN_LOG("failed to mmap() shared memory for handle (%zu).\n", i);
      return HWAES_ERR_BAD_HANDLE;
    }
    // The entry is added only after the mapping succeeded. Since the loop stops at the first
    // failure, region i always belongs to handle i, which is what shm_idx relies on.
    st->shms[st->shm_cnt++] = {static_cast<uint8_t*>(base), size_t(d.size),
                               d.write ? HWAES_SHM_PROT_READ_WRITE : HWAES_SHM_PROT_READ};
  }
  return HWAES_NO_ERROR;
}

// Translates the secure-OS statuses of hwaes_set_data_arg to the wire: -8 becomes 2 and -20
// becomes 3.
uint32_t status_of_arg_error(int rc) {
  switch (rc) {
    case ERR_INVALID_ARGS:
      return HWAES_ERR_INVALID_ARGS;
    case ERR_IO:
      return HWAES_ERR_IO;
    default:
      return HWAES_ERR_GENERIC;
  }
}

// Resolves one group of descriptors against one buffer with one cursor: a hwaes_err status.
template <size_t N>
uint32_t hwaes_set_args(const arg_slot (&slots)[N], const hwaes_aes_req& aes, uint32_t prot,
                        const hwaes_req_state& st, uint8_t* base, size_t limit, size_t* cursor,
                        hwaes_op_args* args) {
  for (const arg_slot& s : slots) {
    int rc = hwaes_set_data_arg(aes.*s.desc, prot, st.shms, st.shm_cnt, base, limit, cursor, &(args->*s.arg));
    if (rc != NO_ERROR) {
      HALDEN_LOG("failed to set %s\n", s.name);
      return status_of_arg_error(rc);
    }
  }
  return HWAES_NO_ERROR;
}

// Maps the regions, resolves the arguments and runs the operation: a hwaes_err status; *rsp_len
// becomes the end of the last in-message output on success.
uint32_t hwaes_run(const hwaes_aes_req& aes, hwaes_req_state* st, size_t* rsp_len) {
  uint32_t status = hwaes_map_shm(st);
  if (status != HWAES_NO_ERROR) {
    HALDEN_LOG("failed to hwaes_map_shm()\n");
    return status;
  }
  // Zeroing is required: hwaes_set_data_arg leaves an absent argument untouched, and null data is
  // how hwaes_aes_op recognises it.
  hwaes_op_args args{};
  // Inputs may start right behind the region descriptors, outputs right behind the reply header,
  // so neither can overlap the header in front of it.
  size_t in_cursor = sizeof(hwaes_request) + sizeof(hwaes_shm_desc) * st->handle_cnt;
  size_t out_cursor = kReplyHeaderSize;
  status = hwaes_set_args(kInputs, aes, HWAES_SHM_PROT_READ, *st, st->req, st->msg_len, &in_cursor, &args);
  if (status == HWAES_NO_ERROR)
    status = hwaes_set_args(kOutputs, aes, HWAES_SHM_PROT_READ_WRITE, *st, st->rsp, HWAES_MAX_MSG_SIZE,
                            &out_cursor, &args);
  if (status != HWAES_NO_ERROR) return status;
  args.key_type = aes.key_type;
  args.padding = aes.padding;
  args.mode = aes.mode;
  args.encrypt = aes.encrypt != 0;
  status = hwaes_aes_op(args);
  // For text_out at 8 with 3840 bytes and tag_out at 3848 with 16, the reply is 3864 bytes long.
  // On failure the length stays at the bare header, so output already written to the reply buffer
  // is not sent.
  if (status == HWAES_NO_ERROR) *rsp_len = out_cursor;
  return status;
}

// Serves a received request: 0 after the reply went out, or a negative status.
int hwaes_serve(handle_t chan, hwaes_req_state* st) {
  // Copying the full 200 bytes is in bounds even for an 8-byte message because the buffer is
  // larger and zero-filled. The aes part is used only after hwaes_check_header has confirmed that
  // it arrived.
  hwaes_request req;
  memcpy(&req, st->req, sizeof req);
  if (req.reserved != 0) {
    HALDEN_LOG("bad general header, reserved not 0, (%d)\n", int(req.reserved));
    return ERR_NOT_VALID;
  }
  size_t rsp_len = kReplyHeaderSize;
  uint32_t status;
  // An unknown command is answered before the AES header is examined, so a bare 8-byte message
  // still gets a status reply.
  if (req.cmd != HWAES_CMD_AES) {
    HALDEN_LOG("unsupported request: %d\n", int(req.cmd));
    status = HWAES_ERR_NOT_IMPLEMENTED;
  } else {
    int rc = hwaes_check_header(req.aes, *st);
    if (rc != NO_ERROR) return rc;
    status = hwaes_run(req.aes, st, &rsp_len);
  }

  // Command 2 is answered as 3. Writing the header last cannot damage outputs, which start at byte
  // 8 or later.
  const hwaes_response rsp = {req.cmd | 1u, status};
  memcpy(st->rsp, &rsp, sizeof rsp);
  iovec iov = {st->rsp, rsp_len};
  ipc_msg msg = {1, &iov, 0, nullptr};
  ssize_t sent = send_msg(chan, &msg);
  // A short send counts as failure too and returns ERR_BAD_LEN, as there is no negative status to
  // pass on.
  if (sent != ssize_t(rsp_len)) {
    HALDEN_LOG("failed (%d) to send message. Expected to send %zu bytes.\n", int(sent), rsp_len);
    return sent < 0 ? int(sent) : ERR_BAD_LEN;
  }
  return NO_ERROR;
}

}  // namespace

int hwaes_set_data_arg(const hwaes_data_desc& desc, uint32_t required_prot, const hwaes_shm* shms,
                       size_t shm_cnt, uint8_t* base, size_t limit, size_t* cursor, hwaes_arg* out) {
  if (desc.reserved != 0) {
    HALDEN_LOG("bad data descriptor, reserved not 0, (%d)\n", int(desc.reserved));
    return ERR_IO;
  }
  // An absent argument moves no cursor, and its offset and shm_idx are not examined.
  if (desc.len == 0) return NO_ERROR;
  uint64_t end = 0;
  if (desc.shm_idx == HWAES_INVALID_INDEX) {
    // Gaps are allowed, overlaps are not: after a 32-byte key at 200 the cursor is 232, so an iv
    // at 240 passes and one at 231 fails.
    if (desc.offset < *cursor) {
      HALDEN_LOG("invalid descriptor offset (%zu < %zu)\n", size_t(desc.offset), *cursor);
      return ERR_INVALID_ARGS;
    }
    // Both values come from the client as 64-bit numbers. An offset of 2^64 - 8 with length 16
    // would wrap to an end of 8 and pass the limit test below.
    if (__builtin_add_overflow(desc.offset, desc.len, &end)) {
      HALDEN_LOG("the calculation of offset overflows\n");
      return ERR_INVALID_ARGS;
    }
    if (end > limit) {
      HALDEN_LOG("offset (%zu) exceeds the maximum message size\n", size_t(end));
      return ERR_INVALID_ARGS;
    }
    *cursor = size_t(end);
    *out = {base + desc.offset, size_t(desc.len)};
    return NO_ERROR;
  }
  if (desc.shm_idx >= shm_cnt) {
    HALDEN_LOG("invalid shared memory index\n");
    return ERR_IO;
  }
  const hwaes_shm& shm = shms[desc.shm_idx];
  // Compares bit sets: a read-write region (3) also serves inputs (1), while a read-only region
  // (1) lacks a bit that outputs (3) need.
  if ((shm.prot & required_prot) != required_prot) {
    HALDEN_LOG("invalid shared memory protect flag\n");
    return ERR_IO;
  }
  if (__builtin_add_overflow(desc.offset, desc.len, &end)) {
    HALDEN_LOG("the calculation of end_offset overflows \n");
    return ERR_INVALID_ARGS;
  }
  // The region path leaves the cursor alone, so arguments in shared memory follow no order among
  // themselves and do not lengthen the reply.
  if (end > shm.size) {
    HALDEN_LOG("data exceeds shared memory boundaries\n");
    return ERR_INVALID_ARGS;
  }
  *out = {shm.base + desc.offset, size_t(desc.len)};
  return NO_ERROR;
}

int hwaes_read_req(const hipc_port*, handle_t chan, void*) {
  // Zeroed state is the precondition of hwaes_release, which runs on each way out of this
  // function.
  hwaes_req_state st{};
  st.req = alloc_msg_buffer();
  st.rsp = alloc_msg_buffer();
  if (!st.req || !st.rsp) {
    HALDEN_LOG("failed to allocate memory for req/resp msg.\n");
    hwaes_release(&st);
    return ERR_NO_MEMORY;
  }
  int rc = hwaes_receive(chan, &st);
  if (rc != NO_ERROR) {
    HALDEN_LOG("failed (%d) to hwaes_read_req()\n", rc);
  } else {
    rc = hwaes_serve(chan, &st);
  }
  hwaes_release(&st);
  return rc;
}

const hipc_srv_ops kHwaesOps = {nullptr, hwaes_read_req, nullptr, nullptr, nullptr};
