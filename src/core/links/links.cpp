/*
 * Keeps a Unix stream connection to a peer process and runs a set of routines on it until a stop
 * is requested or no routine is left. ConnectAgents builds state that outlives a fault, and Body
 * puts a fresh LinkRun on it, which loops over dialing or accepting. A routine's return code
 * decides whether the link reconnects, drops that routine or ends. A watcher task turns a stop
 * into closed sockets and signals, so that blocked tasks wake and return. The completion signal
 * closes after the body and its tasks are done.
 */
#include "core/links/links.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/sys/os.h"
#include "core/runner/robustly.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

namespace qz::common {

// ---------------------------------------------------------------- check-in handle

CheckinState::CheckinState(StatusSink sink, std::string name) : sink_(std::move(sink)), name_(std::move(name)) {
  Put("Started", "");
}
void CheckinState::Ok() { Put("OK", ""); }
void CheckinState::Warn(const std::string& text) { Put("Warn", text); }
void CheckinState::Error(const std::string& text) { Put("Error", text); }
void CheckinState::Exit() { Put("Exited", ""); }
void CheckinState::Put(const char* status, const std::string& text) {
  // An empty sink is allowed and drops the status; calling an empty std::function would throw.
  if (sink_) sink_(name_, status, text);
}

// ---------------------------------------------------------------- sockets

namespace {

int PollMs(core::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A remainder under a millisecond, say 300 us, truncates to 0 and would make poll return at
  // once, so it is raised to 1. The upper cap keeps the cast within int.
  if (ms < 1) ms = 1;
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

core::Error ErrClosed() { return core::Error("use of closed network connection"); }

// Root or our own effective user may talk to us.
core::Status CheckPeer(int fd) {
  // The kernel supplies these credentials, so the peer cannot choose them in its data. With
  // effective uid 1000, peers 0 and 1000 pass and 1001 is refused.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return core::Error("getsockopt SO_PEERCRED: " + os::ErrnoText(errno));
  }
  if (cred.uid != 0 && cred.uid != geteuid()) {
    return core::Error(core::Sprintf("peer credentials refused (uid %d)", static_cast<int64_t>(cred.uid)));
  }
  return core::Ok();
}

core::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty()) return core::Error("invalid socket path: empty");
  // The comparison is >= because one byte must stay zero as the terminator: with Linux's 108-byte
  // sun_path, 107 bytes fit and 108 are refused.
  if (path.size() >= sizeof sa.sun_path) return core::Error("socket path too long");
  // An embedded NUL would end the path early, and a leading one would select Linux's abstract
  // namespace instead of a file.
  if (path.find('\0') != std::string::npos) return core::Error("invalid socket path: NUL byte");
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// umask is process-wide: only one bind at a time changes it.
std::mutex g_umaskMu;

}  // namespace

Conn::~Conn() { ::close(fd_); }

void Conn::Close() {
  // Only the first caller shuts the socket down. The flag is set before the shutdown, so a task
  // woken by it already sees closed_ and reports a local close.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// The descriptor blocks: Close's shutdown wakes a blocked read or write, and a stall limit is
// the socket's send timeout (a send that moved nothing for that long fails).
IoResult Conn::Read(void* buf, size_t n) {
  IoResult r;
  // A zero-length recv returns 0, which the code below would report as the end of the stream.
  if (n == 0) return r;
  for (;;) {
    if (closed_.load()) {
      r.err = ErrClosed();
      return r;
    }
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k > 0) {
      r.n = static_cast<size_t>(k);
      return r;
    }
    if (k == 0) {
      // recv also returns 0 after our own shutdown; the flag tells that apart from a peer that
      // finished sending.
      r.err = closed_.load() ? ErrClosed() : core::Error("EOF");
      return r;
    }
    if (errno == EINTR) continue;
    r.err = closed_.load() ? ErrClosed() : core::Error("read: " + os::ErrnoText(errno));
    return r;
  }
}

