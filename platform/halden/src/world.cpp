// The test world: apps on threads, test clients, faults, the virtual clock and the leak check.

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halden/log.h"
#include "halden/module.h"
#include "hw_bridge.h"
#include "kernel_state.h"

// Runs a simulated system inside one test process: apps are host threads, test clients are app
// records without a thread, and both act on the one Kernel that the World owns. Control calls take
// Kernel::mu, change or read that state and, where they must wait, park in Kernel::block until a
// condition or a virtual deadline is met. An app that ends is first searched for leaks, then
// stripped of what it holds under the lock, and the host side is given back after the lock is
// released. Shutdown stops and joins the app threads before it reclaims the clients' holdings and
// unloads modules.
#define LOG_TAG "halden"

namespace halden::testing {

using namespace halden::internal;

// The kernel lives inside the World and ends with it. Members here reach it through impl_, while
// free functions such as connect_in find the same object through the pointer set by
// install_kernel.
struct World::Impl {
  Kernel kernel;
};

namespace {

// What an app or client held, taken from it, to be given back without the kernel lock.
struct Reclaimed {
  // Active and idle mappings together; unmap_host must run without mu, which is why they are
  // carried out of the locked section.
  std::vector<Mapping> mappings;
  std::vector<DmaPreparation> preparations;
  std::vector<uint64_t> subscriptions;
  // Allocations of the service library, released with std::free.
  std::vector<void*> blocks;
};

// Takes everything `a` holds, as the end of its process would: its channels hang up on their
// peers and its ports close. `mu` held.
void reclaim(Kernel& k, App& a, Reclaimed& out) {
  // The handles are copied first because release_handle changes a.handles, which must not happen
  // while the loop walks that map.
  std::vector<handle_t> handles;
  for (const auto& [h, e] : a.handles) {
    handles.push_back(h);
    // The subscription number has to be read before the handle is released, since the Interrupt
    // object may go with its last reference.
    if (e.object->kind == Object::Kind::interrupt)
      out.subscriptions.push_back(static_cast<Interrupt&>(*e.object).subscription);
  }
  for (handle_t h : handles) k.release_handle(a, h);
  out.mappings.insert(out.mappings.end(), a.mappings.begin(), a.mappings.end());
  out.mappings.insert(out.mappings.end(), a.idle_mappings.begin(), a.idle_mappings.end());
  // The lists are emptied once copied, so a second reclaim of the same app, as shutdown does for
  // apps that have already ended, hands nothing back twice.
  a.idle_mappings.clear();
  out.preparations.insert(out.preparations.end(), a.dma.begin(), a.dma.end());
  out.blocks.insert(out.blocks.end(), a.library_blocks.begin(), a.library_blocks.end());
  a.mappings.clear();
  a.dma.clear();
  a.library_blocks.clear();
}

// A channel whose peer hung up while its app still ran and could have closed it. A hang-up that
// came with the shutdown is none: the app's calls fail from then on, so it cannot act on it.
bool hung_up_unanswered(const Channel& c) {
  return c.peer_closed && !c.peer_closed_in_shutdown;
}

// What an app left behind that it should have released.
void find_leaks(const App& a, std::vector<Leak>& out) {
  // Longer texts are cut to fit by snprintf, not overrun.
  char text[160];
  for (const DmaPreparation& d : a.dma) {
    std::snprintf(text, sizeof text, "%zu-byte DMA preparation (flags %u) never finished", d.size, d.flags);
    out.push_back({a.name, text});
  }
  // Only memory references and physical memory count as leaks; region and anonymous mappings may
  // stay until the app ends and are skipped by the continue.
  for (const Mapping& m : a.mappings) {
    if (m.kind == Mapping::Kind::memref)
      std::snprintf(text, sizeof text, "mapping of a %zu-byte memory reference never unmapped", m.size);
    else if (m.kind == Mapping::Kind::physical)
      std::snprintf(text, sizeof text, "mapping of %zu bytes of physical memory never unmapped", m.size);
    else
      continue;
    out.push_back({a.name, text});
  }
  // Memory-reference handles are reported whenever still open, channels only after an unanswered
  // hang-up. Open ports, handle sets and interrupts are not reported.
  for (const auto& [h, e] : a.handles) {
    if (e.object->kind == Object::Kind::memref) {
      std::snprintf(text, sizeof text, "memory-reference handle %d never closed", h);
      out.push_back({a.name, text});
    } else if (e.object->kind == Object::Kind::channel &&
               hung_up_unanswered(static_cast<Channel&>(*e.object))) {
      std::snprintf(text, sizeof text, "channel %d: the peer hung up, the channel was never closed", h);
      out.push_back({a.name, text});
    }
  }
}

// Gives the hardware core and the host back what `reclaim` took, so they end clean too.
void give_back(const Reclaimed& r) {
  // DMA preparations are finished before the mappings go, because dma_finish is given the user
  // address that a mapping may back.
  for (uint64_t s : r.subscriptions) hwb::irq_unsubscribe(s);
  for (const DmaPreparation& d : r.preparations) hwb::dma_finish(d.uaddr, d.size, d.flags);
  for (const Mapping& m : r.mappings) unmap_host(m);
  for (void* b : r.blocks) std::free(b);
}

}  // namespace

const char* domain_name(Domain domain) {
  return domain == Domain::security_core ? "security core" : "secure world";
}

uuid_t uuid_of(uint8_t fill) {
  uuid_t u;
  std::memset(u.bytes, fill, sizeof u.bytes);
  return u;
}

bool operator==(const uuid_t& a, const uuid_t& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Returns null for size zero or when the host refuses the memory. On success the object owns both
// the descriptor and the mapping, and its destructor releases them.
std::shared_ptr<SharedMemory> SharedMemory::create(size_t size) {
  if (size == 0) return nullptr;
  size_t page = static_cast<size_t>(getauxval(AT_PAGESZ));
  // Rounds up to whole pages, which works because a page size is a power of two: with 4096-byte
  // pages, 5000 becomes 9095 and then 8192 once the low bits are cleared.
  size_t len = (size + page - 1) & ~(page - 1);
  int fd = memfd_create("halden-region", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // Starting from MAP_FAILED lets a failed ftruncate take the same clean-up path as a failed mmap.
  void* p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(len)) == 0)
    p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  // The object is given the requested size, not the rounded one, so the destructor repeats the
  // rounding to unmap the full length.
  return std::shared_ptr<SharedMemory>(new SharedMemory(fd, static_cast<uint8_t*>(p), size));
}

SharedMemory::~SharedMemory() {
  size_t page = static_cast<size_t>(getauxval(AT_PAGESZ));
  ::munmap(data_, (size_ + page - 1) & ~(page - 1));
  ::close(fd_);
}

std::string module_path(const std::string& file) {
  return std::string(HALDEN_MODULE_DIR) + "/" + file;
}

void run_as(World& world, AppId app, const std::function<void()>& f) {
  (void)world;
  // The previous identity is put back afterwards, so calls can be nested: a client's action run
  // from an app's thread leaves that thread the app again.
  AppId saved = current_app_id();
  set_current_app(app);
  f();
  set_current_app(saved);
}

// Connects on behalf of the calling thread's app to a port in a domain of the caller's choice. It
// waits without bound, and a thread that belongs to no app gets ERR_NOT_READY.
handle_t connect_in(Domain domain, const char* path, uint32_t flags) {
  if (!kernel_exists()) return ERR_NOT_READY;
  Kernel& k = kernel();
  KernelLock lk(k.mu);
  App* a = k.app(current_app_id());
  if (!a) return ERR_NOT_READY;
  return connect_locked(k, lk, *a, domain, path, flags, -1);
}

// ---- Client ----

handle_t Client::connect(const std::string& port, uint32_t timeout_ms) {
  // The client's id names the app record directly, so the calling thread's identity plays no part.
  // The port is looked for in the client's own domain, and the timeout also covers waiting for it
  // to appear.
  Kernel& k = world_->impl()->kernel;
  KernelLock lk(k.mu);
  App* a = k.app(id_);
  return connect_locked(k, lk, *a, a->domain, port.c_str(), IPC_CONNECT_WAIT_FOR_PORT,
                        k.deadline_after(timeout_ms));
}

static ssize_t client_send(World& world, AppId id, handle_t chan, std::span<const uint8_t> bytes,
                           std::span<const handle_t> handles, bool bypass) {
  Kernel& k = world.impl()->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  // The casts are there because iovec and ipc_msg have non-const pointers. The message is copied
  // at send, so the spans need to live only for this call.
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  ipc_msg msg{1, &iov, static_cast<uint32_t>(handles.size()), const_cast<handle_t*>(handles.data())};
  return send_locked(k, *k.app(id), chan, &msg, bypass);
}

ssize_t Client::send(handle_t chan, std::span<const uint8_t> bytes, std::span<const handle_t> handles) {
  return client_send(*world_, id_, chan, bytes, handles, false);
}

// Same path as send, but with bypass_limits set, so that a test can send what the normal checks
// would refuse.
ssize_t Client::send_unchecked(handle_t chan, std::span<const uint8_t> bytes,
                               std::span<const handle_t> handles) {
  return client_send(*world_, id_, chan, bytes, handles, true);
}

Received Client::receive(handle_t chan, uint32_t timeout_ms) {
  Received r;
  Kernel& k = world_->impl()->kernel;
  // The deadline is fixed once, before the loop, so repeated waits share one timeout instead of
  // each starting a new one. A negative deadline means no limit.
  int64_t deadline = [&] {
    std::lock_guard<KernelMutex> lk(k.mu);
    return k.deadline_after(timeout_ms);
  }();
  run([&] {
    uevent ev{};
    // A send that may go on again is no message: keep waiting for one.
    do {
      uint32_t left = INFINITE_TIME;
      if (deadline >= 0) {
        std::lock_guard<KernelMutex> lk(k.mu);
        // Converts the nanoseconds left to whole milliseconds, rounding down: a deadline of
        // 50000000 at time 20400000 leaves 29. A deadline already passed gives 0, not a huge
        // unsigned value.
        left = static_cast<uint32_t>(std::max<int64_t>(0, deadline - k.now) / 1000000);
      }
      r.status = halden_wait(chan, &ev, left);
      if (r.status < 0) return;
    } while (ev.event == IPC_HANDLE_POLL_SEND_UNBLOCKED);
    // The message bit is tested before the hang-up bit, so messages queued ahead of a hang-up are
    // still delivered and ERR_CHANNEL_CLOSED comes only when none is signalled. An event with
    // neither bit, such as an injected error, becomes ERR_BAD_STATE.
    if (!(ev.event & IPC_HANDLE_POLL_MSG)) {
      r.status = (ev.event & IPC_HANDLE_POLL_HUP) ? ERR_CHANNEL_CLOSED : ERR_BAD_STATE;
      return;
    }
    ipc_msg_info info{};
    r.status = get_msg(chan, &info);
    if (r.status < 0) return;
    // Both buffers are sized from the message info before the iovec and ipc_msg take their
    // addresses; resizing them later would leave those pointers dangling.
    r.bytes.resize(info.len);
    r.handles.resize(info.num_handles);
    iovec iov{r.bytes.data(), r.bytes.size()};
    ipc_msg msg{1, &iov, info.num_handles, r.handles.data()};
    ssize_t n = read_msg(chan, info.id, 0, &msg);
    // The message is released whether or not the read succeeded, so it does not keep a place in
    // the queue.
    put_msg(chan, info.id);
    r.status = n < 0 ? static_cast<int>(n) : NO_ERROR;
  });
  return r;
}

// A failed send is returned as the status at once, without waiting for a reply. The timeout
// applies to the receive alone.
Received Client::call(handle_t chan, std::span<const uint8_t> bytes, std::span<const handle_t> handles,
                      uint32_t timeout_ms) {
  ssize_t sent = send(chan, bytes, handles);
  if (sent < 0) return Received{static_cast<int>(sent), {}, {}};
  return receive(chan, timeout_ms);
}

// Messages that arrive before the hang-up are discarded and their handles closed, so they do not
// pile up in the client. The timeout starts anew for each message; a timeout or other error
// returns false.
bool Client::wait_hangup(handle_t chan, uint32_t timeout_ms) {
  for (;;) {
    Received r = receive(chan, timeout_ms);
    if (r.status == ERR_CHANNEL_CLOSED) return true;
    if (r.status < 0) return false;
    for (handle_t h : r.handles) close(h);
  }
}

// On failure the returned buffer is the default one. On success the anonymous mapping stays in
// place, so the test can read and write the bytes that the memory reference shares.
SharedBuffer Client::make_memref(size_t size, uint32_t prot) {
  SharedBuffer b;
  run([&] {
    void* p = halden_mmap(nullptr, size, MMAP_FLAG_ANONYMOUS | MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE,
                          INVALID_IPC_HANDLE);
    if (IS_ERR(p)) return;
    handle_t h = memref_create(p, size, prot);
    if (h < 0) {
      // Without a handle nobody would learn of the mapping, so it is undone here.
      halden_munmap(p, size);
      return;
    }
    b = SharedBuffer{h, static_cast<uint8_t*>(p), size};
  });
  return b;
}

int Client::close(handle_t handle) {
  return run([&] { return halden_close(handle); });
}

// ---- World ----

World::World() : impl_(std::make_unique<Impl>()) {
  if (kernel_exists()) {
    std::fprintf(stderr, "halden: a second World while one exists\n");
    std::abort();
  }
  // From here on kernel() finds this instance, which register_thread needs. The constructing
  // thread then counts as running, so virtual time stands still while the test itself is working.
  install_kernel(&impl_->kernel);
  std::lock_guard<KernelMutex> lk(impl_->kernel.mu);
  register_thread();
}

World::~World() {
  shutdown();
  {
    std::lock_guard<KernelMutex> lk(impl_->kernel.mu);
    unregister_thread();
  }
  // The pointer is removed last, since the ending app threads and unregister_thread above still
  // use the installed kernel.
  install_kernel(nullptr);
}

AppId World::start_app(const std::string& name, const uuid_t& uuid, std::function<int()> entry,
                       Manifest manifest) {
  return start_app(Domain::secure_world, name, uuid, std::move(entry), std::move(manifest));
}

AppId World::start_app(Domain domain, const std::string& name, const uuid_t& uuid, std::function<int()> entry,
                       Manifest manifest) {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  // Checked under mu, the lock under which shutdown sets the flag, so no thread can be added after
  // shutdown has collected the ones to join. Callers see the id 0, which no app has because ids
  // start at 1.
  if (k.stopping) return 0;
  auto app = std::make_unique<App>();
  AppId id = k.next_app++;
  app->id = id;
  app->name = name;
  app->uuid = uuid;
  app->domain = domain;
  app->manifest = std::move(manifest);
  app->entry = std::move(entry);
  App* a = app.get();
  k.apps[id] = std::move(app);
  // Counted before the thread exists; otherwise the clock could jump ahead between its creation
  // and its first step.
  k.running++;  // the new thread runs from here on
  a->thread = std::thread([&k, a, id] {
    enter_app_thread(id);
    int rc = a->entry();
    Reclaimed taken;
    {
      std::lock_guard<KernelMutex> guard(k.mu);
      // From here the app counts as ended, though its mappings and subscriptions are given back
      // only later. Whoever needs those gone must also join the thread, as stop_app does.
      a->exit_status = rc;
      // The snapshot and the leak search must come before reclaim, which empties the lists they
      // read.
      a->final_resources = k.resources(*a);
      find_leaks(*a, k.leaks);
      reclaim(k, *a, taken);
    }
    give_back(taken);
    // The thread stays counted as running until everything is given back, so virtual time does not
    // move on during the clean-up.
    std::lock_guard<KernelMutex> guard(k.mu);
    unregister_thread();
  });
  return id;
}

AppId World::load_module(const std::string& path, const std::string& name, const uuid_t& uuid,
                         Manifest manifest) {
  return load_module(Domain::secure_world, path, name, uuid, std::move(manifest));
}

AppId World::load_module(Domain domain, const std::string& path, const std::string& name, const uuid_t& uuid,
                         Manifest manifest) {
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a test, and RTLD_LOCAL
  // keeps one module's symbols from serving another.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    halden_log(LOG_TAG, __LINE__, "cannot load module %s: %s\n", path.c_str(), dlerror());
    return 0;
  }
  auto entry = reinterpret_cast<int (*)()>(dlsym(module, HALDEN_APP_ENTRY_SYMBOL));
  if (!entry) {
    halden_log(LOG_TAG, __LINE__, "module %s exports no %s\n", path.c_str(), HALDEN_APP_ENTRY_SYMBOL);
    dlclose(module);
    return 0;
  }
  AppId id = start_app(domain, name, uuid, entry, std::move(manifest));
  std::lock_guard<KernelMutex> lk(impl_->kernel.mu);
  // The lookup finds nothing when start_app refused and returned 0; the module is then unloaded
  // here. Otherwise the app record owns the dlopen handle until a restart or shutdown closes it.
  if (App* a = impl_->kernel.app(id)) {
    a->module = module;
    a->module_path = path;
  } else {
    dlclose(module);
  }
  return id;
}

