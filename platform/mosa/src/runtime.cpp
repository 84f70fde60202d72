// The runtime's core: nanoapp contexts, the event queue, loading and unloading, virtual time.
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf_sections.h"
#include "module_data.h"
#include "runtime_impl.h"

namespace mosa {
namespace {

// Hosts nanoapps inside one process and runs them on a virtual clock. Load or LoadLinked takes a
// module's info record to Install, which has CheckRecord examine it, gives it an instance id and
// enters its start function. Events then wait in one first-in, first-out queue; RunUntilIdle hands
// each to its target and afterwards releases its data. AdvanceTo moves the clock from one due time
// to the next and empties the queue at each stop. Unload calls the end function, drains the queue
// and closes the module last, since callbacks and the record live in it.
Runtime::Impl* g_active = nullptr;

constexpr size_t kMaxNameLength = 64;
constexpr uint32_t kKnownPermissions = MOSA_PERMISSION_AUDIO;
constexpr const char* kVersionPrefix = "nanoapp=";

// A NUL-terminated text of at most kMaxNameLength bytes, or NULL.
const char* BoundedText(const char* text) {
  // The scan covers 65 bytes, so a text of 64 characters with its NUL at index 64 passes and one
  // of 65 characters fails. memchr stops at the first NUL, so shorter texts are not read past
  // their end.
  if (text == nullptr || memchr(text, '\0', kMaxNameLength + 1) == nullptr) return nullptr;
  return text;
}

// Gives the load address of the object that contains the address, or NULL when none does.
// CheckRecord compares these bases to tell whether two addresses belong to the same module.
const void* ModuleBase(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The difference between the addresses written in the ELF file and those in memory: a section's
// file address plus this bias is where it lies now. A failed lookup gives 0, which is also the
// true bias of a program linked at fixed addresses.
uintptr_t LoadBias(void* module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
  return map->l_addr;
}

}  // namespace

Runtime::Impl* ActiveRuntime() {
  return g_active;
}

// The environment is read at each call and wins over the built-in directory. With the directory
// /opt/apps, the name "foo" becomes /opt/apps/foo.so.
std::string NanoappPath(const std::string& name) {
  const char* dir = std::getenv("MOSA_NANOAPP_DIR");
  return std::string(dir != nullptr ? dir : MOSA_NANOAPP_DIR) + "/" + name + ".so";
}

Runtime::Impl::Impl(Runtime& owner, Options opts) : runtime(owner), options(opts), now(opts.start_time_ns) {
  sensors = {{MOSA_SENSOR_TYPE_ACCELEROMETER, SensorKind::kThreeAxis},
             {MOSA_SENSOR_TYPE_INSTANT_MOTION, SensorKind::kOneShot},
             {MOSA_SENSOR_TYPE_STATIONARY, SensorKind::kOneShot},
             {MOSA_SENSOR_TYPE_LIGHT, SensorKind::kFloat}};
  // Both default profiles ignore the time they are given, so readings stay constant until a
  // profile is replaced.
  three_axis_profile = [](uint64_t) { return std::array<float, 3>{0.0f, 0.0f, 9.81f}; };
  light_profile = [](uint64_t) { return 100.0f; };
  audio_sources = {AudioSourceSpec{"mic"}};
  waveform = Runtime::Silence();
}

// Records and prints the problem but does not stop the caller, which must return on its own. Text
// beyond 511 characters is cut. Unload compares the number of recorded errors before and after, so
// an error raised meanwhile makes its report fail.
void Runtime::Impl::Error(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  errors.emplace_back(text);
  std::fprintf(stderr, "mosa runtime: %s\n", text);
}

// The pointer leads into a map node: it survives the loading and unloading of other apps, but not
// the erasing of this one.
App* Runtime::Impl::Find(uint32_t instance_id) {
  auto it = apps.find(instance_id);
  return it == apps.end() ? nullptr : &it->second;
}

App* Runtime::Impl::Caller(const char* call) {
  App* app = current == 0 ? nullptr : Find(current);
  if (app == nullptr || app->peer) Error("%s called outside a nanoapp's entry point", call);
  return app != nullptr && !app->peer ? app : nullptr;
}

// False while a nanoapp is still inside its first `start`, because Install sets `started` only
// once that has returned true.
bool Runtime::Impl::Accepts(uint32_t instance_id) {
  App* app = Find(instance_id);
  return app != nullptr && app->started && !app->stopping;
}

void Runtime::Impl::RunDeferredFrees() {
  while (!deferred.empty()) {
    // The item is copied and removed before its callback runs. Enter calls this function again
    // when it returns to depth 0, so an item still in the list would be freed a second time.
    DeferredFree item = deferred.front();
    deferred.erase(deferred.begin());
    Enter(item.owner, [&] { item.callback(item.data); });
  }
}

void Runtime::Impl::Queue(PendingEvent event) {
  queue.push_back(std::move(event));
}

void Runtime::Impl::QueueCopy(uint32_t target, uint32_t sender, uint16_t type, const void* data,
                              size_t size) {
  // The bytes are copied at once, so the caller's buffer may be a local that ends before delivery,
  // as in NotifyInfoSubscribers. With size 0 the event carries a NULL data pointer.
  PendingEvent event = MakeEvent(target, sender, type);
  if (size > 0) {
    std::shared_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    // Taken before the move below, which leaves `copy` empty. The shared_ptr<void> keeps the array
    // deleter of the pointer it was made from.
    event.data = copy.get();
    event.owned = std::move(copy);
  }
  Queue(std::move(event));
}

// Runs the sender's free callback, in the sender's context.
void Runtime::Impl::Release(PendingEvent& event) {
  // The callback is cleared before it is called, so releasing the same event again does not free
  // the data twice. An event with neither a callback nor an owned copy, such as a timer's cookie,
  // leaves its data untouched.
  if (event.free_callback != nullptr) {
    void* data = const_cast<void*>(event.data);
    mosaFreeFunction callback = event.free_callback;
    event.free_callback = nullptr;
    Enter(event.free_owner, [&] { callback(data); });
  }
  event.owned.reset();
}

void Runtime::Impl::Deliver(PendingEvent& event) {
  App* target = Find(event.target);
  // An event whose target is gone, not started or stopping is dropped, yet it still reaches
  // Release below, so the sender's free callback runs for undelivered events too.
  if (target != nullptr && target->started && !target->stopping) {
    if (target->peer) {
      PeerEvent seen{target->instance_id, event.sender, event.type, event.data};
      // The record is kept without its data pointer, because Release ends the data's life right
      // after delivery. The peer's on_event gets the live pointer and has to copy whatever it
      // wants to keep.
      target->received.push_back({seen.peer_instance_id, seen.sender_instance_id, seen.event_type, nullptr});
      if (target->peer_spec.on_event) target->peer_spec.on_event(runtime, seen);
    } else {
      mosaHandleEventFunction handle = target->record->handleEvent;
      Enter(event.target, [&] { handle(event.sender, event.type, event.data); });
    }
  }
  Release(event);
}

// Events that handlers send while this runs join the end of the queue and are delivered by the
// same loop, after those already waiting. A handler therefore never runs inside the one that sent
// to it.
void Runtime::Impl::RunUntilIdle() {
  if (delivering) return;  // a peer's handler queued more: the running loop delivers it
  delivering = true;
  while (!queue.empty()) {
    PendingEvent event = std::move(queue.front());
    queue.pop_front();
    Deliver(event);
  }
  delivering = false;
}

// Only queues the events; callers run the queue afterwards. The subject is left out, so a nanoapp
// gets no notice of its own start.
void Runtime::Impl::NotifyInfoSubscribers(const App& subject, uint16_t type) {
  MosaNanoappInfo info{subject.app_id(), subject.version(), subject.instance_id};
  for (auto& [id, app] : apps)
    if (app.info_events && id != subject.instance_id) QueueCopy(id, 0, type, &info, sizeof info);
}

void Runtime::Impl::AddLog(LogLine line) {
  if (options.echo_logs)
    std::fprintf(stderr, "[%u:%u] %s\n", line.instance_id, line.level, line.text.c_str());
  logs.push_back(std::move(line));
}

// ---- Loading -----------------------------------------------------------------------------------

std::string Runtime::Impl::CheckRecord(const NanoappInfoRecord& record, const std::string& path,
                                       const void* unstable_id, uintptr_t load_bias) {
  const void* module_base = ModuleBase(&record);
  // The checks return the first problem found, and an empty string means the record is accepted.
  // Magic and struct version come first because the meaning of the other fields depends on them.
  if (record.magic != MOSA_NANOAPP_INFO_MAGIC) return "bad info record magic";
  if (record.structMinorVersion != MOSA_NANOAPP_INFO_STRUCT_MINOR_VERSION)
    return "unsupported info record version";
  if (record.flags != 0) return "unknown info record flags";
  uint32_t api = record.targetApiVersion;
  // The top byte must match exactly, the next byte may be at most the runtime's, and the low 16
  // bits are ignored. If MOSA_API_VERSION were 0x01080000, a target of 0x01070005 would pass,
  // while 0x01090000 and 0x02000000 would fail.
  if ((api >> 24) != (MOSA_API_VERSION >> 24) || ((api >> 16) & 0xFF) > ((MOSA_API_VERSION >> 16) & 0xFF))
    return "target API version not supported";
  const char* vendor = BoundedText(record.vendor);
  const char* name = BoundedText(record.name);
  if (vendor == nullptr || name == nullptr || *vendor == '\0' || *name == '\0')
    return "vendor or name missing or too long";
  if (record.appId == 0) return "app id 0";
  // The mask clears the low 24 bits, which are the vendor's to assign; the bits above them must
  // equal the prefix. Records of other vendors skip this test.
  if (std::strcmp(vendor, MOSA_VENDOR_NAME) == 0 &&
      (record.appId & ~0xFFFFFFull) != MOSA_VENDOR_APP_ID_PREFIX)
    return "app id without the vendor prefix";
  // Peers count here as well, since app_id() covers them. An app that is stopping no longer holds
  // its id.
  for (auto& [id, app] : apps)
    if (app.app_id() == record.appId && !app.stopping) return "app id already loaded";
  if ((record.permissions & ~kKnownPermissions) != 0) return "unknown permissions";
  if (record.start == nullptr || record.handleEvent == nullptr || record.end == nullptr)
    return "entry point missing";
  const void* code[] = {reinterpret_cast<const void*>(record.start),
                        reinterpret_cast<const void*>(record.handleEvent),
                        reinterpret_cast<const void*>(record.end),
                        record.vendor,
                        record.name,
                        record.versionString};
  // A NULL address has a NULL base, so a missing version string is refused here, before the code
  // below reads it. An entry point that resolves into another library is refused too.
  for (const void* address : code)
    if (ModuleBase(address) != module_base) return "record points outside its module";

  // The version string: the exported one, inside .unstable_id, "nanoapp=<name>@<build>...".
  if (unstable_id != nullptr && record.versionString != unstable_id)
    return "version string is not _mosaNanoappUnstableId";
  std::vector<ElfSection> sections;
  if (!ReadElfSections(path, sections)) return "cannot read the module's sections";
  const char* version = record.versionString;
  bool in_section = false;
  for (const ElfSection& section : sections) {
    if (section.name != MOSA_UNSTABLE_ID_SECTION_NAME || !section.allocated) continue;
    const char* begin = reinterpret_cast<const char*>(load_bias + section.address);
    const char* end = begin + section.size;
    // The terminating NUL must also fall inside the section, so the string functions below cannot
    // run past its end.
    in_section = version >= begin && version < end &&
                 memchr(version, '\0', static_cast<size_t>(end - version)) != nullptr;
  }
  if (!in_section) return "version string not in .unstable_id";
  // "nanoapp=foo@12" passes. "nanoapp=@12" fails because its '@' stands at index 8, directly after
  // the prefix, which leaves the name empty.
  const char* at = std::strchr(version, '@');
  if (std::strncmp(version, kVersionPrefix, std::strlen(kVersionPrefix)) != 0 || at == nullptr ||
      at == version + std::strlen(kVersionPrefix))
    return "malformed version string";
  return "";
}

// Returns the new instance id, or 0 with the reason in last_load_error. On 0 no trace of the app
// is left in `apps`, and closing the module is up to the caller.
uint32_t Runtime::Impl::Install(void* module, const NanoappInfoRecord* record, const std::string& path,
                                const void* unstable_id) {
  // A linked nanoapp lives in the program itself.
  uintptr_t bias = LoadBias(module != nullptr ? module : dlopen(nullptr, RTLD_NOW));
  std::string problem = CheckRecord(*record, path, unstable_id, bias);
  if (!problem.empty()) {
    last_load_error = problem;
    return 0;
  }
  // Formats of the module's tokenized logs.
  std::vector<ElfSection> sections;
  std::vector<uint8_t> bytes;
  // Formats are added before `start` runs. Malformed entries are recorded as an error but do not
  // fail the load.
  if (ReadElfSections(path, sections)) {
    for (const ElfSection& section : sections)
      if (section.name.rfind(MOSA_TOKEN_SECTION_PREFIX, 0) == 0 &&
          (!ReadElfSectionBytes(path, section, bytes) || !tokens.AddSection(bytes.data(), bytes.size())))
        Error("malformed log token entries in %s of %s", section.name.c_str(), path.c_str());
  }

  // The id is used up even if `start` fails. The app enters the map before `start` runs, because
  // calls made from there look up their caller by this id.
  uint32_t id = next_instance_id++;
  App& app = apps[id];
  app.instance_id = id;
  app.module = module;
  app.record = record;
  bool started = false;
  Enter(id, [&] { started = record->start(); });
  if (!started) {
    UnloadReport ignored;
    // With `stopping` set, the queue can be drained without delivering to the failed app, while
    // its events to others still go out and its free callbacks run. This must happen before the
    // caller closes the module.
    app.stopping = true;
    RunUntilIdle();
    ReleaseLeftovers(app, ignored);
    apps.erase(id);
    last_load_error = "start returned false";
    return 0;
  }
  // Set before the queue runs, so events the nanoapp sent to itself from `start` are now
  // delivered.
  app.started = true;
  last_load_error.clear();
  NotifyInfoSubscribers(app, MOSA_EVENT_NANOAPP_STARTED);
  RunUntilIdle();
  return id;
}

// Drops what an ending nanoapp still holds; each item is reported.
void Runtime::Impl::ReleaseLeftovers(App& app, UnloadReport& report) {
  uint32_t id = app.instance_id;
  // Returns true so that it can end the predicates below: the owner test comes first, and an item
  // is reported exactly when it is erased.
  auto release = [&report](const char* what, uint32_t number) {
    report.released.push_back(std::string(what) + " " + std::to_string(number));
    return true;
  };
  std::erase_if(timers, [&](const auto& t) { return t.second.owner == id && release("timer", t.first); });
  std::erase_if(sensor_requests,
                [&](const auto& r) { return r.first.first == id && release("sensor type", r.first.second); });
  std::erase_if(audio_streams, [&](const auto& a) {
    return a.first.first == id && release("audio source", a.first.second);
  });
  // Endpoint notifications and sound clients are dropped without an entry in the report.
  std::erase_if(endpoint_notifications, [id](const AppEndpoint& e) { return e.first == id; });
  std::erase(sound_clients, id);
  // Heap blocks are counted rather than listed. The app's heap_stats entry is brought up to date
  // but stays, so Heap() still answers after an unload.
  std::erase_if(heap, [&](const auto& block) {
    if (block.second.owner != id) return false;
    ++report.leaked_blocks;
    report.leaked_bytes += block.second.size;
    heap_stats[id].live_blocks--;
    heap_stats[id].live_bytes -= block.second.size;
    std::free(block.first);
    return true;
  });
}

// ---- Virtual time ------------------------------------------------------------------------------

std::optional<uint64_t> Runtime::Impl::NextDue() const {
  // Stays empty when nothing is scheduled. Sensor requests in other modes than continuous have no
  // due time and are skipped.
  std::optional<uint64_t> next;
  auto consider = [&](uint64_t due) {
    if (!next || due < *next) next = due;
  };
  for (const auto& [id, timer] : timers) consider(timer.due);
  for (const auto& [key, request] : sensor_requests)
    if (request.mode == MOSA_SENSOR_MODE_CONTINUOUS) consider(request.next_due);
  for (const auto& [key, stream] : audio_streams) consider(stream.next_due);
  return next;
}

// Expects the smallest due time, as NextDue returns it: entries are matched by equality, so an
// earlier one would be passed over.
void Runtime::Impl::FireDue(uint64_t time) {
  for (auto it = timers.begin(); it != timers.end();) {
    Timer& timer = it->second;
    if (timer.due != time) {
      ++it;
      continue;
    }
    // Queued before the erase below, which ends the life of `timer`.
    Queue(MakeEvent(timer.owner, 0, MOSA_EVENT_TIMER, timer.cookie));
    if (timer.one_shot) {
      it = timers.erase(it);
    } else {
      // Counted from the old due time, not from the clock, so repeats do not drift: due 100 with
      // period 50 gives 150, then 200.
      timer.due += timer.period;
      ++it;
    }
  }
  for (auto& [key, request] : sensor_requests)
    if (request.mode == MOSA_SENSOR_MODE_CONTINUOUS && request.next_due == time)
      DeliverSensorBatch(key, request);
  for (auto& [key, stream] : audio_streams)
    if (stream.next_due == time) DeliverAudioBuffer(key, stream);
}

void Runtime::Impl::AdvanceTo(uint64_t time) {
  RunUntilIdle();
  // The next due time is looked up anew each round, so a timer that a handler sets within the
  // range fires in the same call. With the clock at 0 and timers due at 10 and 25, advancing to 30
  // lets handlers see 10, then 25, and ends at 30.
  for (std::optional<uint64_t> due = NextDue(); due && *due <= time; due = NextDue()) {
    // The clock never runs backwards: something overdue fires at the present time, and advancing
    // to an earlier time leaves the clock alone.
    now = std::max(now, *due);
    FireDue(*due);
    RunUntilIdle();
  }
  now = std::max(now, time);
  RunUntilIdle();
}

// ---- Runtime: loading and the loop -------------------------------------------------------------

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(*this, options)) {
  if (g_active != nullptr) {
    std::fprintf(stderr, "mosa runtime: only one runtime may exist at a time\n");
    std::abort();
  }
  g_active = impl_.get();
  impl_->next_instance_id = options.first_instance_id;
  if (options.optional_calls) {
    // The global scope is what lets modules opened later find these names. If opening fails, the
    // error is recorded and the runtime goes on without them.
    impl_->optional_calls = dlopen(MOSA_OPTIONAL_CALLS_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (impl_->optional_calls == nullptr) impl_->Error("cannot open the optional calls: %s", dlerror());
  }
}

Runtime::~Runtime() {
  // The ids are collected first because Unload erases from the map this loop walks.
  std::vector<uint32_t> loaded;
  for (auto& [id, app] : impl_->apps)
    if (!app.peer) loaded.push_back(id);
  for (uint32_t id : loaded) Unload(id);
  impl_->queue.clear();
  if (impl_->optional_calls != nullptr) dlclose(impl_->optional_calls);
  // Cleared last, since the end functions run by Unload still make calls that go through
  // ActiveRuntime.
  g_active = nullptr;
}

uint32_t Runtime::Load(const std::string& path) {
  const bool keep = impl_->options.keep_modules_loaded;
  // RTLD_NOW makes unresolved names fail here instead of in the middle of a run. RTLD_NODELETE
  // keeps the module mapped after dlclose, so a later load does not start with fresh variables by
  // itself; ResetModuleData below restores them before any entry point is called.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (keep ? RTLD_NODELETE : 0));
  if (module == nullptr) {
    const char* reason = dlerror();
    impl_->last_load_error = reason != nullptr ? reason : "dlopen failed";
    return 0;
  }
  if (keep && !ResetModuleData(module, path, impl_->last_load_error)) {
    dlclose(module);
    return 0;
  }
  auto* record = static_cast<const NanoappInfoRecord*>(dlsym(module, MOSA_NANOAPP_INFO_SYMBOL));
  const void* unstable_id = dlsym(module, MOSA_NANOAPP_UNSTABLE_ID_SYMBOL);
  if (record == nullptr || unstable_id == nullptr) {
    impl_->last_load_error = "info record or version string not exported";
    dlclose(module);
    return 0;
  }
  uint32_t id = impl_->Install(module, record, path, unstable_id);
  // After a successful load the app holds the handle and Unload closes it.
  if (id == 0) dlclose(module);
  return id;
}

// The program's own file supplies the sections. The NULL module means there is no handle to close,
// and the NULL id skips the comparison with the exported version string.
uint32_t Runtime::LoadLinked(const NanoappInfoRecord& record) {
  return impl_->Install(nullptr, &record, "/proc/self/exe", nullptr);
}

UnloadReport Runtime::Unload(uint32_t instance_id) {
  UnloadReport report;
  App* app = impl_->Find(instance_id);
  if (app == nullptr || app->peer) {
    impl_->Error("unload of unknown nanoapp %u", instance_id);
    return report;
  }
  // Events already waiting are delivered while the nanoapp can still take them. Errors they cause
  // fall before the count below and do not spoil the report.
  impl_->RunUntilIdle();
  size_t errors_before = impl_->errors.size();
  mosaEndFunction end = app->record->end;
  impl_->Enter(instance_id, [&] { end(); });
  // Set only after `end` has returned; from here on, events addressed to the nanoapp are released
  // undelivered.
  app->stopping = true;
  impl_->RunUntilIdle();  // what `end` sent, and the free callbacks behind it
  impl_->ReleaseLeftovers(*app, report);
  // A copy, because the erase below destroys the app that the notice describes. Its record still
  // points into the module, one more reason why dlclose comes after the notice.
  App gone = *app;
  impl_->apps.erase(instance_id);
  impl_->NotifyInfoSubscribers(gone, MOSA_EVENT_NANOAPP_STOPPED);
  impl_->RunUntilIdle();
  if (gone.module != nullptr) dlclose(gone.module);
  report.ok = report.leaked_blocks == 0 && impl_->errors.size() == errors_before;
  return report;
}

const std::string& Runtime::LastLoadError() const {
  return impl_->last_load_error;
}

bool Runtime::IsLoaded(uint32_t instance_id) const {
  auto it = impl_->apps.find(instance_id);
  return it != impl_->apps.end() && !it->second.peer;
}

// Calls the entry point once more without touching `started`, whatever it returns.
bool Runtime::CallStart(uint32_t instance_id) {
  App* app = impl_->Find(instance_id);
  if (app == nullptr || app->peer) return false;
  bool started = false;
  mosaStartFunction start = app->record->start;
  impl_->Enter(instance_id, [&] { started = start(); });
  impl_->RunUntilIdle();
  return started;
}

// Unlike Unload, this leaves the nanoapp installed and receiving events, and a later Unload calls
// `end` again.
void Runtime::CallEnd(uint32_t instance_id) {
  App* app = impl_->Find(instance_id);
  if (app == nullptr || app->peer) return;
  mosaEndFunction end = app->record->end;
  impl_->Enter(instance_id, [&] { end(); });
  impl_->RunUntilIdle();
}

// The id is not checked here. While `fn` runs, runtime calls are attributed to that nanoapp; with
// an unknown or peer id, Caller records an error.
void Runtime::RunAs(uint32_t instance_id, const std::function<void()>& fn) {
  impl_->Enter(instance_id, fn);
  impl_->RunUntilIdle();
}

uint64_t Runtime::Now() const {
  return impl_->now;
}
void Runtime::AdvanceTo(uint64_t time_ns) {
  impl_->AdvanceTo(time_ns);
}
void Runtime::AdvanceBy(uint64_t duration_ns) {
  impl_->AdvanceTo(impl_->now + duration_ns);
}
void Runtime::RunUntilIdle() {
  impl_->RunUntilIdle();
}
void Runtime::SetHostTimeOffset(int64_t offset_ns) {
  impl_->host_time_offset = offset_ns;
}

// The flag changes before the events go out, so handlers see the new state. Subscribers are told
// at each call, even if the state stays the same.
void Runtime::SetHostAwake(bool awake) {
  impl_->host_awake = awake;
  for (auto& [id, app] : impl_->apps)
    if (app.sleep_events)
      impl_->Queue(
          MakeEvent(id, 0, static_cast<uint16_t>(awake ? MOSA_EVENT_HOST_AWAKE : MOSA_EVENT_HOST_ASLEEP)));
  impl_->RunUntilIdle();
}

void Runtime::Inject(uint32_t target, uint32_t sender, uint16_t event_type, const Bytes& data) {
  impl_->QueueCopy(target, sender, event_type, data.data(), data.size());
  impl_->RunUntilIdle();
}

// The pointer is passed on uncopied, so it must stay valid until delivery. That is before this
// returns, unless the call comes from within a running delivery.
void Runtime::InjectRaw(uint32_t target, uint32_t sender, uint16_t event_type, const void* data) {
  impl_->Queue(MakeEvent(target, sender, event_type, data));
  impl_->RunUntilIdle();
}

void Runtime::TriggerDebugDump() {
  for (auto& [id, app] : impl_->apps) {
    // Emptied for each app, subscribed or not, so a dump holds no text from an earlier trigger.
    app.dump.clear();
    if (app.debug_dump_events) impl_->Queue(MakeEvent(id, 0, MOSA_EVENT_DEBUG_DUMP));
  }
  impl_->RunUntilIdle();
}

std::string Runtime::DebugDump(uint32_t instance_id) const {
  auto it = impl_->apps.find(instance_id);
  return it == impl_->apps.end() ? std::string() : it->second.dump;
}

size_t Runtime::ActiveTimers(uint32_t instance_id) const {
  size_t count = 0;
  for (const auto& [id, timer] : impl_->timers) count += timer.owner == instance_id;
  return count;
}

void Runtime::FailAllocation(size_t nth) {
  impl_->fail_allocation_countdown = nth;
}
void Runtime::FailAllocationsAbove(size_t bytes) {
  impl_->fail_allocations_above = bytes;
}

HeapStats Runtime::Heap(uint32_t instance_id) const {
  auto it = impl_->heap_stats.find(instance_id);
  return it == impl_->heap_stats.end() ? HeapStats{} : it->second;
}

const std::vector<LogLine>& Runtime::Logs() const {
  return impl_->logs;
}

bool Runtime::HasLog(const std::string& text) const {
  for (const LogLine& line : impl_->logs)
    if (line.text == text) return true;
  return false;
}

void Runtime::RegisterTokenFormat(const std::string& format) {
  impl_->tokens.Add(format);
}
const std::vector<std::string>& Runtime::Errors() const {
  return impl_->errors;
}
const std::vector<SentEvent>& Runtime::SentEvents() const {
  return impl_->sent_events;
}

}  // namespace mosa
