// WorkerPool: many small serial tasks on a fixed set of worker threads, with one timer heap for
// all of them. A task is a unit of work that is woken (by a producer, or by its timer) and then
// run on some worker; the pool never runs one task on two workers at once, so a task's own state
// needs no lock. For work that comes and goes with outside traffic (a task per connection), where
// a thread each would not scale.
//
//   class Conn : public core::SerialTask {
//     bool Run() override { ...drain my queue...; return leftOver; }
//   };
//   auto t = std::make_shared<Conn>();
//   queue.Send(item); pool.Wake(*t);            // producer: after each item
//   pool.ArmTimer(*t, pool.Now() + 200ms);      // from Run: wake me then
//
// Wakes that come while a task waits for a worker, or runs, give one more run after it: nothing
// sent before a Wake is missed. Workers never wait for a producer: a producer that waits for room
// in a task's queue has woken the task, which some worker drains. A producer about to wait on a
// task calls Hurry instead of Wake: the task goes ahead of every other, an idle worker takes it
// at once, and its runs see Hurried() (drain everything, no per-run share) until it is drained.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/chan.h"
#include "core/kit/clock.h"

namespace qz::core {

// CPUs this process may run on (its affinity mask), at least 1.
size_t UsableCpus();

class WorkerPool;

// A task of a WorkerPool. Made with std::make_shared (the pool queues it by shared_ptr).
class SerialTask : public std::enable_shared_from_this<SerialTask> {
 public:
  virtual ~SerialTask() = default;

 protected:
  SerialTask() = default;
  // Does what is due, on a worker. True when work is left: the task runs again after the tasks
  // queued meanwhile. An exception escaping it ends the process (a task catches its own faults).
  virtual bool Run() = 0;
  // In Run: a producer waits on this task (Hurry): it should drain all it has, not its share.
  bool Hurried() const { return runHurried_ || hurry_.load(std::memory_order_relaxed); }

 private:
  friend class WorkerPool;
  static constexpr size_t kNoSlot = ~size_t(0);
  std::atomic<uint32_t> wakes_{0};  // wakes not yet answered by a run; nonzero: queued or running
  std::atomic<bool> hurry_{false};  // Hurry came since the last run began
  bool runHurried_ = false;         // the running worker's: this run began hurried
  // Guarded by the pool's timer lock.
  size_t timerSlot_ = kNoSlot;
  MonoTime timerAt_{};
};

class WorkerPool {
 public:
  // `workers` threads (at least 1) named `name`; timers read `clock` (none: the real clock);
  // a worker that has just run lets woken tasks gather for `gather`.
  explicit WorkerPool(size_t workers, std::shared_ptr<const Clock> clock = nullptr,
                      const std::string& name = "conn.worker", std::chrono::microseconds gather = kGather);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the threads once their current runs end; tasks still queued or armed are let go.
  ~WorkerPool();
  // The same, at once, for a pool that stays (never from one of its own runs): no run starts
  // after it returns; later wakes are ignored. Stopping twice is harmless.
  void Stop();

  // The process-wide pool: one worker per usable CPU, started at first use.
  static WorkerPool& Shared();
  // Stops the process-wide pool when it was started (at shutdown, once no capture feeds it).
  static void StopShared();

  // Queues the task for a run unless it is queued or running already (then it runs once more).
  void Wake(SerialTask& t);
  // Wakes each task as Wake does, with one hand-over to the workers for all of them.
  void WakeAll(const std::vector<std::shared_ptr<SerialTask>>& tasks);
  // Wake for a producer about to wait on the task: it is queued (or moved) ahead of all others
  // and taken by the next free worker without delay; a running one is queued first again.
  void Hurry(SerialTask& t);
  // While a producer waits for what any task may free (a shared bound), between Begin and End:
  // idle workers take queued tasks at once instead of letting them gather.
  void BeginHaste();
  void EndHaste();

  // Wakes the task at `at` (pool clock). A timer already set to fire no later is left alone:
  // the task then runs early, finds nothing due and arms again. One timer per task.
  void ArmTimer(SerialTask& t, MonoTime at);
  void CancelTimer(SerialTask& t);
  // Makes the timer thread read the clock again (after a fake clock moved).
  void KickTimers();

  MonoTime Now() const { return clock_->Mono(); }
  size_t Workers() const { return threads_.size(); }
  size_t TimersArmed() const;

 private:
  // Tasks a worker takes from the run queue at once, and how long it lets them gather.
  static constexpr size_t kTakeAtOnce = 8;
  static constexpr std::chrono::microseconds kGather{1000};

  struct Timer {
    MonoTime at;
    std::shared_ptr<SerialTask> task;
  };
  void Work();
  void TimerLoop();
  void Queue(std::shared_ptr<SerialTask> t);
  void QueueFirst(std::shared_ptr<SerialTask> t);
  // The heap, under timerMu_.
  void Place(size_t i);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  void RemoveAt(size_t i);

  std::shared_ptr<const Clock> clock_;
  const std::chrono::microseconds gather_;
  // Each task is in it at most once, so it holds at most as many as there are tasks.
  Chan<std::shared_ptr<SerialTask>> runnable_;
  mutable std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::vector<Timer> heap_;  // earliest first
  bool stopping_ = false;
  bool kicked_ = false;
  std::atomic<int> haste_{0};       // producers waiting in a haste
  std::atomic<bool> halted_{false};  // Stop began: queued tasks are let go, not run
  std::mutex stopMu_;
  bool stopped_ = false;  // under stopMu_
  std::vector<std::thread> threads_;
  std::thread timerThread_;
};

}  // namespace qz::core