IoResult Conn::Write(const void* data, size_t n, core::Duration stall) {
  IoResult r;
  int64_t want = stall.count() > 0 ? stall.count() : 0;
  // The timeout lives on the socket, so setsockopt is called only when the limit differs from the
  // last one used.
  if (sendTimeout_.exchange(want) != want) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(stall).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    // A zero timeval means no timeout. A limit of 500 ns comes to 0 us, so it is rounded up to 1
    // us to remain a limit; 1.5 s becomes 1 s and 500000 us.
    if (want > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  const char* p = static_cast<const char*>(data);
  while (r.n < n) {
    if (closed_.load()) {
      r.err = ErrClosed();
      return r;
    }
    // A stream send may take only part of the data, so the loop goes on from r.n. On an error r.n
    // still tells how many bytes were sent.
    ssize_t k = ::send(fd_, p + r.n, n - r.n, MSG_NOSIGNAL);
    if (k > 0) {
      r.n += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      r.err = core::Error("write: i/o timeout");
      return r;
    }
    // A send that returned 0 set no errno, so EPIPE stands in for it.
    r.err = closed_.load() ? ErrClosed() : core::Error("write: " + os::ErrnoText(k < 0 ? errno : EPIPE));
    return r;
  }
  return r;
}

core::Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, core::Duration timeout) {
  auto fail = [&](const std::string& why) { return core::Error("dial unix " + path + ": " + why); };
  auto sa = UnixAddr(path);
  if (!sa.ok()) return fail(sa.error().Text());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + os::ErrnoText(errno));
  // Conn owns the descriptor from here on, so each failure return below closes it without an
  // explicit close.
  auto conn = std::make_shared<Conn>(fd);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(sockaddr_un)) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    // EAGAIN (a full backlog) fails at once, like every other error.
    if (e != EINPROGRESS) return fail("connect: " + os::ErrnoText(e));
    auto left = deadline - std::chrono::steady_clock::now();
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, PollMs(left)) <= 0) return fail("connect: i/o timeout");
    // A finished poll only says that the connect attempt is over; SO_ERROR holds its outcome.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return fail("connect: " + os::ErrnoText(soerr));
    break;
  }
  auto ok = CheckPeer(fd);
  if (!ok.ok()) return fail(ok.error().Text());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return conn;
}

core::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  auto fail = [&](const std::string& why) { return core::Error("listen unix " + path + ": " + why); };
  auto sa = UnixAddr(path);
  if (!sa.ok()) return fail(sa.error().Text());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + os::ErrnoText(errno));
  // The result and errno are kept outside the block, because restoring the umask and releasing the
  // lock come before they are checked.
  int rc;
  int e;
  {
    std::lock_guard<std::mutex> g(g_umaskMu);
    // With this mask the socket file gets at most mode 0700 from the moment it appears, leaving no
    // interval in which others could connect.
    mode_t old = ::umask(077);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(sockaddr_un));
    e = errno;
    ::umask(old);
  }
  if (rc != 0) {
    ::close(fd);
    return fail("bind: " + os::ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close and unlink can change it. Unlike after a failed bind, the socket
    // file now exists and is ours to remove.
    e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail("listen: " + os::ErrnoText(e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail("eventfd: " + os::ErrnoText(e));
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, path));
}

Listener::~Listener() {
  // Close comes first because it still writes to the wake descriptor. No Accept may be running by
  // now, since both descriptors are about to go away.
  Close();
  ::close(fd_);
  ::close(wake_);
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Accept never reads this counter back, so the descriptor stays readable and wakes any number of
  // waiting or later polls.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  ::unlink(path_.c_str());
}

core::Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return ErrClosed();
    // The listening socket does not block, so an empty queue falls through to the poll below. On
    // Linux the accepted socket does not inherit that mode and blocks, as Conn's reads and writes
    // expect.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      auto conn = std::make_shared<Conn>(c);
      auto ok = CheckPeer(c);
      // Returning drops the only reference to conn, which closes the refused peer's descriptor.
      if (!ok.ok()) return core::Error("accept unix " + path_ + ": " + ok.error().Text());
      return conn;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Error("accept unix " + path_ + ": " + os::ErrnoText(errno));
    // The poll has no timeout, so the wake descriptor is what lets Close end an idle wait. The
    // loop then finds closed_ set.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return core::Error("poll: " + os::ErrnoText(errno));
  }
}

// Examples: "/run/a/x.sock" gives "/run/a", "/run//x" gives "/run", "/x" gives "/" and "x" gives
// ".".
std::string DirOf(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  std::string dir = path.substr(0, pos);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return "/";
  return dir;
}

// ---------------------------------------------------------------- the link

