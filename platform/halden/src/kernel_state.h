#pragma once

// Kernel state of the host stand-in, shared by the kernel calls and the test world. Everything
// here is guarded by Kernel::mu.
//
// Blocking: a blocked thread parks on a token of its own, with a Waiter that says what it waits
// for. Whatever may end a wait (a message, a connection, an interrupt, a fault, the clock, a
// thread blocking) calls Kernel::wake(), which checks each waiter and wakes only those that can
// go on, after the lock is released; a woken thread checks again before it returns.

#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halden/kernel.h"
#include "halden/testing.h"

namespace halden::internal {

using testing::AppId;
using testing::Call;
using testing::Domain;

// Where a port name lives: the namespace of one domain, or the one shared by all (the cross-domain
// port). Ports are registered under (namespace, name).
enum class PortSpace : uint8_t { secure_world, security_core, shared };
using PortKey = std::pair<PortSpace, std::string>;
PortKey port_key(Domain domain, const std::string& name);

struct Object {
  enum class Kind { port, channel, handle_set, memref, interrupt };
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct Port;
struct Channel;

// A memfd that mappings and memory references share.
struct MemFile {
  explicit MemFile(int fd_in) : fd(fd_in) {}
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd;
};

struct Memref : Object {
  Memref() : Object(Kind::memref) {}
  std::shared_ptr<MemFile> file;
  size_t offset = 0;  // of the referenced bytes within the file
  size_t size = 0;
  uint32_t prot = 0;
};

// A message copied at send. Messages carry keys and tokens, so their bytes are wiped when the
// message goes.
struct Message {
  Message() = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;
  ~Message() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  uint32_t id = 0;
  std::vector<uint8_t> bytes;
  std::vector<std::shared_ptr<Object>> handles;  // handed to the receiver by read_msg
};

struct Channel : Object {
  Channel() : Object(Kind::channel) {}
  AppId owner = 0;
  std::weak_ptr<Channel> peer;
  std::shared_ptr<Port> port;  // the port this connection was made to (limits, name)
  bool accepted = false;       // client end: the owner of the port accepted it
  bool peer_closed = false;
  bool peer_closed_in_shutdown = false;  // the hang-up came once shutdown had begun
  bool closed = false;
  bool send_blocked = false;    // a send found the peer's queue full
  bool send_unblocked = false;  // ...and the peer has since released a message
  uuid_t peer_uuid{};
  std::deque<Message> queue;  // messages to this end, oldest first
  uint32_t next_msg_id = 1;
};

struct Port : Object {
  Port() : Object(Kind::port) {}
  std::string name;
  PortSpace space = PortSpace::secure_world;
  uint32_t queue_len = 1;
  uint32_t max_size = 0;
  uint32_t flags = 0;
  AppId owner = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Channel>> pending;  // server ends waiting for accept
};

struct HandleSet : Object {
  HandleSet() : Object(Kind::handle_set) {}
  struct Member {
    handle_t handle;
    uint32_t mask;
    void* cookie;
  };
  std::vector<Member> members;
  size_t next = 0;  // round-robin start of the next wait
};

struct Interrupt : Object {
  Interrupt() : Object(Kind::interrupt) {}
  std::string name;
  bool armed = true;
  bool pending = false;
  uint64_t subscription = 0;
};

struct HandleEntry {
  std::shared_ptr<Object> object;
  void* cookie = nullptr;
  bool error_event = false;  // an injected IPC_HANDLE_POLL_ERROR, reported once
};

struct Mapping {
  enum class Kind { region, memref, anonymous, physical };
  Kind kind;
  uint8_t* addr;  // what halden_mmap returned
  size_t size;
  uint8_t* host_base;  // host mapping (page aligned), device window base, or physical memory
  size_t host_len;
  bool device;  // a device window mapped through the hardware core
  std::shared_ptr<MemFile> file;
  size_t file_offset;  // of `addr` within the file
  uint32_t prot;
};

struct DmaPreparation {
  void* uaddr;
  size_t size;
  uint32_t flags;
};

struct App {
  AppId id = 0;
  std::string name;
  uuid_t uuid{};
  Domain domain = Domain::secure_world;
  bool secure_world = true;
  bool is_client = false;
  bool stopping = false;  // stop_app: every blocking call fails with ERR_CANCELLED
  testing::Manifest manifest;
  std::function<int()> entry;  // kept for restart_app
  std::string module_path;     // of a loaded module, which a restart loads afresh
  std::map<handle_t, HandleEntry> handles;
  handle_t next_handle = 1;
  std::vector<Mapping> mappings;
  // Host mappings of memory references the app unmapped, kept inaccessible (PROT_NONE) so that a
  // later mapping of the same bytes needs no fresh page faults, as a service mapping a client's
  // buffer at every request does; oldest first.
  std::deque<Mapping> idle_mappings;
  std::vector<DmaPreparation> dma;
  std::thread thread;
  std::optional<int> exit_status;
  testing::Resources final_resources;  // what it held when its entry returned
  std::set<void*> library_blocks;      // hipc's allocations, freed at shutdown
  void* module = nullptr;              // dlopen handle of a loaded module
};

// A thread's wake-up token. The owner parks until a token is there; a token given before it parks
// lets it go on at once, and waking a thread that is not asleep needs no system call.
class Parker {
 public:
  void unpark();
  void park();

