/*
 * Runs woken tasks on a fixed set of threads. A wake raises the task's wakes_ count, and the one
 * that takes it from 0 puts the task in runnable_; a worker takes a batch, runs each task and
 * subtracts the wakes it saw, queueing the task again if some are left. That count keeps a task
 * from being queued twice or run by two workers. Timers sit in a binary heap under timerMu_, each
 * task holding its own index, and the timer thread turns due ones into ordinary wakes.
 */
#include "core/kit/workers.h"

#include <sched.h>

#include <algorithm>
#include <iterator>

#include "core/kit/task.h"

namespace qz::core {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
  int n = CPU_COUNT(&set);
  return n < 1 ? 1 : size_t(n);
}

WorkerPool::WorkerPool(size_t workers, std::shared_ptr<const Clock> clock, const std::string& name,
                       std::chrono::microseconds gather)
    : clock_(clock ? std::move(clock) : std::make_shared<const Clock>()), gather_(gather), runnable_(SIZE_MAX) {
  workers = std::max<size_t>(1, workers);
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.push_back(Spawn(name, [this] { Work(); }));
  timerThread_ = Spawn(name + ".timer", [this] { TimerLoop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  // Held through the joins, so a second caller also returns only after the threads have ended.
  std::lock_guard<std::mutex> s(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  // Makes a worker drop the rest of a batch it has already taken.
  halted_.store(true);
  {
    std::lock_guard<std::mutex> g(timerMu_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  runnable_.Close();
  for (std::thread& t : threads_) t.join();
  timerThread_.join();
  // Outlives the locked block below, so the last reference to a task is dropped without timerMu_,
  // which a task's destructor may need for CancelTimer.
  std::vector<Timer> left;
  {
    std::lock_guard<std::mutex> g(timerMu_);
    left.swap(heap_);
    for (Timer& t : left) t.task->timerSlot_ = SerialTask::kNoSlot;
  }
  while (runnable_.TryRecv().status == RecvStatus::kItem) {
  }
}

namespace {
// Lets StopShared find the pool without starting one.
std::atomic<WorkerPool*> sharedPool{nullptr};
}  // namespace

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool(UsableCpus());
    sharedPool.store(p);
    return p;
  }();
  return *pool;
}

void WorkerPool::StopShared() {
  if (WorkerPool* p = sharedPool.load()) p->Stop();
}

void WorkerPool::Queue(std::shared_ptr<SerialTask> t) { (void)runnable_.Send(std::move(t)); }
void WorkerPool::QueueFirst(std::shared_ptr<SerialTask> t) { (void)runnable_.TrySendFirst(std::move(t)); }

void WorkerPool::Hurry(SerialTask& t) {
  // Set before the count is raised: a worker that sees the new wake when its run ends then also
  // sees the hurry.
  t.hurry_.store(true, std::memory_order_release);
  if (t.wakes_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    QueueFirst(t.shared_from_this());
    return;
  }
  // Queued: it goes ahead. Running: its worker queues it first when the run ends.
  const SerialTask* p = &t;
  (void)runnable_.MoveFirst([p](const std::shared_ptr<SerialTask>& q) { return q.get() == p; });
}

void WorkerPool::BeginHaste() {
  // A count rather than a flag, so overlapping hastes last until the final EndHaste.
  haste_.fetch_add(1);
  runnable_.EndGathers();
}

void WorkerPool::EndHaste() { haste_.fetch_sub(1); }

void WorkerPool::Wake(SerialTask& t) {
  if (t.wakes_.fetch_add(1, std::memory_order_acq_rel) == 0) Queue(t.shared_from_this());
}

void WorkerPool::WakeAll(const std::vector<std::shared_ptr<SerialTask>>& tasks) {
  static thread_local std::vector<std::shared_ptr<SerialTask>> queue;
  queue.clear();
  for (const auto& t : tasks) {
    // A task listed twice is queued once, as its second increment finds a nonzero count.
    if (t->wakes_.fetch_add(1, std::memory_order_acq_rel) == 0) queue.push_back(t);
  }
  (void)runnable_.SendRange(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
}

void WorkerPool::Work() {
  std::vector<std::shared_ptr<SerialTask>> batch;
  for (;;) {
    // A worker that has just run lets tasks gather for a moment before it takes them, so that
    // under a steady trickle it wakes about once per gather_, not once per wake of a task.
    // No gathering while a producer waits on the workers (a haste; a hurried task ends the
    // gathering itself).
    batch.clear();
    const RecvStatus st = haste_.load(std::memory_order_relaxed) > 0
                              ? runnable_.RecvBatch(batch, kTakeAtOnce)
                              : runnable_.RecvBatchGather(batch, kTakeAtOnce, gather_);
    if (st == RecvStatus::kClosed) return;
    for (std::shared_ptr<SerialTask>& t : batch) {
      if (halted_.load(std::memory_order_relaxed)) break;
      SerialTask& task = *t;
      // What the producers sent before these wakes is visible to this run; a wake that comes
      // during it keeps the count above `seen`, and the task is queued again.
      task.runHurried_ = task.hurry_.exchange(false, std::memory_order_acq_rel);
      const uint32_t seen = task.wakes_.load(std::memory_order_acquire);
      const bool more = task.Run();
      // Must precede the subtraction below: once the count is 0, another worker may own the task.
      task.runHurried_ = false;
      // With seen 1 and one wake during the run, the count is 2: the subtraction returns 2, not 1,
      // and the task is queued with 1 left. When Run reports more work nothing is subtracted, so
      // the count stays nonzero and a wake cannot queue the task a second time.
      if (more || task.wakes_.fetch_sub(seen, std::memory_order_acq_rel) != seen) {
        if (task.hurry_.load(std::memory_order_acquire)) {
          QueueFirst(std::move(t));
        } else {
          Queue(std::move(t));
        }
      }
    }
  }
}

size_t WorkerPool::TimersArmed() const {
  std::lock_guard<std::mutex> g(timerMu_);
  return heap_.size();
}

void WorkerPool::Place(size_t i) { heap_[i].task->timerSlot_ = i; }

void WorkerPool::SiftUp(size_t i) {
  while (i > 0) {
    size_t up = (i - 1) / 2;
    if (!(heap_[i].at < heap_[up].at)) break;
    std::swap(heap_[i], heap_[up]);
    Place(i);
    i = up;
  }
  Place(i);
}

void WorkerPool::SiftDown(size_t i) {
  const size_t n = heap_.size();
  for (;;) {
    size_t l = 2 * i + 1, best = i;
    if (l < n && heap_[l].at < heap_[best].at) best = l;
    if (l + 1 < n && heap_[l + 1].at < heap_[best].at) best = l + 1;
    if (best == i) break;
    std::swap(heap_[i], heap_[best]);
    Place(i);
    i = best;
  }
  Place(i);
}

// The last entry fills the hole and may come from another branch, so it can belong higher or
// lower. Removing 11 from 1, 10, 2, 11, 12, 3 puts 3 below 10, and SiftUp swaps them. At most one
// of the two sifts moves anything.
void WorkerPool::RemoveAt(size_t i) {
  heap_[i].task->timerSlot_ = SerialTask::kNoSlot;
  if (i + 1 != heap_.size()) {
    heap_[i] = std::move(heap_.back());
    heap_.pop_back();
    SiftDown(i);
    SiftUp(heap_[i].task->timerSlot_);
  } else {
    heap_.pop_back();
  }
}

void WorkerPool::ArmTimer(SerialTask& t, MonoTime at) {
  bool first = false;
  {
    std::lock_guard<std::mutex> g(timerMu_);
    if (t.timerSlot_ != SerialTask::kNoSlot) {
      // A timer only ever moves earlier: one set for 100 ignores 150 but moves to 50, hence SiftUp
      // alone.
      if (heap_[t.timerSlot_].at <= at) return;
      heap_[t.timerSlot_].at = at;
      SiftUp(t.timerSlot_);
    } else {
      heap_.push_back(Timer{at, t.shared_from_this()});
      SiftUp(heap_.size() - 1);
    }
    // Only a new earliest timer shortens the timer thread's wait.
    first = t.timerSlot_ == 0;
  }
  if (first) timerCv_.notify_one();
}

void WorkerPool::CancelTimer(SerialTask& t) {
  std::shared_ptr<SerialTask> keep;  // let go of outside the lock
  std::lock_guard<std::mutex> g(timerMu_);
  if (t.timerSlot_ == SerialTask::kNoSlot) return;
  keep = heap_[t.timerSlot_].task;
  RemoveAt(t.timerSlot_);
}

void WorkerPool::KickTimers() {
  {
    std::lock_guard<std::mutex> g(timerMu_);
    kicked_ = true;
  }
  timerCv_.notify_one();
}

void WorkerPool::TimerLoop() {
  std::vector<std::shared_ptr<SerialTask>> due;
  std::unique_lock<std::mutex> l(timerMu_);
  while (!stopping_) {
    const MonoTime now = clock_->Mono();
    while (!heap_.empty() && heap_.front().at <= now) {
      std::shared_ptr<SerialTask> t = heap_.front().task;
      RemoveAt(0);
      due.push_back(std::move(t));
    }
    if (!due.empty()) {
      // Wake and the release of the references run without timerMu_, so neither holds up nor
      // deadlocks with code that arms or cancels timers.
      l.unlock();
      for (auto& t : due) Wake(*t);
      due.clear();
      l.lock();
      continue;
    }
    // The lock has been held since the clock was read, so a kick cleared here came before that
    // reading and a later one ends the wait.
    kicked_ = false;
    auto ready = [&] { return stopping_ || kicked_; };
    if (heap_.empty()) {
      timerCv_.wait(l, [&] { return ready() || !heap_.empty(); });
    } else {
      // The pool's clock may be a fake one: wait for as long as it says is left.
      const auto left = heap_.front().at - now;
      // With now at 1000 and the front at 1500, this waits 500 of real time; a timer armed for
      // 1200 meanwhile ends it early. Either way the loop reads the pool's clock again before it
      // wakes a task.
      timerCv_.wait_until(l, std::chrono::steady_clock::now() + left, [&] {
        return ready() || (!heap_.empty() && heap_.front().at < now + left);
      });
    }
  }
}

}  // namespace qz::core