namespace {

// A signal that many may fire and that closes once.
struct MultiClose {
  explicit MultiClose(std::string n) : name(std::move(n)) {}
  std::shared_ptr<SignalChan> ch = std::make_shared<SignalChan>(0);
  std::atomic<uint32_t> exiting{0};
  const std::string name;
  void Close() {
    // fetch_add returns the earlier count, so just the caller that saw 0 closes the channel,
    // however many tasks fire at once.
    if (exiting.fetch_add(1) == 0) ch->Close();
  }
  bool Fired() const { return exiting.load() != 0; }
};

// What outlives one run of the body.
struct LinkShared {
  std::string path;
  std::string name;
  bool active = false;
  // Kept unchanged as the full list. Each run works on its own copy, so a run started after a
  // fault has the routines again that an earlier run had dropped.
  std::vector<CommFunc> funcs;
  StatusSink sink;
  LinkEnv env;
  std::shared_ptr<SignalChan> exitRequest;
  std::shared_ptr<SignalChan> exitCompleted;
  // One run's watcher may consume the stop message, so the request is remembered here for a later
  // run.
  std::atomic<bool> stopRequested{false};
  // Every task the link started (watchers and routines of every run).
  core::WaitGroup allTasks;

  void Status(const char* status) {
    if (!name.empty() && sink) sink(name, status, "");
  }
  void Sleep(core::Duration d, SignalChan& exit) {
    if (env.sleep) {
      env.sleep(d, exit);
    } else {
      (void)exit.RecvFor(d);
    }
  }
  const core::Clock& Clock() const { return env.clock ? *env.clock : core::ProcessClock(); }
};

// Emptying the cell makes a second call harmless. Routines hold their own references, so the
// descriptor stays valid until they return.
void CloseConnOnce(std::shared_ptr<Conn>& cell) {
  if (cell) {
    cell->Close();
    cell.reset();
  }
}

// One run of the body.
struct LinkRun {
  explicit LinkRun(const std::shared_ptr<LinkShared>& s)
      : shared(s), funcs(s->funcs), exit(std::make_shared<MultiClose>(s->active ? "intActive" : "intPassive")) {}

  std::shared_ptr<LinkShared> shared;
  std::mutex mu;  // guards funcs, restart, cur, prev, listener
  std::vector<CommFunc> funcs;
  std::shared_ptr<MultiClose> exit;
  std::shared_ptr<MultiClose> restart;
  std::shared_ptr<Conn> cur;
  std::shared_ptr<Conn> prev;
  std::shared_ptr<Listener> listener;
  core::WaitGroup perRun;  // routines of the current connection (passive: plus one accept)
  uint32_t failures = 0;

  void StartWatcher(const std::shared_ptr<LinkRun>& self) {
    // The count is raised before the task starts; otherwise the final wait could see zero while
    // the watcher was still on its way.
    shared->allTasks.Add();
    core::Go("link-watch", [self] {
      self->Watch();
      self->shared->allTasks.Done();
    });
  }

  void Watch() {
    bool requested = false;
    {
      core::Select sel;
      sel.Recv(*shared->exitRequest, [&](std::optional<std::monostate>) { requested = true; });
      sel.Recv(*exit->ch, [](std::optional<std::monostate>) {});
      sel.Wait();
    }
    if (requested) {
      // Set before exit closes, so that a body starting again after this point finds the request.
      shared->stopRequested = true;
      exit->Close();
    }
    {
      // Each thing a task may be blocked on is released here: the listener for Accept, the
      // connections for reads and writes, restart for routines waiting on their quit signal.
      std::lock_guard<std::mutex> g(mu);
      if (listener) listener->Close();
      CloseConnOnce(cur);
      CloseConnOnce(prev);
      if (restart) restart->Close();
    }
    perRun.Wait();
  }

  // Removes dropped routines; with none left the link ends. Only called while no routine runs.
  void Compact() {
    std::lock_guard<std::mutex> g(mu);
    // Dropping a routine only empties its slot; the list shrinks here. With A, B, C and B done,
    // the slots are A, null, C and the next connection starts A and C.
    std::vector<CommFunc> kept;
    for (auto& f : funcs) {
      if (f) kept.push_back(std::move(f));
    }
    funcs = std::move(kept);
    if (funcs.empty()) exit->Close();
  }

