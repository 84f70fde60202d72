// Kernel objects and calls of the host stand-in.

#include <linux/futex.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hw_bridge.h"
#include "kernel_state.h"
#include "library_alloc.h"

namespace halden::internal {

// Carries out the IPC, mapping, DMA, interrupt and clock calls of apps over one Kernel guarded by
// one lock. A call enters through CallScope, which takes the lock and finds the calling thread's
// app, and then asks take_fault whether a test wants it to fail. Calls that must wait go through
// Kernel::block, and code that changes what a waiter may be waiting for calls Kernel::wake. Time
// is virtual: a sleep moves it at once, and when no counted thread is running it jumps to the next
// deadline. Wake-ups gather under the lock and go out in KernelMutex::unlock.
MemFile::~MemFile() {
  ::close(fd);
}

namespace {

thread_local AppId tls_app = 0;
// True while this thread is included in Kernel::running. Kernel::block and unregister_thread
// subtract the thread from that count on the strength of this flag.
thread_local bool tls_registered = false;

// The calling thread's wake-up token; a waker holds it too, so it outlives a thread that ends. A
// thread still blocking while its thread-locals are destroyed (a World that ends at exit) gets a
// fresh one each time.
thread_local bool tls_parker_gone = false;
struct ParkerSlot {
  std::shared_ptr<Parker> parker = std::make_shared<Parker>();
  // The flag is a separate plain bool without a destructor, so thread_parker can still read it
  // after the slot itself is gone.
  ~ParkerSlot() { tls_parker_gone = true; }
};
thread_local ParkerSlot tls_parker;

std::shared_ptr<Parker> thread_parker() {
  return tls_parker_gone ? std::make_shared<Parker>() : tls_parker.parker;
}

size_t page_size() {
  return static_cast<size_t>(getauxval(AT_PAGESZ));
}
// Relies on the page size being a power of two. With 4096-byte pages, 5000 becomes 8192, 4096
// stays as it is and 0 stays 0.
size_t round_up_page(size_t n) {
  return (n + page_size() - 1) & ~(page_size() - 1);
}

// App 0, an empty name and a negative region in the fault act as wildcards. A call without a name
// passes an empty string, which a fault that does name something will not match.
bool fault_matches(const testing::Fault& f, Call call, AppId app, const std::string& name, int region) {
  return f.call == call && (f.app_id == 0 || f.app_id == app) && (f.name.empty() || f.name == name) &&
         (f.region_id < 0 || f.region_id == region);
}

// A count of 0 means the fault never runs out.
bool fault_can_fire(const FaultState& fs) {
  return fs.fault.count == 0 || fs.failures < fs.fault.count;
}

// Returns null when the descriptor can't be made or sized. The length is rounded to whole pages,
// so that a mapping rounded the same way has file behind all of it. The MemFile takes over the
// descriptor and closes it.
std::shared_ptr<MemFile> new_memfile(size_t size) {
  int fd = memfd_create("halden-shm", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(round_up_page(size))) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<MemFile>(fd);
}

int host_prot(uint32_t prot) {
  return ((prot & MMAP_FLAG_PROT_READ) ? PROT_READ : 0) | ((prot & MMAP_FLAG_PROT_WRITE) ? PROT_WRITE : 0);
}

// Maps `size` bytes of `file` from `offset` (any alignment); fills the mapping's host fields.
bool map_file(Mapping& m, const std::shared_ptr<MemFile>& file, size_t offset, size_t size, uint32_t prot) {
  // mmap takes page-aligned offsets, so the mapping starts at the page below and `addr` is moved
  // up by the difference. With 4096-byte pages, offset 5000 and size 4000 give aligned 4096, delta
  // 904 and a length of 4904 rounded up to 8192.
  size_t aligned = offset & ~(page_size() - 1);
  size_t delta = offset - aligned;
  size_t len = round_up_page(delta + size);
  void* p = ::mmap(nullptr, len, host_prot(prot), MAP_SHARED, file->fd, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) return false;
  // The host fields describe the whole pages, which unmapping needs, while `addr` and `size`
  // describe what the app asked for. Keeping `file` here holds the memory alive even after the
  // handle it came from is closed.
  m.host_base = static_cast<uint8_t*>(p);
  m.host_len = len;
  m.addr = m.host_base + delta;
  m.size = size;
  m.device = false;
  m.file = file;
  m.file_offset = offset;
  m.prot = prot;
  return true;
}

std::atomic<Kernel*> g_kernel{nullptr};

}  // namespace

// Ports are registered by space and name, so the two domains can each have a port of the same name
// without a clash. The one cross-domain name gets a space of its own, which makes it reachable
// from both.
PortKey port_key(Domain domain, const std::string& name) {
  if (name == testing::kCrossDomainPort) return {PortSpace::shared, name};
  return {domain == Domain::security_core ? PortSpace::security_core : PortSpace::secure_world, name};
}

// The port a channel or port handle belongs to, for matching faults by name.
std::string port_name_of(const HandleEntry* e) {
  if (!e) return {};
  // A fault aimed at a port name therefore also hits calls on either end of the channels connected
  // to it. Interrupts answer with their line name, and other kinds of object with an empty string.
  if (e->object->kind == Object::Kind::port) return static_cast<Port&>(*e->object).name;
  if (e->object->kind == Object::Kind::channel) {
    auto& c = static_cast<Channel&>(*e->object);
    return c.port ? c.port->name : std::string();
  }
  if (e->object->kind == Object::Kind::interrupt) return static_cast<Interrupt&>(*e->object).name;
  return {};
}

// Undoes the host side of a mapping in the way it was made: device windows go back to the hardware
// core, file mappings to munmap. The caller removes the Mapping record itself.
void unmap_host(const Mapping& m) {
  if (m.kind == Mapping::Kind::physical) return;  // the memory stays where the physical map has it
  if (m.device)
    hwb::unmap_device(m.host_base);
  else
    ::munmap(m.host_base, m.host_len);
}

// Dereferences without a check, so install_kernel must have stored a kernel first. Code that may
// run without one asks kernel_exists beforehand, as CallScope does.
Kernel& kernel() {
  return *g_kernel.load();
}
bool kernel_exists() {
  return g_kernel.load() != nullptr;
}
void install_kernel(Kernel* k) {
  g_kernel.store(k);
}

AppId current_app_id() {
  return tls_app;
}
void set_current_app(AppId id) {
  tls_app = id;
}

void register_thread() {
  tls_registered = true;
  kernel().running++;
}

// A second call does nothing. The thread that ends may have been the last one running, so it moves
// the clock on for those left behind; otherwise they could sleep on a deadline that no running
// thread brings nearer.
void unregister_thread() {
  if (!tls_registered) return;
  tls_registered = false;
  kernel().running--;
  kernel().advance_if_stuck();
  kernel().wake();
}

// Unlike register_thread, this leaves Kernel::running alone, so the thread must be counted
// elsewhere. It still sets the flag, and the thread is subtracted when it blocks or unregisters.
void enter_app_thread(AppId id) {
  tls_app = id;
  tls_registered = true;
}

App* Kernel::app(AppId id) {
  auto it = apps.find(id);
  return it == apps.end() ? nullptr : it->second.get();
}

// Turns a relative timeout into a point on the virtual clock, with -1 for no deadline. The
// widening comes before the multiplication because 5000 ms is already 5,000,000,000 ns, too much
// for 32 bits.
int64_t Kernel::deadline_after(uint32_t timeout_ms) const {
  return timeout_ms == INFINITE_TIME ? -1 : now + static_cast<int64_t>(timeout_ms) * 1000000;
}

// Waiters compare their deadlines with `now`, so each change of the clock has to be followed by a
// wake.
void Kernel::set_time(int64_t t) {
  now = t;
  wake();
}

// Marks each waiter that is cancelled, past its deadline or ready, and queues its parker on the
// mutex. Nothing is woken until the kernel lock is released. The `woken` flag keeps a waiter from
// being queued again before it has run; Kernel::block clears it before parking.
void Kernel::wake() {
  for (Waiter* w : waiters) {
    if (w->woken) continue;
    if (w->cancelled(stopping) || (w->deadline >= 0 && now >= w->deadline) || (*w->ready)()) {
      w->woken = true;
      mu.defer_wake(w->parker);
    }
  }
}

namespace {

void futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

// Leaves a token in the word, and makes the system call just when a thread had announced that it
// sleeps. An unpark that comes before park is not lost, because park finds the token and returns
// at once. Several unparks in a row leave a single token.
void Parker::unpark() {
  if (state_.exchange(kToken, std::memory_order_release) == kSleeping) futex(&state_, FUTEX_WAKE, 1);
}

void Parker::park() {
  for (;;) {
    uint32_t seen = kToken;
    // Takes the token and resets the word. On failure `seen` holds the current state, idle or
    // sleeping.
    if (state_.compare_exchange_strong(seen, kIdle, std::memory_order_acquire)) return;
    // Announces the sleep before waiting. If this exchange fails, a token arrived in between, and
    // the loop goes back to take it.
    if (seen == kIdle && !state_.compare_exchange_strong(seen, kSleeping, std::memory_order_relaxed))
      continue;
    // The kernel sleeps here just while the word still says sleeping, so a token stored after the
    // exchange makes the call return at once. After a spurious return the loop finds the word
    // unchanged and waits again.
    futex(&state_, FUTEX_WAIT, kSleeping);
  }
}

// Delivers the wake-ups deferred during the critical section. `pending_` is emptied while the
// mutex is still held, and the parkers are signalled after it is released, so a woken thread
// doesn't run straight into a lock its waker still holds. The shared pointers keep each parker
// alive even if its thread has ended meanwhile.
void KernelMutex::unlock() {
  if (pending_.empty()) {
    mu_.unlock();
    return;
  }
  // Usually one or two: taken here, so that `pending_` keeps its capacity.
  std::shared_ptr<Parker> few[4];
  std::vector<std::shared_ptr<Parker>> many;
  if (pending_.size() <= std::size(few))
    std::move(pending_.begin(), pending_.end(), few);
  else
    many.swap(pending_);
  pending_.clear();
  mu_.unlock();
  for (const auto& parker : few)
    if (parker) parker->unpark();
  for (const auto& parker : many) parker->unpark();
}

// Moves the virtual clock to the nearest deadline once no counted thread is running. With `now` at
// 0 and waiters due at 5 ms and 20 ms, it goes to 5 ms and wakes the first; the second needs
// another round. If no waiter has a deadline, the clock stays put.
void Kernel::advance_if_stuck() {
  if (running > 0) return;
  int64_t earliest = -1;
  for (Waiter* w : waiters) {
    // A thread that was woken but has not yet run is still on the list and not yet counted as
    // running. Finding it ready here keeps the clock from jumping ahead of the work it is about to
    // do.
    if (w->cancelled(stopping) || (*w->ready)()) {
      wake();  // a waiter that became ready because this thread blocks (wait_idle)
      return;
    }
    if (w->deadline >= 0) {
      // This waiter is already due and has yet to leave its wait, so time must hold still until it
      // does.
      if (w->deadline <= now) return;
      if (earliest < 0 || w->deadline < earliest) earliest = w->deadline;
    }
  }
  if (earliest > now) set_time(earliest);
}

// Waits until no counted thread runs and no ordinary waiter could go on. Waiters of this same kind
// are skipped through their `idle` flag, because this one is on the list too and calling its
// predicate from within itself would never end.
int Kernel::block_until_idle(KernelLock& lk, int64_t deadline) {
  return block(
      lk,
      [this] {
        if (running > 0) return false;
        for (Waiter* w : waiters)
          if (!w->idle && (*w->ready)()) return false;
        return true;
      },
      deadline, true);
}

// Expects the kernel lock held, gives it up while parked and returns with it held again. The
// result is 0, ERR_CANCELLED or ERR_TIMED_OUT, tested in that order, so a condition met exactly at
// the deadline counts as success. The predicate also runs on other threads, from wake and
// advance_if_stuck, so it must not change state.
int Kernel::block(KernelLock& lk, const std::function<bool()>& ready, int64_t deadline, bool idle) {
  App* self_app = tls_app ? app(tls_app) : nullptr;
  Waiter w{deadline, &ready, idle, self_app ? &self_app->stopping : nullptr, thread_parker()};
  // `w` lives on this stack frame and the list holds its address, so it must come off the list
  // before the function returns. Every way out of the loop is a break that leads to the erase.
  waiters.push_back(&w);
  auto self = std::prev(waiters.end());
  bool counted = tls_registered;
  // A blocked thread doesn't count as running. It has to be subtracted before advance_if_stuck
  // below, which would otherwise see this very thread as running and leave the clock alone.
  if (counted) running--;
  int rc;
  for (;;) {
    if (ready()) {
      rc = 0;
      break;
    }
    if (w.cancelled(stopping)) {
      rc = ERR_CANCELLED;
      break;
    }
    if (deadline >= 0 && now >= deadline) {
      rc = ERR_TIMED_OUT;
      break;
    }
    advance_if_stuck();
    // The clock may just have jumped to this thread's own deadline, so the conditions are tested
    // again instead of parking.
    if (deadline >= 0 && now >= deadline) continue;
    // Cleared under the lock just before parking, so that later changes can queue this waiter
    // again. If wake has already queued it, the token still arrives when the lock is released, and
    // park returns at once.
    w.woken = false;
    lk.unlock();
    w.parker->park();
    lk.lock();
  }
  waiters.erase(self);
  if (counted) running++;
  return rc;
}

// Counts the call against every matching fault but lets at most one fire, the first in the list
// that is due. With `first` 3 and `count` 2, the third and fourth matching calls fail and the
// fifth goes through. A fault that is due but beaten by an earlier one keeps its failures for a
// later call.
std::optional<testing::Fault> Kernel::take_fault(Call call, AppId app_id, const std::string& name,
                                                 int region) {
  std::optional<testing::Fault> fired;
  for (FaultState& fs : faults) {
    if (!fault_matches(fs.fault, call, app_id, name, region)) continue;
    fs.matches++;
    if (!fired && fs.matches >= fs.fault.first && fault_can_fire(fs)) {
      fs.failures++;
      fired = fs.fault;
    }
  }
  return fired;
}

// A wait fault injected while the wait was blocked (its id at least `first_id`) counts that wait as
// its next use: it can end a wait that began before it existed.
static bool new_fault_armed(const Kernel& k, AppId app_id, const std::string& name, int first_id) {
  // Tests without counting, because it is part of a wait's predicate and may run many times for
  // one wait. The `matches + 1` stands for the use that take_new_fault records afterwards.
  for (const FaultState& fs : k.faults)
    if (fs.id >= first_id && fault_matches(fs.fault, Call::wait, app_id, name, -1) &&
        fs.matches + 1 >= fs.fault.first && fault_can_fire(fs))
      return true;
  return false;
}

static std::optional<testing::Fault> take_new_fault(Kernel& k, AppId app_id, const std::string& name,
                                                    int first_id) {
  // Does the counting that new_fault_armed left out, once per wait. Faults older than `first_id`
  // are passed over because take_fault already counted this wait for them when it began.
  for (FaultState& fs : k.faults) {
    if (fs.id < first_id || !fault_matches(fs.fault, Call::wait, app_id, name, -1)) continue;
    fs.matches++;
    if (fs.matches >= fs.fault.first && fault_can_fire(fs)) {
      fs.failures++;
      return fs.fault;
    }
  }
  return std::nullopt;
}

// Gives the object a fresh number in this app, with no cookie and no error event. Numbers count
// upwards and are not reused here, so a handle that was closed is not mistaken for a newer one.
handle_t Kernel::install(App& a, std::shared_ptr<Object> object) {
  handle_t h = a.next_handle++;
  a.handles[h] = HandleEntry{std::move(object), nullptr, false};
  return h;
}

HandleEntry* Kernel::entry(App& a, handle_t h) {
  auto it = a.handles.find(h);
  return it == a.handles.end() ? nullptr : &it->second;
}

// Works out the event bits from the object's state at this moment and clears nothing. A waiting
// message or connection is reported again until it is taken; wait_locked resets the one-shot bits.
uint32_t Kernel::events_of(App& a, HandleEntry& e) {
  (void)a;
  uint32_t ev = e.error_event ? IPC_HANDLE_POLL_ERROR : 0;
  switch (e.object->kind) {
    case Object::Kind::port:
      if (!static_cast<Port&>(*e.object).pending.empty()) ev |= IPC_HANDLE_POLL_READY;
      break;
    case Object::Kind::channel: {
      auto& c = static_cast<Channel&>(*e.object);
      if (!c.queue.empty()) ev |= IPC_HANDLE_POLL_MSG;
      if (c.peer_closed) ev |= IPC_HANDLE_POLL_HUP;
      if (c.send_unblocked) ev |= IPC_HANDLE_POLL_SEND_UNBLOCKED;
      break;
    }
    case Object::Kind::interrupt: {
      auto& irq = static_cast<Interrupt&>(*e.object);
      // An interrupt raised while the handle is not armed stays pending and shows up once the app
      // arms it again through halden_write.
      if (irq.armed && irq.pending) ev |= IPC_HANDLE_POLL_MSG;
      break;
    }
    default:
      break;
  }
  return ev;
}

// Drops what this end had still to read, but leaves the peer's queue alone. The peer can therefore
// still read messages sent before the close, and sees them together with the hang-up bit.
void Kernel::close_channel(Channel& c) {
  c.closed = true;
  c.queue.clear();
  if (auto peer = c.peer.lock()) {
    peer->peer_closed = true;
    peer->peer_closed_in_shutdown = stopping;
  }
}

// Closes the object for good, even if others still hold a pointer to it. An unknown handle is
// ignored.
void Kernel::release_handle(App& a, handle_t h) {
  auto it = a.handles.find(h);
  if (it == a.handles.end()) return;
  // Holds the object past the erase, which may drop the last other reference to it.
  std::shared_ptr<Object> obj = it->second.object;
  a.handles.erase(it);
  // Handle sets refer to members by number, so the number is taken out of each set of this app as
  // well.
  for (auto& [other, e] : a.handles) {
    if (e.object->kind != Object::Kind::handle_set) continue;
    auto& members = static_cast<HandleSet&>(*e.object).members;
    std::erase_if(members, [h](const HandleSet::Member& m) { return m.handle == h; });
  }
  switch (obj->kind) {
    case Object::Kind::channel:
      close_channel(static_cast<Channel&>(*obj));
      break;
    case Object::Kind::port: {
      auto& p = static_cast<Port&>(*obj);
      p.closed = true;
      auto reg = ports.find({p.space, p.name});
      // The name is unregistered just when it still leads to this very port, so another port
      // registered under the same key is left in place.
      if (reg != ports.end() && reg->second.get() == &p) ports.erase(reg);
      // Clients still waiting to be accepted see their peer closed, which ends their wait in
      // connect_locked with ERR_CHANNEL_CLOSED.
      for (auto& server_end : p.pending) close_channel(*server_end);
      p.pending.clear();
      break;
    }
    default:
      break;
  }
  wake();
}

testing::Resources Kernel::resources(const App& a) const {
  testing::Resources r;
  for (const auto& [h, e] : a.handles) {
    switch (e.object->kind) {
      case Object::Kind::port:
        r.ports++;
        break;
      case Object::Kind::channel:
        r.channels++;
        break;
      case Object::Kind::handle_set:
        r.handle_sets++;
        break;
      case Object::Kind::memref:
        r.memrefs++;
        break;
      case Object::Kind::interrupt:
        r.interrupts++;
        break;
    }
  }
  for (const Mapping& m : a.mappings) {
    switch (m.kind) {
      case Mapping::Kind::region:
        r.region_mappings++;
        break;
      case Mapping::Kind::memref:
        r.memref_mappings++;
        break;
      case Mapping::Kind::anonymous:
        r.anonymous_mappings++;
        break;
      case Mapping::Kind::physical:
        r.physical_mappings++;
        break;
    }
  }
  r.dma_preparations = static_cast<uint32_t>(a.dma.size());
  return r;
}

// Connects in up to two waits under one shared deadline: first for the port to appear, if the
// caller asked for that, then for the server to accept. The client gets its handle after the
// accept and not before.
handle_t connect_locked(Kernel& k, KernelLock& lk, App& a, Domain domain, const char* path, uint32_t flags,
                        int64_t deadline) {
  if (!path) return ERR_INVALID_ARGS;
  std::string name(path);
  if (auto f = k.take_fault(Call::connect, a.id, name, -1)) return f->error;
  PortKey key = port_key(domain, name);
  if (!k.ports.count(key)) {
    if (!(flags & IPC_CONNECT_WAIT_FOR_PORT)) return ERR_NOT_FOUND;
    int rc = k.block(
        lk, [&] { return k.ports.count(key) != 0; }, deadline);
    if (rc < 0) return rc;
  }
  std::shared_ptr<Port> port = k.ports[key];
  // Which permission the port must grant depends on the caller's world, not on the domain used to
  // look up the name.
  uint32_t needed = a.secure_world ? IPC_PORT_ALLOW_TA_CONNECT : IPC_PORT_ALLOW_NS_CONNECT;
  if (!(port->flags & needed)) return ERR_NOT_ALLOWED;

  auto client_end = std::make_shared<Channel>();
  auto server_end = std::make_shared<Channel>();
  client_end->owner = a.id;
  client_end->port = port;
  // Each end refers to the other through a pointer that has to be locked first, so the pair
  // doesn't keep itself alive. Until it is accepted, the server end is held by the port's queue.
  client_end->peer = server_end;
  server_end->owner = port->owner;
  server_end->port = port;
  server_end->peer = client_end;
  server_end->peer_uuid = a.uuid;
  server_end->accepted = true;
  port->pending.push_back(server_end);
  k.wake();

  int rc = k.block(
      lk, [&] { return client_end->accepted || client_end->peer_closed; }, deadline);
  // Tests the flag rather than `rc`: a connection that was accepted is handed out even if the wait
  // ended for another reason. If the server accepted and then closed at once, the client still
  // gets a handle, which reports the hang-up.
  if (!client_end->accepted) {
    // Takes the abandoned connection out of the queue, so that the server doesn't accept a client
    // that has given up.
    std::erase(port->pending, server_end);
    return rc < 0 ? rc : ERR_CHANNEL_CLOSED;
  }
  return k.install(a, client_end);
}

// Checks everything and builds the whole message before it touches the peer's queue, so a failed
// send delivers nothing. `bypass_limits` lifts the limits on handle count, message size and queue
// length, but not the checks on pointers and handles.
ssize_t send_locked(Kernel& k, App& a, handle_t chan, const ipc_msg* msg, bool bypass_limits) {
  HandleEntry* e = k.entry(a, chan);
  std::optional<testing::Fault> fault = k.take_fault(Call::send_msg, a.id, port_name_of(e), -1);
  // A fault with `shorten_by` set doesn't fail the send. It is kept for later and cuts the message
  // just before it is queued.
  if (fault && fault->shorten_by == 0) return fault->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::channel) return ERR_INVALID_ARGS;
  if (!msg || (msg->num_iov && !msg->iov) || (msg->num_handles && !msg->handles)) return ERR_INVALID_ARGS;
  if (!bypass_limits && msg->num_handles > IPC_MAX_MSG_HANDLES) return ERR_INVALID_ARGS;
  auto& c = static_cast<Channel&>(*e->object);
  auto peer = c.peer.lock();
  if (!peer || c.peer_closed || peer->closed) return ERR_CHANNEL_CLOSED;