// Returns nothing for an unknown app, a client or an app that does not end in time. After a
// timeout the app stays marked as stopping and keeps its thread, which shutdown joins later.
std::optional<int> World::stop_app(AppId app, uint32_t timeout_ms) {
  Kernel& k = impl_->kernel;
  std::thread thread;
  std::optional<int> status;
  {
    KernelLock lk(k.mu);
    App* a = k.app(app);
    if (!a || a->is_client) return std::nullopt;
    a->stopping = true;
    k.wake();
    k.block(
        lk, [a] { return a->exit_status.has_value(); }, k.deadline_after(timeout_ms));
    if (!a->exit_status) return std::nullopt;
    status = a->exit_status;
    // Moved out under the lock but joined after it, because the ending thread needs mu once more
    // to unregister. If an earlier call already took the thread, joinable() is false and only the
    // status is returned.
    thread = std::move(a->thread);
  }
  if (thread.joinable()) thread.join();  // it has given back everything it held
  return status;
}

// Works only on an app that has ended. The new instance gets a new id, while the old record stays
// with its exit status.
AppId World::restart_app(AppId app) {
  Kernel& k = impl_->kernel;
  Domain domain;
  std::string name, module_path;
  uuid_t uuid;
  std::function<int()> entry;
  Manifest manifest;
  std::thread ended;
  void* old_module = nullptr;
  {
    std::lock_guard<KernelMutex> lk(k.mu);
    App* a = k.app(app);
    if (!a || a->is_client || !a->exit_status || k.stopping) return 0;
    domain = a->domain;
    name = a->name;
    uuid = a->uuid;
    entry = a->entry;
    manifest = a->manifest;
    module_path = a->module_path;
    ended = std::move(a->thread);
    old_module = a->module;
    // Ownership of the handle moves to this call, so shutdown does not close it a second time.
    a->module = nullptr;
  }
  if (ended.joinable()) ended.join();
  // Unloading comes after the join, as the thread may still be finishing, and before the reload,
  // since dlopen of a library that is still loaded returns the same instance with its old static
  // data.
  if (old_module) dlclose(old_module);
  // For a module the copied entry is ignored: it points into the library just unloaded, and
  // load_module looks the symbol up again.
  if (!module_path.empty()) return load_module(domain, module_path, name, uuid, std::move(manifest));
  return start_app(domain, name, uuid, std::move(entry), std::move(manifest));
}