  // Starts every routine on the connection (under mu).
  void StartRoutinesLocked(const std::shared_ptr<LinkRun>& self, const std::shared_ptr<Conn>& conn, const char* label) {
    // A closed signal cannot be reopened, so every connection gets a new one. Routines of the old
    // connection keep the one they were given.
    restart = std::make_shared<MultiClose>(label);
    for (size_t i = 0; i < funcs.size(); ++i) {
      perRun.Add();
      shared->allTasks.Add();
      // The task captures copies of the function, connection and signal, because the members may
      // be replaced or emptied while it runs.
      core::Go("link-routine", [self, conn, i, fn = funcs[i], rs = restart] {
        // The routine runs without mu, so it can block for as long as it likes without holding up
        // a stop.
        auto code = fn(conn, rs->ch);
        {
          std::lock_guard<std::mutex> g(self->mu);
          if (code == CommFuncRestart) {
            // Closing both wakes the sibling routines, whether they are blocked on the socket or
            // waiting for the signal.
            conn->Close();
            rs->Close();
          } else if (code == CommFuncDone) {
            // The slot is cleared and not erased, since the other running routines still use their
            // index i.
            self->funcs[i] = nullptr;
            // The passive loop sits in Accept, not in perRun.Wait, so the last routine to finish
            // has to fire exit itself. The active loop finds the empty list in Compact.
            if (!self->shared->active) {
              bool any = false;
              for (auto& f : self->funcs) any = any || static_cast<bool>(f);
              if (!any) self->exit->Close();
            }
          } else {
            conn->Close();
            rs->Close();
            self->exit->Close();
          }
        }
        // Comes after the result is recorded, so that Compact, which runs once this count reaches
        // zero, sees the emptied slot.
        self->perRun.Done();
        self->shared->allTasks.Done();
      });
    }
  }

  void Active(const std::shared_ptr<LinkRun>& self) {
    {
      std::lock_guard<std::mutex> g(mu);
      restart = std::make_shared<MultiClose>("restartActive");
    }
    StartWatcher(self);
    const core::Clock& clock = shared->Clock();
    std::optional<core::MonoTime> dialedAt;
    for (;;) {
      // Returns at once on the first pass. Later it holds the loop until the last connection's
      // routines have returned, so two sets never overlap.
      perRun.Wait();
      Compact();
      // A connection that ended right after its dial gets the pause too, so a peer that
      // accepts and closes cannot make us spin.
      if (dialedAt && !exit->Fired() && clock.Mono() - *dialedAt < std::chrono::seconds(1)) {
        shared->Sleep(std::chrono::milliseconds(250), *exit->ch);
      }
      dialedAt.reset();
      std::optional<core::Result<std::shared_ptr<Conn>>> dialed;
      {
        std::lock_guard<std::mutex> g(mu);
        CloseConnOnce(cur);
        if (restart) restart->Close();
        // Exit is checked under the lock that Watch needs for its cleanup. Either the stop is seen
        // here and no dial is made, or Watch runs after the dial and finds the new connection in
        // cur.
        if (!exit->Fired()) {
          dialed.emplace(DialUnix(shared->path, shared->env.dialTimeout));
          if (dialed->ok()) cur = dialed->value();
        }
      }
      if (exit->Fired()) return;
      if (!dialed->ok()) {
        shared->Status("Error");
        // With a 250 ms pause per failure, 240 failures take at least a minute, which bounds how
        // often this is logged. The count is not reset by a success.
        if (++failures % 240 == 0) log::Warnln("error dialing connection:", dialed->error());
        shared->Sleep(std::chrono::milliseconds(250), *exit->ch);
        continue;
      }
      shared->Status("OK");
      dialedAt = clock.Mono();
      std::lock_guard<std::mutex> g(mu);
      // The lock was released after the dial, so Watch may have closed and cleared cur meanwhile;
      // routines must not start on that connection.
      if (cur == dialed->value() && !exit->Fired()) StartRoutinesLocked(self, cur, "restartActive2");
    }
  }