  size_t total = 0;
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    if (msg->iov[i].iov_len && !msg->iov[i].iov_base) return ERR_INVALID_ARGS;
    total += msg->iov[i].iov_len;
  }
  Message m;
  m.bytes.reserve(total);  // one buffer, so no unwiped copy is left behind by growing
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    const auto* p = static_cast<const uint8_t*>(msg->iov[i].iov_base);
    m.bytes.insert(m.bytes.end(), p, p + msg->iov[i].iov_len);
  }
  for (uint32_t i = 0; i < msg->num_handles; ++i) {
    HandleEntry* he = k.entry(a, msg->handles[i]);
    if (!he) return ERR_NOT_FOUND;
    // Memrefs are the one kind of object that can travel in a message. The message shares the
    // object, and the sender's handle stays open.
    if (he->object->kind != Object::Kind::memref) return ERR_NOT_SUPPORTED;
    m.handles.push_back(he->object);
  }
  if (!bypass_limits) {
    if (m.bytes.size() > c.port->max_size) return ERR_TOO_BIG;
    if (peer->queue.size() >= c.port->queue_len) {
      // Remembered so that put_msg on the other end can raise the send-unblocked event once it
      // frees a place.
      c.send_blocked = true;
      return ERR_NOT_ENOUGH_BUFFER;
    }
  }
  if (fault) {
    // Cutting 30 off 100 bytes keeps 70, and cutting 200 keeps none. The tail is wiped first,
    // because shrinking a vector leaves the old bytes in its buffer. The sender is told the
    // shortened length.
    size_t keep = m.bytes.size() > fault->shorten_by ? m.bytes.size() - fault->shorten_by : 0;
    OPENSSL_cleanse(m.bytes.data() + keep, m.bytes.size() - keep);
    m.bytes.resize(keep);
  }
  ssize_t sent = static_cast<ssize_t>(m.bytes.size());
  m.id = peer->next_msg_id++;
  peer->queue.push_back(std::move(m));
  k.wake();
  return sent;
}