std::optional<int> World::wait_exit(AppId app, uint32_t timeout_ms) {
  Kernel& k = impl_->kernel;
  KernelLock lk(k.mu);
  App* a = k.app(app);
  if (!a) return std::nullopt;
  // The result of block is not needed, as an empty exit status already tells the caller that the
  // wait failed. The thread is left unjoined.
  k.block(
      lk, [a] { return a->exit_status.has_value(); }, k.deadline_after(timeout_ms));
  return a->exit_status;
}

bool World::wait_port(const std::string& name, uint32_t timeout_ms) {
  return wait_port(Domain::secure_world, name, timeout_ms);
}

bool World::wait_port(Domain domain, const std::string& name, uint32_t timeout_ms) {
  Kernel& k = impl_->kernel;
  KernelLock lk(k.mu);
  PortKey key = port_key(domain, name);
  return k.block(
             lk, [&] { return k.ports.count(key) != 0; }, k.deadline_after(timeout_ms)) == 0;
}

bool World::wait_idle(uint32_t timeout_ms) {
  Kernel& k = impl_->kernel;
  KernelLock lk(k.mu);
  return k.block_until_idle(lk, k.deadline_after(timeout_ms)) == 0;
}

Client& World::client(const uuid_t& uuid, bool secure_world) {
  Client& c = client(Domain::secure_world, uuid);
  std::lock_guard<KernelMutex> lk(impl_->kernel.mu);
  impl_->kernel.app(c.id())->secure_world = secure_world;
  return c;
}

