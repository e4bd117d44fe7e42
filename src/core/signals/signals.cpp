/*
 * Turns asynchronous signals into ordinary calls. The signal handler writes each signal number as
 * one byte into a pipe, and the subscribing task reads the bytes back and runs the given handler
 * outside signal context. The shutdown handler then starts the event and the clean-up as separate
 * tasks, waits for both against one deadline, logs how each ended and exits. Those tasks and the
 * waiter share one reference-counted state.
 */
#include "core/signals/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <variant>

#include "core/kit/chan.h"
#include "core/kit/fault.h"
#include "core/log/log.h"

namespace qz::signals {

const int kStandardSignals[3] = {SIGHUP, SIGINT, SIGTERM};

namespace {

std::mutex g_mu;
bool g_subscribed = false;
int g_readFd = -1;
// Atomic because the signal handler must not take g_mu; -1 means there is no pipe yet.
std::atomic<int> g_writeFd{-1};

// Runs on whatever thread the kernel picks: only async-signal-safe calls.
void OnSignal(int sig) {
  // The interrupted code may be about to read errno, which the write below can change.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = g_writeFd.load(std::memory_order_acquire);
  if (fd >= 0) (void)!::write(fd, &b, 1);  // a full pipe drops the signal
  errno = saved;
}

std::string SysError(const char* what) { return std::string("signals: ") + what + ": " + std::strerror(errno); }

using Done = core::Chan<std::monostate>;

// Each task sets its result before closing its channel, so the waiter reads the flags only after
// the close.
struct ShutdownState {
  Done eventDone{0};
  Done cleanDone{0};
  std::atomic<bool> cleaned{false};
  std::atomic<bool> faulted{false};
  Progress progress;
};

}  // namespace

std::string Describe(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return core::Sprintf("signal %d", sig);
  }
}

void Progress::SetText(std::string text) {
  std::lock_guard<std::mutex> g(mu_);
  text_ = std::move(text);
}

std::string Progress::Text() const {
  std::lock_guard<std::mutex> g(mu_);
  return text_ ? *text_ : "<nil>";
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  {
    std::unique_lock<std::mutex> l(g_mu);
    if (g_subscribed) {
      l.unlock();
      core::Panic("HandleStandardSignals called twice");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) core::Panic(SysError("pipe"));
    int fl = ::fcntl(fds[1], F_GETFL);
    // Only the write end is non-blocking: the signal handler must not stall the thread it
    // interrupted, while the reading loop should sleep until a byte arrives.
    if (fl < 0 || ::fcntl(fds[1], F_SETFL, fl | O_NONBLOCK) != 0) core::Panic(SysError("fcntl"));
    g_readFd = fds[0];
    // Published before the handlers are installed, so the first signal already finds a pipe to
    // write to.
    g_writeFd.store(fds[1], std::memory_order_release);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStandardSignals) {
      if (::sigaction(sig, &sa, nullptr) != 0) core::Panic(SysError("sigaction"));
    }
    g_subscribed = true;
  }
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(g_readFd, &b, 1);
    if (n == 1) {
      // Runs in the calling task, so it may lock and allocate; signals arriving meanwhile wait in
      // the pipe until it returns.
      handler(b);
    } else if (n < 0 && errno != EINTR) {
      core::Panic(SysError("read"));
    }
  }
}

void HandleShutdownSignal(int sig, const ShutdownOptions& opts) {
  // Taken once at entry, so both tasks share the grace time: if the event takes 2 s of 5.5 s, the
  // clean-up has 3.5 s left.
  auto deadline = std::chrono::steady_clock::now() + opts.grace;
  auto st = std::make_shared<ShutdownState>();
  std::string desc = Describe(sig);

  std::string text = core::Sprintf("%s %s stopped: signal received (%s)", opts.name, opts.version, desc);
  // The tasks hold copies and their own reference to the state, so one that outlasts the deadline
  // touches nothing on this stack.
  core::Go("shutdown-event", [st, send = opts.send, host = opts.host_id, text] {
    try {
      if (send) send(host, text);
    } catch (...) {
      log::Debugf("shutdown event: %v", core::DescribeException(std::current_exception()));
    }
    // Reached after an exception too, so a failing sender does not hold up the exit until the
    // deadline.
    st->eventDone.Close();
  });
  if (opts.cleanup) {
    core::Go("shutdown-cleanup", [st, cleanup = opts.cleanup, sig] {
      try {
        st->cleaned = cleanup(sig, st->progress);
      } catch (...) {
        std::string stack;
        std::string what = core::DescribeException(std::current_exception(), &stack);
        st->faulted = true;
        log::Debugf("PANIC: %v\n%s", what, stack);
      }
      st->cleanDone.Close();
    });
  }

  std::string eventTag = "[event:timeout]";
  std::string cleanTag;
  bool eventPending = true;
  bool cleanPending = static_cast<bool>(opts.cleanup);
  core::Select sel;
  sel.Recv(st->eventDone, [&](std::optional<std::monostate>) {
    eventPending = false;
    eventTag = "[event:sent]";
  });
  if (cleanPending) {
    sel.Recv(st->cleanDone, [&](std::optional<std::monostate>) {
      cleanPending = false;
      cleanTag = st->faulted ? "[extra:panic]" : st->cleaned ? "[extra:clean]" : "[extra:dirty]";
    });
  }
  while (eventPending || cleanPending) {
    if (sel.WaitUntil(deadline) == core::Select::kTimeout) {
      // A clean-up that finished in time keeps its own tag, so the line can read "[event:timeout]
      // [extra:clean]".
      if (cleanPending) cleanTag = "[extra:timeout:" + st->progress.Text() + "]";
      break;
    }
  }

  log::Println(opts.name, "version", opts.version, "exiting on", desc, eventTag, cleanTag);
  if (opts.exit) {
    opts.exit(0);
  } else {
    core::Exit(0);
  }
}

void HandleStandardSignals(ShutdownSender send, uint64_t host_id, std::string name, std::string version,
                           Cleanup cleanup) {
  ShutdownOptions opts;
  opts.send = std::move(send);
  opts.host_id = host_id;
  opts.name = std::move(name);
  opts.version = std::move(version);
  opts.cleanup = std::move(cleanup);
  // Capturing opts by reference holds because the call never returns normally.
  HandleStandardSignals([&opts](int sig) { HandleShutdownSignal(sig, opts); });
}

}  // namespace qz::signals
