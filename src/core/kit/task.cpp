#include "core/kit/task.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "core/kit/fault.h"
#include "core/kit/profhooks.h"
#include "core/kit/stackwalk.h"

namespace qz::core {

namespace {

std::mutex& HooksMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* h = new std::vector<std::function<void()>>();
  return *h;
}

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string stack;
    std::string text = DescribeException(std::current_exception(), &stack);
    std::string msg = "panic in task " + name + ": " + text + "\n\n" + stack;
    ExitAfter(2);
    (void)!::write(2, msg.data(), msg.size());
    Exit(2);
  }
}

}  // namespace

void SetThreadName(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

namespace {

// The parent names the thread too, so the name is there when Go or Spawn returns.
void NameFromParent(std::thread& t, const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), n.c_str());
}

}  // namespace

void Go(const std::string& name, std::function<void()> fn) {
  prof::hooks::RecordThreadCreate();
  std::thread t([name, fn = std::move(fn)] {
    SetThreadName(name);
    prof::RegisterThreadStack();
    RunGuarded(name, fn);
  });
  NameFromParent(t, name);
  t.detach();
}

std::thread Spawn(const std::string& name, std::function<void()> fn) {
  prof::hooks::RecordThreadCreate();
  std::thread t([name, fn = std::move(fn)] {
    SetThreadName(name);
    prof::RegisterThreadStack();
    RunGuarded(name, fn);
  });
  NameFromParent(t, name);
  return t;
}

void ExitAfter(int status, std::chrono::nanoseconds delay) {
  try {
    Go("forced-exit", [status, delay] {
      std::this_thread::sleep_for(delay);
      Exit(status);
    });
  } catch (...) {
    // No thread: the exit goes on unguarded.
  }
}

void AtExit(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(HooksMutex());
  Hooks().push_back(std::move(hook));
}

void Exit(int status) {
  // Only the first caller runs the hooks: a second exit (a watchdog, a hook that exits, a
  // forced-exit timer while a hook hangs) ends the process at once.
  static std::atomic<bool> exiting{false};
  if (!exiting.exchange(true)) {
    std::vector<std::function<void()>> hooks;
    {
      std::unique_lock<std::mutex> l(HooksMutex(), std::try_to_lock);
      if (l.owns_lock()) hooks = Hooks();
    }
    for (auto& h : hooks) {
      try {
        h();
      } catch (...) {
      }
    }
    // Never wait for a stream that another task holds (it may be stuck in a write).
    for (FILE* f : {stdout, stderr}) {
      if (ftrylockfile(f) == 0) {
        fflush_unlocked(f);
        funlockfile(f);
      }
    }
  }
  ::_exit(status);
}

}  // namespace qz::core
