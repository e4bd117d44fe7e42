// core::Mutex: a plain mutex whose contended locks the mutex profile can sample. Use it for
// tables shared between tasks; it works with std::lock_guard and std::unique_lock.
#pragma once

#include <mutex>

namespace qz::core {

class Mutex {
 public:
  void lock() {
    if (m_.try_lock()) return;
    LockContended();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  void LockContended();
  std::mutex m_;
};

}  // namespace qz::core