Client& World::client(Domain domain, const uuid_t& uuid) {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  auto app = std::make_unique<App>();
  AppId id = k.next_app++;
  app->id = id;
  app->name = "client " + std::to_string(id);
  app->uuid = uuid;
  app->domain = domain;
  app->is_client = true;
  k.apps[id] = std::move(app);
  // Clients are held by pointer, so the reference returned stays valid when the vector grows.
  k.clients.push_back(std::unique_ptr<Client>(new Client(this, id, uuid)));
  return *k.clients.back();
}

int World::inject(const Fault& fault) {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  int id = k.next_fault++;
  k.faults.push_back(FaultState{id, fault, 0, 0});
  // A blocked thread may be waiting on something the new fault concerns, so waiters are checked
  // again at once.
  k.wake();
  return id;
}

// Counts the failures recorded for the fault, not the calls that merely matched it. An unknown id,
// or one removed by clear_faults, gives 0.
uint32_t World::hits(int fault_id) const {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  for (const FaultState& fs : k.faults)
    if (fs.id == fault_id) return fs.failures;
  return 0;
}

void World::clear_faults() {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  k.faults.clear();
}

void World::inject_error_event(AppId app, handle_t handle) {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  if (App* a = k.app(app))
    if (HandleEntry* e = k.entry(*a, handle)) e->error_event = true;
  // The flag alone wakes nobody; a thread already waiting on the handle sees the event only
  // through this.
  k.wake();
}