  void Passive(const std::shared_ptr<LinkRun>& self) {
    const std::string& path = shared->path;
    std::string dir = DirOf(path);
    // Refuses a path with no directory part and one directly under the root, for which DirOf gives
    // "/".
    if (dir.empty() || dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", path);
    // bind fails if the name exists, so a leftover socket is removed first. A successful unlink
    // also proves that the directory is there.
    if (::unlink(path.c_str()) != 0) {
      // No stale socket: make sure the directory exists.
      std::string partial;
      size_t pos = 0;
      while (pos != std::string::npos) {
        // For "/run/a" the search from index 1 yields "/run", then finds no further slash, so the
        // last pass makes "/run/a" itself.
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
          log::Fatalln("error creating run dir:", os::PathError("mkdir", partial, errno));
        }
      }
      // EEXIST is also what mkdir reports when a plain file has the name, so the type is checked
      // separately.
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log::Fatalln("error creating run dir:", os::PathError("mkdir", dir, ENOTDIR));
      }
    }
    auto l = Listener::Listen(path);
    if (!l.ok()) log::Fatalln(l.error());
    std::shared_ptr<Listener> lis = std::move(l.value());
    (void)::chmod(path.c_str(), 0700);
    struct CloseListener {
      std::shared_ptr<Listener> l;
      // Runs on every way out of the scope, exceptions included, so the socket file does not
      // outlive the run.
      ~CloseListener() { l->Close(); }
    } closeAtEnd{lis};
    {
      std::lock_guard<std::mutex> g(mu);
      // Stored before the watcher starts, so that a stop arriving right away can close it and wake
      // Accept.
      listener = lis;
      restart = std::make_shared<MultiClose>("restartPassive");
    }
    StartWatcher(self);
    while (!exit->Fired()) {
      std::shared_ptr<MultiClose> oldRestart;
      {
        std::lock_guard<std::mutex> g(mu);
        // The present connection is only set aside here. Its routines keep working while the loop
        // waits for the next peer.
        prev = std::move(cur);
        cur.reset();
        perRun.Add();
      }
      // Called without mu, which Watch and finishing routines need while this waits.
      auto accepted = lis->Accept();
      {
        std::lock_guard<std::mutex> g(mu);
        perRun.Done();
        if (accepted.ok()) {
          // Watch may already have done its cleanup, and then nobody else would close a connection
          // stored now.
          if (exit->Fired()) {
            accepted.value()->Close();
          } else {
            cur = accepted.value();
          }
        }
        // A new peer replaces the old one, whose routines are told to stop.
        CloseConnOnce(prev);
        if (restart) restart->Close();
      }
      // The replaced connection's routines must be gone before Compact moves the slots they index
      // and before new ones start.
      perRun.Wait();
      Compact();
      if (exit->Fired()) break;
      if (!accepted.ok()) {
        shared->Status("Error");
        if (++failures % 240 == 0) log::Warnln("error accepting connection:", accepted.error());
        shared->Sleep(std::chrono::milliseconds(250), *exit->ch);
        continue;
      }
      shared->Status("OK");
      std::lock_guard<std::mutex> g(mu);
      if (cur && !exit->Fired()) StartRoutinesLocked(self, cur, "restartPassive2");
    }
  }
};

void Body(const std::shared_ptr<LinkShared>& shared) {
  shared->Status("Started");
  auto run = std::make_shared<LinkRun>(shared);
  struct AtEnd {
    std::shared_ptr<LinkShared> s;
    std::shared_ptr<LinkRun> r;
    ~AtEnd() {
      // Without this, a body left by an exception would leave its watcher waiting, and the final
      // wait on all tasks would not end.
      r->exit->Close();
      // The sink is caller code and may throw; an exception leaving a destructor would end the
      // process.
      try {
        s->Status("Exited");
      } catch (...) {
      }
    }
  } atEnd{shared, run};
  // A restarted body sees a stop that was asked for before.
  if (shared->stopRequested.load()) run->exit->Close();
  if (shared->active) {
    run->Active(run);
  } else {
    run->Passive(run);
  }
}

}  // namespace

LinkHandles ConnectAgents(const std::string& path, const std::string& checkinName, bool active, Starter starter,
                          std::vector<CommFunc> funcs, StatusSink sink, LinkEnv env) {
  LinkHandles h{std::make_shared<SignalChan>(0), std::make_shared<SignalChan>(0)};
  // With nothing to run, the link counts as completed at once: the starter is not called and no
  // status is recorded.
  if (funcs.empty()) {
    h.exitCompleted->Close();
    return h;
  }
  auto shared = std::make_shared<LinkShared>();
  shared->path = path;
  shared->name = checkinName;
  shared->active = active;
  shared->funcs = std::move(funcs);
  shared->sink = std::move(sink);
  shared->env = std::move(env);
  shared->exitRequest = h.exitRequest;
  shared->exitCompleted = h.exitCompleted;
  // The completion closes once: after the body (and any runs after faults) returned and every
  // task of every run is done.
  auto finish = [shared] {
    shared->allTasks.Wait();
    shared->exitCompleted->Close();
  };
  if (starter) {
    starter([shared, finish] {
      Body(shared);
      finish();
    });
  } else {
    core::Go("link", [shared, finish] {
      // The runner wraps only the body. The completion step stays outside, so a restart after a
      // fault does not close the completion signal early.
      robustly::Run([shared] { Body(shared); }, nullptr);
      finish();
    });
  }
  return h;
}

}  // namespace qz::common