 private:
  enum : uint32_t { kIdle, kToken, kSleeping };
  std::atomic<uint32_t> state_{kIdle};
};

// The kernel lock. Wake-ups asked for while it is held go out as it is released, so that a woken
// thread does not run straight into the lock its waker still holds.
class KernelMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock();
  void defer_wake(std::shared_ptr<Parker> parker) { pending_.push_back(std::move(parker)); }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Parker>> pending_;
};
using KernelLock = std::unique_lock<KernelMutex>;

struct FaultState {
  int id;
  testing::Fault fault;
  uint32_t matches = 0;
  uint32_t failures = 0;
};

struct Kernel {
  KernelMutex mu;

  std::map<AppId, std::unique_ptr<App>> apps;
  std::vector<std::unique_ptr<testing::Client>> clients;
  AppId next_app = 1;
  std::map<PortKey, std::shared_ptr<Port>> ports;

  // Virtual time and the threads it waits for.
  int64_t now = 0;
  int64_t gettime_step = 0;
  int running = 0;
  struct Waiter {
    int64_t deadline;  // -1: none
    const std::function<bool()>* ready;
    bool idle;                 // waits until nothing else can run
    const bool* app_stopping;  // the waiting app's stop flag, or null
    std::shared_ptr<Parker> parker;
    bool woken = false;  // a wake-up is on its way
    bool cancelled(bool world_stopping) const { return world_stopping || (app_stopping && *app_stopping); }
  };
  std::list<Waiter*> waiters;
  bool stopping = false;
  bool shut_down = false;

  std::vector<FaultState> faults;
  int next_fault = 1;

  std::mutex log_mu;
  std::string logs;

  std::vector<testing::Leak> leaks;  // found when each app ended

  // Blocks the calling thread until `ready` holds (0), the deadline passes (ERR_TIMED_OUT) or the
  // world stops (ERR_CANCELLED). `lk` holds mu.
  int block(KernelLock& lk, const std::function<bool()>& ready, int64_t deadline, bool idle = false);
  // Blocks until every other thread is blocked and none of them can go on.
  int block_until_idle(KernelLock& lk, int64_t deadline);
  // Jumps the clock to the earliest deadline when nothing can run.
  void advance_if_stuck();
  // Wakes every waiter that can go on: cancelled, past its deadline or ready.
  void wake();
  void set_time(int64_t t);
  int64_t deadline_after(uint32_t timeout_ms) const;

  // The status a matching fault imposes on this call, or nothing. `name`: the port or interrupt
  // name the call concerns (empty when none); `region`: the I/O region number or -1.
  std::optional<testing::Fault> take_fault(Call call, AppId app, const std::string& name, int region);

  App* app(AppId id);
  handle_t install(App& a, std::shared_ptr<Object> object);
  HandleEntry* entry(App& a, handle_t h);
  uint32_t events_of(App& a, HandleEntry& e);
  // Closes one handle of `a`: channels hang up on their peer, ports drop their pending connections.
  void release_handle(App& a, handle_t h);
  void close_channel(Channel& c);
  testing::Resources resources(const App& a) const;
};

// The name of the port behind a port or channel handle, or of an interrupt ("" for others).
std::string port_name_of(const HandleEntry* e);

// Undoes a mapping's host side; device windows go back to the hardware core (call without mu).
void unmap_host(const Mapping& m);

Kernel& kernel();
bool kernel_exists();
void install_kernel(Kernel* k);  // null removes it
// The app or client whose thread is calling (0: none).
AppId current_app_id();
void set_current_app(AppId id);
// Marks the calling thread as one that virtual time waits for while it runs (Kernel::mu held).
void register_thread();
void unregister_thread();
// The thread of app `id`: counted as running from start_app on, until it unregisters (mu held).
void enter_app_thread(AppId id);

}  // namespace halden::internal

namespace halden::internal {

// The kernel calls behind both the C entry points and the test clients; `lk` holds Kernel::mu.
// A deadline of -1 waits without bound.
handle_t connect_locked(Kernel& k, KernelLock& lk, App& a, Domain domain, const char* path, uint32_t flags,
                        int64_t deadline);
ssize_t send_locked(Kernel& k, App& a, handle_t chan, const ipc_msg* msg, bool bypass_limits);
int wait_locked(Kernel& k, KernelLock& lk, App& a, handle_t handle, uevent* event, int64_t deadline);

}  // namespace halden::internal