void World::inject_error_event(AppId app, const std::string& name) {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  if (App* a = k.app(app))
    for (auto& [h, e] : a->handles)
      if (port_name_of(&e) == name) e.error_event = true;
  k.wake();
}

int64_t World::now_ns() const {
  std::lock_guard<KernelMutex> lk(impl_->kernel.mu);
  return impl_->kernel.now;
}

void World::advance_ns(int64_t ns) {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  k.set_time(k.now + ns);
}

void World::set_gettime_step_ns(int64_t ns) {
  std::lock_guard<KernelMutex> lk(impl_->kernel.mu);
  impl_->kernel.gettime_step = ns;
}

std::string World::logs() const {
  std::lock_guard<std::mutex> lk(impl_->kernel.log_mu);
  return impl_->kernel.logs;
}

bool World::wait_log(const std::string& needle, uint32_t timeout_ms) {
  Kernel& k = impl_->kernel;
  KernelLock lk(k.mu);
  auto found = [&] {
    // Here log_mu is taken while mu is held, so code that holds log_mu must not go on to take mu,
    // or the two could deadlock. Text logged before the call counts too; clear_logs first to wait
    // for a new line.
    std::lock_guard<std::mutex> guard(k.log_mu);
    return k.logs.find(needle) != std::string::npos;
  };
  return k.block(lk, found, k.deadline_after(timeout_ms)) == 0;
}

