#pragma once

// The test side of the Halden stand-in (CMake target `halden_testing`).
//
// A World holds the kernel objects. Apps started in it run their entry function on a thread of their
// own with a UUID, a handle table and a manifest of numbered I/O regions. Test clients are apps
// without a thread: their calls run on the calling (test) thread, as that client.
//
// Two processors run secure apps, and the World holds both as domains: the application processor's
// secure world (the default, where keyforge runs) and the security core (qor_keyforge,
// boardkeeper). Every app and client belongs to one domain and connects by name only to the ports of
// its own domain, so the same port name may exist in both. The Brenn chip's proxy port
// "com.orvik.qor.brenn" is the one exception: the chip is wired to both processors, so that port
// lives outside both namespaces and every app reaches it over a channel of its own. Nothing else
// crosses, except through a relay: a stand-in outside the system that a test or `sim` starts with
// start_relay, or that calls connect_in itself.
// Why one World and not one per processor: the two processors share one SoC, so their apps share
// the virtual clock, the fault injector, the log, the leak check and the physical-memory map
// (hw/phys.h); memory references forwarded by a relay stay real shared memory; and apps of both
// sides run in one test process and one `sim` scenario with nothing to keep in step.
//
//   AppId qk = world.start_app(Domain::security_core, "qor_keyforge", kQorKeyforgeUuid, qor_keyforge_main,
//                              manifest);
//   Client& bk = world.client(Domain::security_core, kBoardkeeperUuid);
//   handle_t chan = bk.connect("com.orvik.qor.keyforge.qor");  // found in the security core only
//
// An app can be stopped and started again (stop_app, restart_app): the new instance has a fresh
// handle table and the same manifest, so the device models and memory behind its regions, which the
// test owns, keep their state across the restart (qor_keyforge against the same engine, boardkeeper
// against the same fuses).
//
// Time is virtual. It moves only when a test advances it, when an app sleeps, by the optional step
// per halden_gettime call, or when every thread of the world is blocked and some wait has a
// deadline: the clock then jumps to the earliest deadline. The test thread counts as running except
// while it waits inside a client call, so a time-out in an app fires only while the test waits too.
// Time-outs are therefore instant and the same on every run.
//
// A typical test:
//   World world;
//   AppId app = world.start_app("keyforge", kKeyforgeUuid, keyforge_main, manifest);
//   Client& client = world.client(kAppLoaderUuid);
//   handle_t chan = client.connect("com.orvik.halden.hwaes");
//   Received reply = client.call(chan, request);           // bytes and handles, or a status
//   world.inject(Fault(Call::wait).status(-99).app(app));  // ends the app's event loop
//   EXPECT_EQ(world.wait_exit(app), -99);
//   EXPECT_TRUE(world.shutdown().empty());                  // no leaks
//
// Only one World exists at a time. Its destructor shuts it down if the test has not. A death test
// that runs apps needs GoogleTest's "threadsafe" death-test style.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "halden/kernel.h"

namespace hw {
class Device;
}

