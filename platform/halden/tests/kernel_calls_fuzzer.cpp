// Random sequences of kernel calls with random arguments, made by a client beside the echo
// service. Invariants: no call crashes or touches memory it should not (the sanitizers watch),
// every call returns a status in the kernel's range, and shutdown leaves the hardware core clean.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "echo.h"
#include "halden/testing.h"
#include "hw/fault.h"
#include "hw/phys.h"

using namespace halden::testing;

namespace {

// Reads the fuzzer's bytes; past the end every read gives 0.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool empty() const { return pos >= size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint32_t word() { return byte() | (uint32_t{byte()} << 8); }
};

// Positive results such as handles and byte counts pass, as do 0 and errors down to -MAX_ERRNO.
// Anything lower aborts, which the fuzzer records as a crash.
void check_status(long rc) {
  if (rc > 0 || rc >= -MAX_ERRNO) return;
  std::fprintf(stderr, "status %ld out of the kernel's range\n", rc);
  std::abort();
}

struct Session {
  World world;
  Client& client = world.client(echo_client_uuid);
  std::vector<handle_t> handles;  // handles the client got, live or not
  std::vector<uint8_t*> mappings;
  alignas(4096) uint8_t dma_buf[2 * 4096] = {};
  uint8_t io[512] = {};

  // A byte from 0xf0 up is used as a small negative handle, 0xf0 giving -16 and 0xff -1; with an
  // empty list any byte is used as a signed value, 5 giving handle 5. Otherwise the byte indexes
  // the list, so 7 with three handles picks the second.
  handle_t pick(Input& in) {
    uint8_t b = in.byte();
    if (b >= 0xf0 || handles.empty()) return static_cast<handle_t>(static_cast<int8_t>(b));
    return handles[b % handles.size()];
  }
  void keep(long h) {
    check_status(h);
    if (h > 0) handles.push_back(static_cast<handle_t>(h));
  }
  uint8_t* mapping(Input& in) { return mappings.empty() ? io : mappings[in.byte() % mappings.size()]; }

  void step(Input& in) {
    // Values 14 and 15 have no case of their own and share the default, so set_cookie comes up
    // twice as often as the others.
    uint8_t op = in.byte() % 16;
    switch (op) {
      case 0:
        keep(client.connect(in.byte() & 1 ? ECHO_PORT : "com.orvik.fuzz.none", in.byte() % 8));
        break;
      case 1:
        // ECHO_PORT may already belong to the echo service, which tries a duplicate name. The
        // ranges include 0 for the queue length and the message size.
        keep(port_create(in.byte() & 1 ? "com.orvik.fuzz.a" : ECHO_PORT, in.byte() % 3, in.word() % 600,
                         in.byte() % 4));
        break;
      case 2:
        check_status(halden_close(pick(in)));
        break;
      case 3:
        keep(handle_set_create());
        break;
      case 4: {
        uevent ev{pick(in), in.byte(), nullptr};
        check_status(handle_set_ctrl(pick(in), in.byte() % 4, &ev));
        break;
      }
      case 5: {
        uevent ev{};
        check_status(halden_wait(pick(in), &ev, in.byte() % 5));
        break;
      }
      case 6: {
        size_t len = in.word() % (sizeof io + 1);
        iovec iov{io, len};
        ipc_msg msg{1, &iov, 0, nullptr};
        handle_t memref = pick(in);
        if (in.byte() & 1) {
          msg.num_handles = 1;
          msg.handles = &memref;
        }
        check_status(send_msg(pick(in), &msg));
        break;
      }
      case 7: {
        handle_t chan = pick(in);
        ipc_msg_info info{};
        // Without a message there is no id to read or release, so the step ends.
        if (get_msg(chan, &info) != 0) break;
        handle_t got[2] = {INVALID_IPC_HANDLE, INVALID_IPC_HANDLE};
        iovec iov{io, in.word() % (sizeof io + 1)};
        // The capacity stays between 0 and 2, the size of got; unfilled slots keep
        // INVALID_IPC_HANDLE, which keep() does not store.
        ipc_msg msg{1, &iov, in.byte() % 3u, got};
        check_status(read_msg(chan, info.id, in.word() % 600, &msg));
        for (handle_t h : got) keep(h);
        check_status(put_msg(chan, in.byte() & 1 ? info.id : in.word()));
        break;
      }
      case 8: {
        uint32_t flags = in.byte() & 0xf;
        void* p = halden_mmap(nullptr, in.word() % 9000, flags, pick(in));
        if (IS_ERR(p)) {
          check_status(PTR_ERR(p));
        } else {
          mappings.push_back(static_cast<uint8_t*>(p));
          // The volatile access makes the compiler emit the read, though its value is thrown away.
          if (in.byte() & 1) (void)static_cast<volatile uint8_t*>(p)[0];  // every mapping is readable
        }
        break;
      }
      case 9: {
        if (mappings.empty()) break;
        size_t i = in.byte() % mappings.size();
        // The entry is dropped only when the unmap succeeds, so the list keeps what is still
        // mapped and mapping() does not hand out a dead address.
        if (halden_munmap(mappings[i], in.word() % 9000) == 0) mappings.erase(mappings.begin() + i);
        break;
      }
      case 10:
        keep(memref_create(mapping(in) + in.word() % 64, in.word() % 9000, in.byte() % 4));
        break;
      case 11: {
        // The last argument of the call, 0 to 3, never exceeds the three ranges provided here.
        dma_pmem ranges[3] = {};
        check_status(prepare_dma(dma_buf + in.byte() % 64, in.word() % sizeof dma_buf, in.byte() % 8, ranges,
                                 in.byte() % 4));
        break;
      }
      case 12:
        check_status(finish_dma(dma_buf + in.byte() % 64, in.word() % sizeof dma_buf, in.byte() % 8));
        break;
      case 13: {
        uint32_t value = in.byte() % 3;
        check_status(halden_write(pick(in), &value, in.byte() % 6));
        break;
      }
      case 14: {
        int64_t now = 0;
        check_status(in.byte() & 1 ? halden_gettime(&now) : halden_nanosleep(in.word()));
        break;
      }
      default:
        check_status(set_cookie(pick(in), nullptr));
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The hardware core is global and would carry state over from the input before.
  hw::reset();
  {
    // The inner scope destroys the world before the DMA count is read, so releases made as the
    // apps end are included.
    Session s;
    s.world.start_app("echo", uuid_of(0xe0), echo_main);
    Input in{data, size};
    for (int steps = 0; !in.empty() && steps < 64; ++steps) s.client.run([&] { s.step(in); });
    s.world.shutdown();
  }
  if (hw::dma_outstanding() != 0) {
    std::fprintf(stderr, "DMA preparations left after shutdown\n");
    std::abort();
  }
  hw::take_faults();  // misuse the fuzzer provoked on purpose (finishing unprepared buffers)
  return 0;
}