void World::clear_logs() {
  std::lock_guard<std::mutex> lk(impl_->kernel.log_mu);
  impl_->kernel.logs.clear();
}

Resources World::resources(AppId app) const {
  Kernel& k = impl_->kernel;
  std::lock_guard<KernelMutex> lk(k.mu);
  App* a = k.app(app);
  if (!a) return Resources{};
  // An ended app has been stripped by reclaim, so its live record would show nothing; the snapshot
  // taken at its exit is used instead.
  return a->exit_status ? a->final_resources : k.resources(*a);
}

std::vector<Leak> World::shutdown() {
  Kernel& k = impl_->kernel;
  std::vector<std::thread> threads;
  {
    std::lock_guard<KernelMutex> lk(k.mu);
    // A repeated call returns the leaks already found, so a test may call shutdown itself and the
    // destructor may call it again.
    if (k.shut_down) return k.leaks;
    k.stopping = true;
    k.wake();
    // The threads are moved out under mu and joined without it, because each one takes mu to
    // record its exit.
    for (auto& [id, a] : k.apps)
      if (a->thread.joinable()) threads.push_back(std::move(a->thread));
  }
  for (std::thread& t : threads) t.join();  // each app gives back what it held as it ends

  Reclaimed taken;
  std::vector<void*> modules;
  {
    std::lock_guard<KernelMutex> lk(k.mu);
    for (auto& [id, a] : k.apps) {
      // Apps that ran have already been stripped by their own threads, so this mainly collects
      // what the clients hold. Client holdings are reclaimed without a leak search.
      reclaim(k, *a, taken);
      if (a->module) modules.push_back(a->module);
      a->module = nullptr;
    }
    k.shut_down = true;
  }
  give_back(taken);
  // Modules are unloaded only after the joins, when no app thread can still be running their code.
  for (void* m : modules) dlclose(m);
  std::vector<std::string> faults = hwb::faults_left();  // last, so that giving back is checked too
  std::lock_guard<KernelMutex> lk(k.mu);
  for (const std::string& f : faults) k.leaks.push_back({"hardware", "fault never taken: " + f});
  return k.leaks;
}

}  // namespace halden::testing
