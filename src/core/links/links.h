// Links to peer agents over Unix stream sockets: the connection and listener types, the check-in
// status sink, and ConnectAgents, which keeps a link up and runs per-connection routines on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/polytick/polytick.h"

namespace qz::common {

// Where a task records its check-in status: (task name, status, event text). The check-in
// table's Update is the real one; empty means nothing is recorded.
using StatusSink = std::function<void(const std::string& name, const std::string& status, const std::string& text)>;

// A task's check-in handle over a sink: "Started" on creation, then "OK", "Warn", "Error" and
// finally "Exited".
class CheckinState {
 public:
  CheckinState(StatusSink sink, std::string name);
  void Ok();
  void Warn(const std::string& text);
  void Error(const std::string& text);
  void Exit();
  const std::string& Name() const { return name_; }

 private:
  void Put(const char* status, const std::string& text);
  StatusSink sink_;
  std::string name_;
};

// Count and error of one read or write.
struct IoResult {
  size_t n = 0;
  core::Status err;
};

// One Unix stream connection. Close shuts the socket down, which wakes any read or write blocked
// on it in another task; the descriptor itself is closed only when the last holder lets go, so
// its number is never reused while a task might still write to it.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what is there, waiting for at least one byte. 0 bytes with an "EOF" error at the end
  // of the stream.
  IoResult Read(void* buf, size_t n);
  // Writes all bytes (never raising SIGPIPE). With a stall limit above zero, a write that makes
  // no progress for that long fails with "i/o timeout".
  IoResult Write(const void* data, size_t n, core::Duration stall = core::Duration(0));
  // Shuts the connection down; later reads and writes fail. Idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }
  int Fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> sendTimeout_{0};  // nanoseconds, 0: none
};

// Dials a Unix stream socket without blocking for longer than the timeout and checks the peer's
// credentials (root or our own effective user). A path too long for a socket address is an
// error, never truncated.
core::Result<std::shared_ptr<Conn>> DialUnix(const std::string& path,
                                             core::Duration timeout = std::chrono::seconds(1));

// A listening Unix stream socket. The socket file is made under umask 077 and removed by Close.
class Listener {
 public:
  static core::Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Waits for a peer; peers that fail the credential check are refused (an error). After Close:
  // "use of closed network connection".
  core::Result<std::shared_ptr<Conn>> Accept();
  // Wakes a waiting Accept and removes the socket file. Idempotent.
  void Close();

 private:
  Listener(int fd, int wake, std::string path) : fd_(fd), wake_(wake), path_(std::move(path)) {}
  const int fd_;
  const int wake_;
  const std::string path_;
  std::atomic<bool> closed_{false};
};

// The answer of a per-connection routine.
enum CommFuncExitcode : uint8_t {
  CommFuncRestart = 0,  // close this connection, stop the others, connect again
  CommFuncDone = 1,     // drop this routine for good; the others go on
  CommFuncExit = 2,     // (and any other value) close the connection and end the link
};

using SignalChan = polytick::SignalChan;

// A per-connection routine: the connection and its quit signal, closed when the routine must
// stop using the connection and return.
using CommFunc = std::function<CommFuncExitcode(std::shared_ptr<Conn> conn, std::shared_ptr<SignalChan> quit)>;

// Runs the link's body in a new task.
using Starter = std::function<void(std::function<void()> body)>;

// What the link runs on; empty members take the real ones.
struct LinkEnv {
  // The pauses between connection attempts; returns early when `exit` closes.
  std::function<void(core::Duration, SignalChan& exit)> sleep;
  const core::Clock* clock = nullptr;
  core::Duration dialTimeout = std::chrono::seconds(1);
};

struct LinkHandles {
  // Send on it or close it to stop the link.
  std::shared_ptr<SignalChan> exitRequest;
  // Closed once the link has ended and every routine has returned.
  std::shared_ptr<SignalChan> exitCompleted;
};

// Links this agent to a peer over the Unix socket at `path`: the active side dials it, the
// passive side owns the socket file and accepts. On every connection each routine runs in a task
// of its own. Check-in statuses go to `sink` under `checkinName` (nothing when it is empty).
// Without a starter the body runs in a new task under the fault-tolerant runner.
LinkHandles ConnectAgents(const std::string& path, const std::string& checkinName, bool active, Starter starter,
                          std::vector<CommFunc> funcs, StatusSink sink = {}, LinkEnv env = {});

// The directory part of a path as the passive side checks it ("." when there is none).
std::string DirOf(const std::string& path);

}  // namespace qz::common