namespace halden::testing {

// A UUID whose 16 bytes are all `fill`, handy for test identities.
uuid_t uuid_of(uint8_t fill);
bool operator==(const uuid_t& a, const uuid_t& b);

// Shareable memory behind a plain I/O region (fuse words, key pages): every mapping of the region,
// by any app, and data() of the test see the same bytes.
class SharedMemory {
 public:
  static std::shared_ptr<SharedMemory> create(size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  SharedMemory(int fd, uint8_t* data, size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  uint8_t* data_;
  size_t size_;
};

// One numbered I/O region of an app's manifest: either the MMIO window of a device model (mapped
// with hw::mmio_map, so every access reaches the model) or plain shared memory.
struct IoRegion {
  uint32_t id = 0;
  size_t size = 0;
  hw::Device* device = nullptr;
  std::shared_ptr<SharedMemory> memory;
};

struct Manifest {
  std::vector<IoRegion> regions;
};

using AppId = uint32_t;

// The processor an app or client runs on; see the top of this file.
enum class Domain : uint8_t {
  secure_world,   // the application processor's secure world
  security_core,  // the security core
};
const char* domain_name(Domain domain);

// The port that every domain reaches.
inline constexpr const char* kCrossDomainPort = "com.orvik.qor.brenn";

// A relay outside the system (start_relay): it serves `port` in domain `from` to any secure-world
// client and forwards each channel to `target` in domain `to`, connecting there as `uuid`. Messages
// and the memory references they carry pass both ways unchanged; a hang-up on one side hangs up the
// other. A connection the target refuses is hung up on.
struct Relay {
  Domain from = Domain::secure_world;
  std::string port;
  Domain to = Domain::security_core;
  std::string target;
  uuid_t uuid{};
  uint32_t max_msg_size = 4096;
};

// Every kernel and library call a fault can be aimed at.
enum class Call : uint8_t {
  port_create,
  connect,
  accept,
  close,
  handle_set_create,
  handle_set_ctrl,
  set_cookie,
  wait,
  get_msg,
  read_msg,
  put_msg,
  send_msg,
  mmap,
  mmap_physical,
  munmap,
  memref_create,
  prepare_dma,
  finish_dma,
  gettime,
  nanosleep,
  uirq_open,
  write,
  hipc_alloc,  // the allocations of hipc (handle-set record, channel records)
};

// A fault: the matching uses of `call` fail with `status`, starting at the `nth` match and going on
// for `times` matches (0: every match from there). A fault matches only the calls that fit all of
// its filters that are set. A wait fault also ends a wait that is already blocked.
//   world.inject(Fault(Call::send_msg).port("com.orvik.halden.hwkey").status(ERR_IO).nth(2));
struct Fault {
  explicit Fault(Call c) : call(c) {}
  Call call;
  int error = ERR_GENERIC;
  std::string name;    // port name (port_create, connect, calls on that port's channels); interrupt name
  int region_id = -1;  // I/O region number (mmap of a region)
  AppId app_id = 0;    // calls of this app or client only
  uint32_t first = 1;  // the first failing match
  uint32_t count = 1;  // how many matches fail
  // send_msg only: when > 0, the message goes out this many bytes shorter and the call returns the
  // shorter count instead of failing.
  uint32_t shorten_by = 0;
  // wait only: when not 0, the wait does not fail but returns 0 at once with these event bits for
  // the handle waited on, taking none of its real events (an interrupt stays pending and armed).
  uint32_t event_bits = 0;

  Fault& status(int s) {
    error = s;
    return *this;
  }
  Fault& port(std::string n) {
    name = std::move(n);
    return *this;
  }
  Fault& interrupt(std::string n) {
    name = std::move(n);
    return *this;
  }
  Fault& region(int r) {
    region_id = r;
    return *this;
  }
  Fault& app(AppId a) {
    app_id = a;
    return *this;
  }
  Fault& nth(uint32_t n) {
    first = n;
    return *this;
  }
  Fault& times(uint32_t n) {
    count = n;
    return *this;
  }
  Fault& short_by(uint32_t n) {
    shorten_by = n;
    return *this;
  }
  Fault& reports(uint32_t bits) {
    event_bits = bits;
    return *this;
  }
};

// Objects an app or client holds.
struct Resources {
  uint32_t ports = 0;
  uint32_t channels = 0;
  uint32_t handle_sets = 0;
  uint32_t memrefs = 0;
  uint32_t interrupts = 0;
  uint32_t region_mappings = 0;
  uint32_t memref_mappings = 0;
  uint32_t anonymous_mappings = 0;
  uint32_t physical_mappings = 0;
  uint32_t dma_preparations = 0;
  bool operator==(const Resources&) const = default;
};

// What a client received: status 0 with the message; ERR_CHANNEL_CLOSED after a hang-up;
// ERR_TIMED_OUT; or the status of the failing call.
struct Received {
  int status = ERR_GENERIC;
  std::vector<uint8_t> bytes;
  std::vector<handle_t> handles;
};

// Memory a client shares: `handle` is the memory reference to send, `data` the client's own view.
struct SharedBuffer {
  handle_t handle = INVALID_IPC_HANDLE;
  uint8_t* data = nullptr;
  size_t size = 0;
};

class World;

// A test client: an app without a thread, connecting "as" its UUID.
class Client {
 public:
  AppId id() const { return id_; }
  const uuid_t& uuid() const { return uuid_; }

  // Connects, waiting up to `timeout_ms` of virtual time for the port to exist and accept.
  handle_t connect(const std::string& port, uint32_t timeout_ms = 1000);
  // Sends as an app would (size and queue limits apply).
  ssize_t send(handle_t chan, std::span<const uint8_t> bytes, std::span<const handle_t> handles = {});
  // Sends past the port's maximum size, its queue length and the handle limit of a message, so that
  // a service's own checks are reached.
  ssize_t send_unchecked(handle_t chan, std::span<const uint8_t> bytes,
                         std::span<const handle_t> handles = {});
  // Waits for the next message (read whole, with its handles, then released) or a hang-up.
  Received receive(handle_t chan, uint32_t timeout_ms = 1000);
  Received call(handle_t chan, std::span<const uint8_t> bytes, std::span<const handle_t> handles = {},
                uint32_t timeout_ms = 1000);
  // True when the peer hung up within the time-out (messages queued before are dropped).
  bool wait_hangup(handle_t chan, uint32_t timeout_ms = 1000);
  SharedBuffer make_memref(size_t size, uint32_t prot = MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  int close(handle_t handle);
  // Runs kernel calls as this client on the calling thread.
  template <class F>
  auto run(F&& f) -> decltype(f());

 private:
  friend class World;
  Client(World* world, AppId id, const uuid_t& uuid) : world_(world), id_(id), uuid_(uuid) {}
  World* world_;
  AppId id_;
  uuid_t uuid_;
};

// A leftover found at shutdown: a DMA preparation, a memory-reference handle or mapping, a physical
// mapping, a channel whose peer had hung up before the shutdown and which the app never closed, or
// a fault of the hardware core (app "hardware") that no test took with hw::take_faults(). Ports,
// handle sets, region mappings, interrupts and live channels are app-lifetime objects and are not
// leaks, nor is a channel between two apps that both ran until the shutdown ended them.
struct Leak {
  std::string app;
  std::string what;
};

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Starts an app on its own thread, in the secure world unless a domain is given. Its entry
  // function's result is its exit status.
  AppId start_app(const std::string& name, const uuid_t& uuid, std::function<int()> entry,
                  Manifest manifest = {});
  AppId start_app(Domain domain, const std::string& name, const uuid_t& uuid, std::function<int()> entry,
                  Manifest manifest = {});
  // Loads a loadable app module (it exports halden_app_entry, see halden/module.h) and starts it.
  // Returns 0 when the module cannot be loaded (the reason is in logs()).
  AppId load_module(const std::string& path, const std::string& name, const uuid_t& uuid,
                    Manifest manifest = {});
  AppId load_module(Domain domain, const std::string& path, const std::string& name, const uuid_t& uuid,
                    Manifest manifest = {});
  // Starts a relay app (see Relay) in `relay.from`; returns 0 when its port cannot be created.
  AppId start_relay(const Relay& relay);

  // Stops an app as the end of its process would: its blocking calls, the one it is in and every
  // later one, fail with ERR_CANCELLED; once its entry returns (the app is checked for leaks as
  // always) everything it held goes. Returns its exit status, or nothing when it has not returned
  // within `timeout_ms` of virtual time. Call it from the test thread.
  std::optional<int> stop_app(AppId app, uint32_t timeout_ms = 1000);
  // Starts a new instance of an app that has ended (stopped or returned): the same domain, name,
  // UUID, entry and manifest, a fresh handle table. A module is loaded afresh, so its statics start
  // over; an entry linked into the test keeps its statics. Returns the new app's id, or 0 when the
  // app is unknown, still running, or its module cannot be loaded.
  AppId restart_app(AppId app);
  // The exit status of an app whose entry returned within `timeout_ms` of virtual time, or nothing.
  std::optional<int> wait_exit(AppId app, uint32_t timeout_ms = 1000);
  // True once a port of that name exists in the domain (waits up to `timeout_ms` of virtual time).
  bool wait_port(const std::string& name, uint32_t timeout_ms = 1000);
  bool wait_port(Domain domain, const std::string& name, uint32_t timeout_ms = 1000);
  // True once every thread of the world is blocked with nothing to do (waits up to `timeout_ms`).
  bool wait_idle(uint32_t timeout_ms = 1000);

  // A client with its own UUID; `secure_world` false makes it a non-secure client (of the
  // application processor). A client of the security core is a secure client.
  Client& client(const uuid_t& uuid, bool secure_world = true);
  Client& client(Domain domain, const uuid_t& uuid);

  // Fault injection.
  int inject(const Fault& fault);
  uint32_t hits(int fault_id) const;  // how many calls the fault made fail so far
  void clear_faults();
  // Makes the next wait on `handle` of `app` report IPC_HANDLE_POLL_ERROR (and no other bit unless
  // one is due).
  void inject_error_event(AppId app, handle_t handle);
  // The same for every handle of `app` on the port, channel of the port, or interrupt `name`.
  void inject_error_event(AppId app, const std::string& name);

  // Virtual clock.
  int64_t now_ns() const;
  void advance_ns(int64_t ns);
  void set_gettime_step_ns(int64_t ns);  // every halden_gettime call moves the clock this far

  // Captured log lines of every app (halden_log), in order.
  std::string logs() const;
  bool wait_log(const std::string& needle, uint32_t timeout_ms = 1000);
  void clear_logs();

  // What an app or client holds; for an app whose entry returned, what it held at that moment.
  Resources resources(AppId app) const;
  // Ends every app (their blocking calls fail with ERR_CANCELLED), joins their threads and lists
  // the leaks. Idempotent. An app that ends, here or earlier, is checked for leaks as its entry
  // returns; then everything it held goes, as at the end of its process: its channels hang up on
  // their peers and its ports close.
  std::vector<Leak> shutdown();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

// Connects the calling app or client to the port `path` of `domain`, whatever its own domain, with
// the flags and results of halden_connect. Only stand-ins outside the system (relays) call this;
// secure apps reach only their own domain.
handle_t connect_in(Domain domain, const char* path, uint32_t flags);

// The path of an app module built with halden_app_module, e.g. module_path("keyforge.so").
std::string module_path(const std::string& file);

// Runs `f` as the app or client `app` on the calling thread; used by Client::run.
void run_as(World& world, AppId app, const std::function<void()>& f);

template <class F>
auto Client::run(F&& f) -> decltype(f()) {
  if constexpr (std::is_void_v<decltype(f())>) {
    run_as(*world_, id_, f);
  } else {
    std::optional<decltype(f())> result;
    run_as(*world_, id_, [&] { result.emplace(f()); });
    return std::move(*result);
  }
}

}  // namespace halden::testing
