/*
 * Keeps a registry of lines and subscriptions under one mutex and delivers raises to the
 * subscribers. A raise sets the level, picks the matching subscriptions under the lock, then calls
 * them with the lock released. A count of running callbacks lets irq_unsubscribe wait until
 * deliveries on other threads have ended. Lines and subscriptions draw their ids from one counter,
 * which starts at 1 so that 0 can mean failure.
 */
#include "hw/irq.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/fault.h"
#include "internal.h"

namespace hw {
namespace {

struct LineState {
  std::string name;
  bool raised = false;
  uint64_t raises = 0;
};

// Held by shared_ptr, so a delivery in progress keeps the callback alive after irq_unsubscribe has
// erased the entry. `running` is guarded by the registry mutex.
struct Subscription {
  uint64_t line;
  std::function<void()> on_raise;
  int running = 0;  // callbacks in progress
};

struct IrqRegistry {
  std::mutex mutex;
  std::condition_variable idle;  // a callback finished
  uint64_t next_id = 1;
  std::map<uint64_t, LineState> lines;                            // by line id
  std::map<std::string, uint64_t> by_name;                        // live named lines
  std::map<uint64_t, std::shared_ptr<Subscription>> subscribers;  // by subscription id
};

IrqRegistry& irq_registry() {
  static IrqRegistry instance;
  return instance;
}

// Subscriptions whose callback this thread is running, so one may unsubscribe itself.
thread_local std::vector<const Subscription*> running_here;

// Marks the line raised (or only counts an edge) and runs its subscribers outside the lock.
void notify(uint64_t line, bool stay_raised) {
  IrqRegistry& r = irq_registry();
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.lines.find(line);
    if (it == r.lines.end()) {
      return;
    }
    // The level is set before any callback runs, so irq_pending inside one sees true after raise()
    // and false after pulse(). A pulse on a raised line also lowers it.
    it->second.raised = stay_raised;
    it->second.raises++;
    for (auto& [id, sub] : r.subscribers) {
      if (sub->line == line) {
        // Counted while still under the lock, so an irq_unsubscribe that comes before the call
        // waits for it.
        sub->running++;
        targets.push_back(sub);
      }
    }
  }
  for (auto& sub : targets) {
    running_here.push_back(sub.get());
    sub->on_raise();
    running_here.pop_back();
    std::lock_guard lock(r.mutex);
    sub->running--;
    // Waiters for different subscriptions share this condition variable, so all are woken and each
    // checks its own count.
    r.idle.notify_all();
  }
}

}  // namespace

IrqLine::IrqLine(std::string name) : name_(std::move(name)) {
  IrqRegistry& r = irq_registry();
  std::unique_lock lock(r.mutex);
  id_ = r.next_id++;
  r.lines[id_] = LineState{name_, false, 0};
  // emplace leaves an existing entry alone. The duplicate line still keeps its own level and
  // count, but subscribers looking up the name reach the first line.
  if (!r.by_name.emplace(name_, id_).second) {
    lock.unlock();
    record_fault(FaultKind::kIrqDuplicate, 0,
                 internal::format("interrupt line \"%s\" exists already", name_.c_str()));
  }
}

IrqLine::~IrqLine() {
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  r.lines.erase(id_);
  auto it = r.by_name.find(name_);
  // A duplicate line must not remove the name that belongs to the first, hence the id check.
  // Subscriptions keep the old id, which is not handed out again, so a later line of the same name
  // does not reach them.
  if (it != r.by_name.end() && it->second == id_) {
    r.by_name.erase(it);
  }
}

void IrqLine::raise() {
  notify(id_, true);
}
void IrqLine::pulse() {
  notify(id_, false);
}

void IrqLine::lower() {
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  r.lines[id_].raised = false;
}

bool IrqLine::raised() const {
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  return r.lines[id_].raised;
}

uint64_t IrqLine::raise_count() const {
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  return r.lines[id_].raises;
}

uint64_t irq_subscribe(const char* name, std::function<void()> on_raise) {
  if (name == nullptr || !on_raise) {
    return 0;
  }
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.by_name.find(name);
  if (it == r.by_name.end()) {
    return 0;
  }
  const uint64_t id = r.next_id++;
  // Subscribing to a line that is already raised does not call `on_raise`; irq_pending shows that
  // level.
  r.subscribers[id] = std::make_shared<Subscription>(Subscription{it->second, std::move(on_raise), 0});
  return id;
}

void irq_unsubscribe(uint64_t subscription) {
  IrqRegistry& r = irq_registry();
  std::unique_lock lock(r.mutex);
  auto it = r.subscribers.find(subscription);
  if (it == r.subscribers.end()) {
    return;
  }
  std::shared_ptr<Subscription> sub = it->second;
  r.subscribers.erase(it);
  // Runs on this thread's own stack cannot end while it waits here, so they are discounted. With
  // two runs, one here and one on another thread, `own` is 1 and the wait ends when the other
  // finishes.
  const int own = static_cast<int>(std::count(running_here.begin(), running_here.end(), sub.get()));
  r.idle.wait(lock, [&] { return sub->running <= own; });
}

bool irq_pending(uint64_t subscription) {
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  auto sub = r.subscribers.find(subscription);
  if (sub == r.subscribers.end()) {
    return false;
  }
  auto line = r.lines.find(sub->second->line);
  return line != r.lines.end() && line->second.raised;
}

bool irq_exists(const char* name) {
  if (name == nullptr) {
    return false;
  }
  IrqRegistry& r = irq_registry();
  std::lock_guard lock(r.mutex);
  return r.by_name.count(name) != 0;
}

}  // namespace hw