// The result of a wait that a fault decides: its status, or 0 with the fault's event bits.
static int faulted_wait(Kernel& k, App& a, handle_t handle, uevent* event, const testing::Fault& f) {
  // Without event bits the fault is a plain error. With them the wait succeeds and reports those
  // bits whatever state the object is in, and nothing pending on it is consumed.
  if (!f.event_bits) return f.error;
  if (!event) return ERR_INVALID_ARGS;
  HandleEntry* e = k.entry(a, handle);
  *event = uevent{handle, f.event_bits, e ? e->cookie : nullptr};
  return 0;
}

int wait_locked(Kernel& k, KernelLock& lk, App& a, handle_t handle, uevent* event, int64_t deadline) {
  // Fetched before blocking, since another thread may close the handle during the wait and the
  // name is needed afterwards to match new faults.
  std::string name = port_name_of(k.entry(a, handle));
  if (auto f = k.take_fault(Call::wait, a.id, name, -1)) return faulted_wait(k, a, handle, event, *f);
  if (!event) return ERR_INVALID_ARGS;
  HandleEntry* target = k.entry(a, handle);
  if (!target) return ERR_NOT_FOUND;
  // Nothing is delivered while an interrupt is unarmed, so an endless wait on it is refused. A
  // wait with a timeout is let through, and so is one made through a handle set.
  if (deadline < 0 && target->object->kind == Object::Kind::interrupt &&
      !static_cast<Interrupt&>(*target->object).armed)
    return ERR_BAD_STATE;

  // Finds the member to report; with `consume`, also takes its one-shot events.
  auto poll = [&](bool consume) -> bool {
    HandleEntry* e = k.entry(a, handle);
    if (!e) return true;  // closed under the wait: reported below
    auto report = [&](handle_t h, HandleEntry& m, uint32_t mask, void* cookie) -> bool {
      // A mask of 0 lets all events through, as it does for a handle that is waited on directly.
      uint32_t ev = k.events_of(a, m) & (mask ? mask : ~0u);
      if (!ev) return false;
      if (consume) {
        *event = uevent{h, ev, cookie};
        // These events are reported once. An interrupt is also disarmed, and delivers nothing more
        // until halden_write arms it again.
        m.error_event = false;
        if (m.object->kind == Object::Kind::channel) static_cast<Channel&>(*m.object).send_unblocked = false;
        if (m.object->kind == Object::Kind::interrupt) {
          auto& irq = static_cast<Interrupt&>(*m.object);
          irq.armed = false;
          irq.pending = false;
        }
      }
      return true;
    };
    if (e->object->kind != Object::Kind::handle_set) return report(handle, *e, 0, e->cookie);
    auto& hs = static_cast<HandleSet&>(*e->object);
    size_t n = hs.members.size();
    for (size_t i = 0; i < n; ++i) {
      // Starts after the member reported last, so a busy one can't starve the others. With three
      // members and `next` at 1 the order is 1, 2, 0; if member 2 reports, `next` becomes 3 and
      // the following search starts at 0. The remainder also covers members removed since.
      size_t idx = (hs.next + i) % n;
      HandleSet::Member& mem = hs.members[idx];
      HandleEntry* me = k.entry(a, mem.handle);
      if (me && report(mem.handle, *me, mem.mask, mem.cookie)) {
        if (consume) hs.next = idx + 1;
        return true;
      }
    }
    return false;
  };

  // Faults with this id or a higher one are added after the wait began, and take_fault above could
  // not have counted them.
  int first_new_fault = k.next_fault;
  int rc = k.block(
      lk, [&] { return poll(false) || new_fault_armed(k, a.id, name, first_new_fault); }, deadline);
  if (rc < 0) return rc;
  // A fault added during the wait wins over an event that is ready at the same time, and that
  // event stays for the next wait.
  if (new_fault_armed(k, a.id, name, first_new_fault))
    if (auto f = take_new_fault(k, a.id, name, first_new_fault)) return faulted_wait(k, a, handle, event, *f);
  if (!k.entry(a, handle)) return ERR_NOT_FOUND;
  // The lock has been held since the predicate came out true, so the event it found is still there
  // to be taken.
  poll(true);
  return 0;
}

}  // namespace halden::internal

