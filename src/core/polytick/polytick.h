// The shared periodic ticker: named subscriptions with a one-tick queue each, so a slow
// subscriber loses ticks (counted) instead of queueing them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace qz::polytick {

// One tick: the wall-clock time the timer delivered.
using Tick = core::WallTime;
using TickChan = core::Chan<Tick>;
// A close-once broadcast that is never written: receivers wake when it closes.
using SignalChan = core::Chan<std::monostate>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscription started (ticks flow from then on) and returns its queue (capacity 1).
  virtual std::shared_ptr<TickChan> C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue; the subscription stays in the table.
  virtual void Nuke() = 0;
  // Closes the queue once too many ticks are lost: pct in 1..99 is the allowed loss, any other
  // value removes the cut-off.
  virtual void NukeOnDroppedRate(int64_t pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every period-th timer tick; phase in 0..period-1 picks which. Below 1: paused.
  virtual void SetPeriod(int64_t period, int64_t phase) = 0;
  // Leaves the table and closes the queue.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Ticks dropped over all subscriptions since creation.
  virtual int64_t Dropped() = 0;
  // Drops per subscribed name, plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // Registers the name only: the returned queue is closed.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and the last subscription has left.
  virtual std::shared_ptr<SignalChan> FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the ticker and closes every queue. A second call does nothing.
  virtual void Stop() = 0;
  virtual std::shared_ptr<SignalChan> StopCh() = 0;
  virtual bool Stopped() = 0;
  // Subscribes under the name, replacing (and closing) an earlier one of that name.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

// The periodic timer under the ticker. Its queue holds at most one tick (a late reader loses
// ticks); Stop ends delivery.
class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
  virtual TickChan& C() = 0;
  virtual void Stop() = 0;
};

// What the ticker's task runs on; every member left empty takes the real one.
struct Env {
  // Wall clock for the start-up alignment.
  const core::Clock* clock = nullptr;
  // Sleeps for the alignment; the stop queue lets it return early.
  std::function<void(core::Duration, SignalChan& stop)> sleep;
  // Makes the periodic timer; its first tick comes one period after creation.
  std::function<std::unique_ptr<PeriodicTimer>(core::Duration period)> new_timer;
  // Called after each delivery pass, outside the lock (lets tests wait for a pass).
  std::function<void()> on_pass;
};

// A real periodic timer on a thread of its own.
std::unique_ptr<PeriodicTimer> NewRealTimer(core::Duration period);

// Starts a ticker whose ticks follow `period` from wall-clock times equal to `offset` modulo the
// period (a negative offset starts at once). A period of zero or below is refused.
core::Result<std::shared_ptr<Ticker>> New(core::Duration period, core::Duration offset, Env env = {});

}  // namespace qz::polytick
