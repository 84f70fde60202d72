#pragma once

// Named interrupt lines. A model owns an IrqLine and raises it; the kernel's uirq_open handles
// subscribe to the line by name.
//
// A line has a level: raise() sets it and notifies every subscriber, each call a new event;
// lower() clears it. A model with a pending bit the driver must clear keeps the line raised until
// then, so a subscriber that re-arms while irq_pending() is still true should deliver again (a
// sticky interrupt). pulse() is an edge: notify, level left low.
//
// Subscribers run on the raising thread (normally a driver's, inside a model's register hook),
// with no lock of the core held.

#include <cstdint>
#include <functional>
#include <string>

namespace hw {

class IrqLine {
 public:
  // A second live line of the same name is a fault; the first keeps the name.
  explicit IrqLine(std::string name);
  ~IrqLine();  // subscriptions to it stay valid but never fire again
  IrqLine(const IrqLine&) = delete;
  IrqLine& operator=(const IrqLine&) = delete;

  void raise();
  void lower();
  void pulse();

  bool raised() const;
  uint64_t raise_count() const;  // raise() and pulse() calls since construction
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  uint64_t id_ = 0;
};

// Subscribes to the live line `name`; returns a subscription id (never 0), or 0 when there is no
// such line.
uint64_t irq_subscribe(const char* name, std::function<void()> on_raise);
// Ends a subscription; once it returns, `on_raise` of it is not running (on another thread) and
// never runs again. Call it without holding a lock that `on_raise` takes. Unknown ids are ignored.
void irq_unsubscribe(uint64_t subscription);
// The level of the line behind a subscription (false once the line is gone).
bool irq_pending(uint64_t subscription);
// Whether a line of that name exists.
bool irq_exists(const char* name);

}  // namespace hw