using namespace halden::internal;

namespace {

constexpr size_t kIdleMappings = 8;  // per app

// Maps `size` bytes of `ref` with `prot` over an idle host mapping of exactly those pages, when the
// app has one. `lk` holds the kernel lock, released for the system call.
bool reuse_idle(App& a, KernelLock& lk, Mapping& m, const Memref& ref, size_t size, uint32_t prot) {
  const size_t aligned = ref.offset & ~(page_size() - 1);
  const size_t len = round_up_page(ref.offset - aligned + size);
  auto it = std::find_if(a.idle_mappings.begin(), a.idle_mappings.end(), [&](const Mapping& idle) {
    return idle.file == ref.file && (idle.file_offset & ~(page_size() - 1)) == aligned &&
           idle.host_len == len;
  });
  if (it == a.idle_mappings.end()) return false;
  Mapping idle = *it;
  // Taken off the list before the lock is released, so no other thread can pick the same mapping
  // meanwhile.
  a.idle_mappings.erase(it);
  lk.unlock();
  bool ok = ::mprotect(idle.host_base, idle.host_len, host_prot(prot)) == 0;
  lk.lock();
  // Without the new protection the mapping is of no use, so it is unmapped. The caller then makes
  // a new one through map_file.
  if (!ok) {
    lk.unlock();
    unmap_host(idle);
    lk.lock();
    return false;
  }
  m = idle;
  // The match was on whole pages, so the start within the page may differ from last time. With
  // 4096-byte pages and offset 5000, the address is the base plus 904.
  m.addr = m.host_base + (ref.offset - aligned);
  m.size = size;
  m.file_offset = ref.offset;
  m.prot = prot;
  return true;
}

// Common start of a kernel call: the kernel lock and the calling app.
struct CallScope {
  KernelLock lk;
  App* app = nullptr;
  CallScope() {
    if (!kernel_exists()) return;
    lk = KernelLock(kernel().mu);
    app = kernel().app(current_app_id());
  }
};

// The names it declares hold the lock to the end of the enclosing block. Calls that go on to the
// hardware core without the lock therefore put this in an inner block of their own.
#define KERNEL_CALL_SCOPE(failure)  \
  CallScope scope;                  \
  if (!scope.app) return (failure); \
  Kernel& k = kernel();             \
  App& a = *scope.app;              \
  (void)k;

}  // namespace

extern "C" {

// The registry and the new handle share one port object. The receive limits are stored on the
// port, and send_locked applies them to both directions of each channel made from it.
handle_t port_create(const char* path, uint32_t num_recv_bufs, uint32_t recv_buf_size, uint32_t flags) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  if (!path || !*path || num_recv_bufs == 0 || recv_buf_size == 0) return ERR_INVALID_ARGS;
  if (auto f = k.take_fault(Call::port_create, a.id, path, -1)) return f->error;
  PortKey key = port_key(a.domain, path);
  if (k.ports.count(key)) return ERR_ALREADY_EXISTS;
  auto port = std::make_shared<Port>();
  port->name = path;
  port->space = key.first;
  port->queue_len = num_recv_bufs;
  port->max_size = recv_buf_size;
  port->flags = flags;
  port->owner = a.id;
  k.ports[key] = port;
  // Lets connects that wait for this name go on.
  k.wake();
  return k.install(a, port);
}

handle_t halden_connect(const char* path, uint32_t flags) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  return connect_locked(k, scope.lk, a, a.domain, path, flags, -1);
}

// Takes the oldest waiting connection and never blocks: an empty queue gives ERR_NO_MSG, so a
// server waits on the port handle first.
handle_t halden_accept(handle_t port_handle, uuid_t* peer_uuid) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, port_handle);
  if (auto f = k.take_fault(Call::accept, a.id, port_name_of(e), -1)) return f->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::port || !peer_uuid) return ERR_INVALID_ARGS;
  auto& port = static_cast<Port&>(*e->object);
  if (port.pending.empty()) return ERR_NO_MSG;
  std::shared_ptr<Channel> server_end = port.pending.front();
  port.pending.pop_front();
  // This flag is what the client's connect is waiting for; the wake below lets it see the change.
  if (auto client_end = server_end->peer.lock()) client_end->accepted = true;
  *peer_uuid = server_end->peer_uuid;
  k.wake();
  return k.install(a, server_end);
}

int halden_close(handle_t handle) {
  // Copied out under the lock and used after it is released, because the callback behind a
  // subscription takes the same lock.
  uint64_t subscription = 0;
  {
    KERNEL_CALL_SCOPE(ERR_NOT_READY);
    HandleEntry* e = k.entry(a, handle);
    if (auto f = k.take_fault(Call::close, a.id, port_name_of(e), -1)) return f->error;
    if (handle <= 0) return ERR_INVALID_ARGS;
    if (!e) return ERR_NOT_FOUND;
    if (e->object->kind == Object::Kind::interrupt)
      subscription = static_cast<Interrupt&>(*e->object).subscription;
    k.release_handle(a, handle);
  }
  if (subscription) hwb::irq_unsubscribe(subscription);
  return NO_ERROR;
}

handle_t handle_set_create(void) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  if (auto f = k.take_fault(Call::handle_set_create, a.id, {}, -1)) return f->error;
  return k.install(a, std::make_shared<HandleSet>());
}

int handle_set_ctrl(handle_t hset, uint32_t cmd, struct uevent* evt) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, hset);
  // The fault is matched against the member's port name, not the set, which has none.
  if (auto f =
          k.take_fault(Call::handle_set_ctrl, a.id, evt ? port_name_of(k.entry(a, evt->handle)) : "", -1))
    return f->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::handle_set || !evt) return ERR_INVALID_ARGS;
  auto& members = static_cast<HandleSet&>(*e->object).members;
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const HandleSet::Member& m) { return m.handle == evt->handle; });
  switch (cmd) {
    case HSET_ADD: {
      HandleEntry* member = k.entry(a, evt->handle);
      if (!member) return ERR_NOT_FOUND;
      // Sets can't contain sets, so a wait looks through one level of members and needs no
      // recursion.
      if (member->object->kind == Object::Kind::handle_set) return ERR_INVALID_ARGS;
      if (it != members.end()) return ERR_ALREADY_EXISTS;
      members.push_back({evt->handle, evt->event, evt->cookie});
      // The new member may already have an event, which a thread waiting on the set has to notice.
      // A changed mask below needs the same, while a removal can't make anything ready.
      k.wake();
      return NO_ERROR;
    }
    case HSET_DEL:
      if (it == members.end()) return ERR_NOT_FOUND;
      members.erase(it);
      return NO_ERROR;
    case HSET_MOD:
      if (it == members.end()) return ERR_NOT_FOUND;
      it->mask = evt->event;
      it->cookie = evt->cookie;
      k.wake();
      return NO_ERROR;
    default:
      return ERR_INVALID_ARGS;
  }
}

int set_cookie(handle_t handle, void* cookie) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, handle);
  if (auto f = k.take_fault(Call::set_cookie, a.id, port_name_of(e), -1)) return f->error;
  if (!e) return ERR_NOT_FOUND;
  e->cookie = cookie;
  return NO_ERROR;
}

int halden_wait(handle_t handle, struct uevent* event, uint32_t timeout_ms) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  return wait_locked(k, scope.lk, a, handle, event, k.deadline_after(timeout_ms));
}

// Describes the oldest message and leaves it in the queue, so repeated calls give the same one
// until put_msg removes it. The handle count covers those that read_msg has not yet given out.
int get_msg(handle_t chan, struct ipc_msg_info* info) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, chan);
  if (auto f = k.take_fault(Call::get_msg, a.id, port_name_of(e), -1)) return f->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::channel || !info) return ERR_INVALID_ARGS;
  auto& c = static_cast<Channel&>(*e->object);
  if (c.queue.empty()) return ERR_NO_MSG;
  const Message& m = c.queue.front();
  size_t untaken =
      std::count_if(m.handles.begin(), m.handles.end(), [](const auto& h) { return h != nullptr; });
  *info = ipc_msg_info{m.bytes.size(), m.id, static_cast<uint32_t>(untaken)};
  return NO_ERROR;
}

static Message* find_message(Channel& c, uint32_t id) {
  for (Message& m : c.queue)
    if (m.id == id) return &m;
  return nullptr;
}

// Copies from any queued message by id, and may be called again with another offset. For 10 bytes,
// offset 4 and buffers of 4 and 8, it copies 4 and then 2 and returns 6. An offset equal to the
// length is valid and returns 0.
ssize_t read_msg(handle_t chan, uint32_t msg_id, uint32_t offset, struct ipc_msg* msg) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, chan);
  if (auto f = k.take_fault(Call::read_msg, a.id, port_name_of(e), -1)) return f->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::channel || !msg) return ERR_INVALID_ARGS;
  if ((msg->num_iov && !msg->iov) || (msg->num_handles && !msg->handles)) return ERR_INVALID_ARGS;
  Message* m = find_message(static_cast<Channel&>(*e->object), msg_id);
  if (!m || offset > m->bytes.size()) return ERR_INVALID_ARGS;
  // Checked for all buffers before the first copy, so a bad entry leaves the caller's memory
  // untouched.
  for (uint32_t i = 0; i < msg->num_iov; ++i)
    if (msg->iov[i].iov_len && !msg->iov[i].iov_base) return ERR_INVALID_ARGS;

  size_t pos = offset;
  for (uint32_t i = 0; i < msg->num_iov && pos < m->bytes.size(); ++i) {
    size_t n = std::min(msg->iov[i].iov_len, m->bytes.size() - pos);
    std::memcpy(msg->iov[i].iov_base, m->bytes.data() + pos, n);
    pos += n;
  }
  uint32_t given = 0;
  for (auto& h : m->handles) {
    if (given == msg->num_handles) break;
    // A slot already emptied was given out by an earlier read. Each handle is installed once, and
    // those beyond `num_handles` stay with the message for another call.
    if (!h) continue;
    msg->handles[given++] = k.install(a, std::move(h));
    h = nullptr;
  }
  return static_cast<ssize_t>(pos - offset);
}

int put_msg(handle_t chan, uint32_t msg_id) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, chan);
  if (auto f = k.take_fault(Call::put_msg, a.id, port_name_of(e), -1)) return f->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::channel) return ERR_INVALID_ARGS;
  auto& c = static_cast<Channel&>(*e->object);
  auto it = std::find_if(c.queue.begin(), c.queue.end(), [&](const Message& m) { return m.id == msg_id; });
  if (it == c.queue.end()) return ERR_INVALID_ARGS;
  c.queue.erase(it);  // handles not received go with it
  // The event is raised just for a sender that had met a full queue, and once per such failure,
  // however many messages are retired afterwards.
  if (auto peer = c.peer.lock(); peer && peer->send_blocked) {
    peer->send_blocked = false;
    peer->send_unblocked = true;
  }
  k.wake();
  return NO_ERROR;
}

ssize_t send_msg(handle_t chan, struct ipc_msg* msg) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  return send_locked(k, a, chan, msg, false);
}

void* halden_mmap(void* addr, size_t size, uint32_t flags, handle_t handle) {
  CallScope scope;
  if (!scope.app) return ERR_PTR(ERR_NOT_READY);
  Kernel& k = kernel();
  App& a = *scope.app;
  KernelLock& lk = scope.lk;
  uint32_t prot = flags & (MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  // With this flag `handle` is not a handle but the id of a region in the app's manifest, so it is
  // neither looked up in the handle table nor given a port name.
  bool region = flags & MMAP_FLAG_IO_HANDLE;
  std::string name = region ? std::string() : port_name_of(k.entry(a, handle));
  if (auto f = k.take_fault(Call::mmap, a.id, name, region ? handle : -1)) return ERR_PTR(f->error);
  if (addr || size == 0 || !(prot & MMAP_FLAG_PROT_READ)) return ERR_PTR(ERR_INVALID_ARGS);

  Mapping m{};
  if (region) {
    auto& regions = a.manifest.regions;
    auto it = std::find_if(regions.begin(), regions.end(), [&](const halden::testing::IoRegion& r) {
      return r.id == static_cast<uint32_t>(handle);
    });
    if (it == regions.end()) return ERR_PTR(ERR_NOT_FOUND);
    if (size > it->size) return ERR_PTR(ERR_INVALID_ARGS);
    m.kind = Mapping::Kind::region;
    if (it->device) {
      // The pointer is copied out first, so the region list isn't touched while the lock is
      // released.
      hw::Device* device = it->device;
      lk.unlock();
      uint8_t* base = hwb::map_device(device, size);
      lk.lock();
      if (!base) return ERR_PTR(ERR_NO_MEMORY);
      m.addr = m.host_base = base;
      m.size = m.host_len = size;
      m.device = true;
      m.prot = prot;
    } else {
      if (!it->memory) return ERR_PTR(ERR_NOT_VALID);
      // MemFile closes the descriptor it holds, so it gets a duplicate and the region keeps its
      // own.
      auto file = std::make_shared<MemFile>(dup(it->memory->fd()));
      if (file->fd < 0 || !map_file(m, file, 0, size, prot)) return ERR_PTR(ERR_NO_MEMORY);
    }
  } else if (flags & MMAP_FLAG_ANONYMOUS) {
    m.kind = Mapping::Kind::anonymous;
    auto file = new_memfile(size);
    // Anonymous memory is made writable even when just reading was asked for, and the recorded
    // protection says so too. That lets memref_create share it for writing later.
    if (!file || !map_file(m, file, 0, size, prot | MMAP_FLAG_PROT_WRITE)) return ERR_PTR(ERR_NO_MEMORY);
  } else {
    HandleEntry* e = k.entry(a, handle);
    if (!e) return ERR_PTR(ERR_NOT_FOUND);
    if (e->object->kind != Object::Kind::memref) return ERR_PTR(ERR_INVALID_ARGS);
    auto& ref = static_cast<Memref&>(*e->object);
    if (size > ref.size) return ERR_PTR(ERR_INVALID_ARGS);
    // The mapping may ask for less than the memref grants but not for more: a read-only memref
    // refuses a request to read and write.
    if (prot & ~ref.prot) return ERR_PTR(ERR_NOT_ALLOWED);
    m.kind = Mapping::Kind::memref;
    if (!reuse_idle(a, lk, m, ref, size, prot) && !map_file(m, ref.file, ref.offset, size, prot))
      return ERR_PTR(ERR_NO_MEMORY);
  }
  a.mappings.push_back(m);
  return m.addr;
}

void* mmap_physical(uint64_t paddr, size_t size, uint32_t flags) {
  CallScope scope;
  if (!scope.app) return ERR_PTR(ERR_NOT_READY);
  Kernel& k = kernel();
  App& a = *scope.app;
  if (auto f = k.take_fault(Call::mmap_physical, a.id, {}, -1)) return ERR_PTR(f->error);
  const uint32_t prot = flags & (MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE);
  // The sum is compared with `paddr` to catch a range that wraps past the end of the address
  // space. Comparing `flags` with `prot` turns away any flag besides read and write.
  if (size == 0 || paddr + size < paddr || flags != prot || !(prot & MMAP_FLAG_PROT_READ))
    return ERR_PTR(ERR_INVALID_ARGS);
  uint8_t* host = hwb::physical_memory(paddr, size);
  if (!host) return ERR_PTR(ERR_NOT_FOUND);
  // `file` stays empty, so memref_create finds no match in a physical mapping, and unmap_host
  // leaves its memory in place.
  Mapping m{};
  m.kind = Mapping::Kind::physical;
  m.addr = m.host_base = host;
  m.size = m.host_len = size;
  m.prot = prot;
  a.mappings.push_back(m);
  return m.addr;
}

int halden_munmap(void* addr, size_t size) {
  Mapping m{};
  std::optional<Mapping> evicted;
  {
    KERNEL_CALL_SCOPE(ERR_NOT_READY);
    if (auto f = k.take_fault(Call::munmap, a.id, {}, -1)) return f->error;
    // `addr` must be the exact start of a mapping. `size` may be smaller than the mapping, but the
    // whole mapping is removed.
    auto it =
        std::find_if(a.mappings.begin(), a.mappings.end(), [&](const Mapping& x) { return x.addr == addr; });
    if (it == a.mappings.end() || size == 0 || size > it->size) return ERR_INVALID_ARGS;
    m = *it;
    a.mappings.erase(it);
    if (m.kind == Mapping::Kind::memref) {
      // Kept for a later mapping of the same bytes, inaccessible from now on.
      scope.lk.unlock();
      bool parked = ::mprotect(m.host_base, m.host_len, PROT_NONE) == 0;
      scope.lk.lock();
      // When the ninth idle mapping is added, the oldest is evicted and is the one unmapped below.
      // If the protection could not be changed, this mapping itself is unmapped instead.
      if (parked) {
        a.idle_mappings.push_back(m);
        if (a.idle_mappings.size() <= kIdleMappings) return NO_ERROR;
        evicted = a.idle_mappings.front();
        a.idle_mappings.pop_front();
      }
    }
  }
  unmap_host(evicted ? *evicted : m);
  return NO_ERROR;
}

handle_t memref_create(void* addr, size_t size, uint32_t mmap_prot) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  if (auto f = k.take_fault(Call::memref_create, a.id, {}, -1)) return f->error;
  if (!addr || size == 0 || !(mmap_prot & MMAP_FLAG_PROT_READ) ||
      (mmap_prot & ~(MMAP_FLAG_PROT_READ | MMAP_FLAG_PROT_WRITE)))
    return ERR_INVALID_ARGS;
  auto* p = static_cast<uint8_t*>(addr);
  auto it = std::find_if(a.mappings.begin(), a.mappings.end(), [&](const Mapping& m) {
    // Testing `size` first keeps the subtraction from wrapping. In an 8192-byte mapping, a start
    // at 4096 allows 4096 bytes, while 5000 fails because 4096 is more than 3192.
    return m.file && p >= m.addr && size <= m.size && static_cast<size_t>(p - m.addr) <= m.size - size;
  });
  if (it == a.mappings.end()) return ERR_INVALID_ARGS;
  if ((mmap_prot & MMAP_FLAG_PROT_WRITE) && !(it->prot & MMAP_FLAG_PROT_WRITE)) return ERR_NOT_ALLOWED;
  auto ref = std::make_shared<Memref>();
  ref->file = it->file;
  // Counted from the start of the file, so a memref made from a mapping of another memref refers
  // to the same bytes. It shares the file and stays usable after the mapping is gone.
  ref->offset = it->file_offset + static_cast<size_t>(p - it->addr);
  ref->size = size;
  ref->prot = mmap_prot;
  return k.install(a, ref);
}

int prepare_dma(void* uaddr, size_t size, uint32_t flags, struct dma_pmem* pmem, uint32_t capacity) {
  AppId id;
  {
    KERNEL_CALL_SCOPE(ERR_NOT_READY);
    if (auto f = k.take_fault(Call::prepare_dma, a.id, {}, -1)) return f->error;
    id = a.id;
  }
  if (!uaddr || size == 0 || !pmem || !(flags & (DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE)) ||
      (flags & ~(DMA_FLAG_TO_DEVICE | DMA_FLAG_FROM_DEVICE | DMA_FLAG_MULTI_PMEM)))
    return ERR_INVALID_ARGS;
  // Without the multi-range flag the caller's `capacity` is ignored and one entry is filled at
  // most.
  uint32_t cap = (flags & DMA_FLAG_MULTI_PMEM) ? capacity : 1;
  if (cap == 0) return ERR_INVALID_ARGS;
  int rc = hwb::dma_prepare(uaddr, size, flags, pmem, cap);
  if (rc > 0) {
    // The lock was released for the hardware call, so the app is looked up again by id and may be
    // gone by now. The record is what finish_dma checks against and what resources counts.
    std::lock_guard<KernelMutex> lk(kernel().mu);
    if (App* a = kernel().app(id)) a->dma.push_back({uaddr, size, flags});
  }
  return rc;
}

int finish_dma(void* uaddr, size_t size, uint32_t flags) {
  {
    KERNEL_CALL_SCOPE(ERR_NOT_READY);
    if (auto f = k.take_fault(Call::finish_dma, a.id, {}, -1)) return f->error;
    auto it = std::find_if(a.dma.begin(), a.dma.end(),
                           [&](const DmaPreparation& d) { return d.uaddr == uaddr && d.size == size; });
    if (it == a.dma.end()) return ERR_NOT_FOUND;
    // A mismatch in flags leaves the record in place, so the app can still finish with the right
    // ones.
    if (it->flags != flags) return ERR_INVALID_ARGS;
    a.dma.erase(it);
  }
  return hwb::dma_finish(uaddr, size, flags);
}

int halden_gettime(int64_t* out_ns) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  if (auto f = k.take_fault(Call::gettime, a.id, {}, -1)) return f->error;
  if (!out_ns) return ERR_INVALID_ARGS;
  *out_ns = k.now;
  // The caller gets the time before the step. With a step set, a loop that polls the clock sees it
  // move although nothing blocks.
  if (k.gettime_step) k.set_time(k.now + k.gettime_step);
  return NO_ERROR;
}

int halden_nanosleep(uint64_t ns) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  if (auto f = k.take_fault(Call::nanosleep, a.id, {}, -1)) return f->error;
  // Returns at once after moving the clock, which also wakes waiters whose deadlines have now
  // passed.
  k.set_time(k.now + static_cast<int64_t>(ns));
  return NO_ERROR;
}

handle_t uirq_open(const char* name, uint32_t flags) {
  (void)flags;
  auto irq = std::make_shared<Interrupt>();
  {
    KERNEL_CALL_SCOPE(ERR_NOT_READY);
    if (!name) return ERR_INVALID_ARGS;
    if (auto f = k.take_fault(Call::uirq_open, a.id, name, -1)) return f->error;
  }
  irq->name = name;
  // The callback holds a weak pointer, so the subscription doesn't keep the interrupt alive, and a
  // raise after the handle is closed changes nothing. It takes the kernel lock itself, which is
  // why the subscription is made with the lock released.
  std::weak_ptr<Interrupt> weak = irq;
  uint64_t subscription = hwb::irq_subscribe(name, [weak] {
    std::lock_guard<KernelMutex> lk(kernel().mu);
    if (auto line = weak.lock()) line->pending = true;
    kernel().wake();
  });
  if (!subscription) return ERR_NOT_FOUND;
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  irq->subscription = subscription;
  return k.install(a, irq);
}

int halden_write(handle_t handle, const void* buf, size_t len) {
  KERNEL_CALL_SCOPE(ERR_NOT_READY);
  HandleEntry* e = k.entry(a, handle);
  if (auto f = k.take_fault(Call::write, a.id, port_name_of(e), -1)) return f->error;
  if (!e) return ERR_NOT_FOUND;
  if (e->object->kind != Object::Kind::interrupt) return ERR_NOT_SUPPORTED;
  uint32_t value = 0;
  // The one accepted write is a 32-bit value of 1, which arms the interrupt again.
  if (!buf || len != sizeof value) return ERR_INVALID_ARGS;
  std::memcpy(&value, buf, sizeof value);
  if (value != 1) return ERR_INVALID_ARGS;
  auto& irq = static_cast<Interrupt&>(*e->object);
  irq.armed = true;
  // The last wait cleared `pending`. If the line is still raised, it is set again here, since no
  // new raise needs to follow.
  if (hwb::irq_level(irq.subscription)) irq.pending = true;
  k.wake();
  return NO_ERROR;
}

}  // extern "C"

namespace halden::internal {

// Returns null both when a test fault says so and when malloc fails. The block is recorded with
// the calling app until library_free removes it.
void* library_alloc(size_t size) {
  CallScope scope;
  if (!scope.app || kernel().take_fault(Call::hipc_alloc, scope.app->id, {}, -1)) return nullptr;
  void* block = std::malloc(size);
  if (block) scope.app->library_blocks.insert(block);
  return block;
}

void library_free(void* block) {
  if (!block) return;
  CallScope scope;
  if (scope.app) scope.app->library_blocks.erase(block);
  // Runs even when there is no kernel or app to take the block off a list, so memory can still be
  // released at shutdown.
  std::free(block);
}

}  // namespace halden::internal
