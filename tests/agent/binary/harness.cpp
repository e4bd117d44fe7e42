/*
 * Starts the agent and its helper peers as child processes and gathers what they write, so that
 * tests can assert on it. Child spawns a process, sends its output to files and reaps it. FakeApi,
 * Aggregator and MetricsAgent wrap a Child, learn from its first output line that it is ready, and
 * later answer queries by reading its output file or asking its control port afresh. Rig owns the
 * directory and the peers and builds the agent's arguments from their ports, so the peers have to
 * be up first.
 */
#include "agent/binary/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/ident.h"

extern char** environ;

namespace qz::agenttest {

// The environment variable wins over the compile-time path; set but empty counts as unset.
std::string SourceDir() {
  const char* s = std::getenv("QZ_SOURCE_DIR");
  return s && *s ? s : QZ_SOURCE_DIR;
}

// A file that cannot be opened reads as empty, so pollers can call this before a child has created
// its file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Counts without overlap, since the search resumes after the match: "aa" in "aaaa" is found at 0
// and 2, giving 2. The part must not be empty, or the search would not advance.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& cond, Seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so even a zero timeout looks once, and there is a
    // last look after the final sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the kernel pick a free one; getsockname then reads it
  // back. Closing the socket releases it, so nothing reserves the port for the caller.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char t[] = "/tmp/qz_agent_bin_XXXXXX";
  path_ = mkdtemp(t);
  // mkdtemp creates the directory with mode 0700; this lets processes of other users enter and
  // read it too.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---------------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
             const std::string& errPath)
    : out_(outPath), err_(errPath) {
  // Close-on-exec keeps these descriptors out of other children; the copies that dup2 makes on 1
  // and 2 in this child do not carry the flag.
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Spawn(argv, env, outFd, errFd);
  // The child holds its own copies by now, so the parent's can go.
  close(outFd);
  close(errFd);
}

// The descriptors stay open in this process. With a pipe, the caller has to close its write end
// before a reader can see end of file.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  Spawn(argv, env, outFd, errFd);
}

// Leaves pid_ at -1 when the spawn fails; Wait then returns -1, Running is false and Kill does
// nothing.
void Child::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, nullFd, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals the test process ignores or blocks must not carry over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores both signal sets set above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn wants pointers to mutable char, hence the copies. The pointer arrays point into
  // these strings, so the copies must stay unchanged until the call returns.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = 0;
  // The path is used as given, with no search through PATH, so argv must start with a real path.
  // The child sees just the variables in env and inherits none from the test.
  if (posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(nullFd);
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    (void)Wait(Seconds(10));
  }
}

void Child::Kill(int sig) {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled any more.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Polls with WNOHANG, because waitpid has no timeout of its own. The kernel hands out an exit
// status once, so it is kept in status_ and later calls return that.
int Child::Wait(Seconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit code of 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // After the kill a blocking waitpid is enough to collect the child, so no zombie stays
      // behind. The result is -1 rather than 137, which tells a timeout from a SIGKILL sent by
      // someone else.
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// May itself reap the child. It then stores the status just as Wait does, so a later Wait still
// returns the real exit code.
bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return false;
  }
  return true;
}

// Has to be called while the child runs: after its exit the VmHWM line is gone and the result is
// 0. From "VmHWM:   51234 kB" the 6 skips the label, and strtol passes over the blanks and stops
// at the unit, giving 51234.
long Child::PeakRssKb() const {
  std::string s = Slurp("/proc/" + std::to_string(pid_) + "/status");
  size_t at = s.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtol(s.c_str() + at + 6, nullptr, 10);
}

// ---------------------------------------------------------------------------------------------

std::string HttpExchange(int port, const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds a single read to 10 seconds, not the exchange as a whole.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, and that
  // ends the read loop below. Otherwise the loop would sit until the receive timeout.
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // write may take part of the data, so the loop goes on from the offset reached.
    ssize_t n = write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // End of stream, an error and the timeout all end the loop; what arrived until then is still
    // used.
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The body starts after the first blank line. The status line is not looked at, so an error
  // answer yields its body as well, and an answer without complete headers yields an empty string.
  size_t at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

namespace {

// The first line of a child's output, once it is there.
std::string FirstLine(const std::string& path, Seconds timeout) {
  std::string line;
  WaitUntil(
      [&] {
        std::string s = Slurp(path);
        size_t nl = s.find('\n');
        // A line without its newline may be half written, so it does not count yet. At the timeout
        // the result stays empty.
        if (nl == std::string::npos) return false;
        line = s.substr(0, nl);
        return true;
      },
      timeout);
  return line;
}

// Children start from this fixed environment rather than the test's own, so the caller's locale
// and variables do not affect them.
std::vector<std::string> BaseEnv() { return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"}; }

}  // namespace

// Runs the tool twice: first to make the certificates, and once that has finished, as the server
// that is given them. The server prints its ports as one line of JSON.
FakeApi::FakeApi(const TempDir& dir) {
  const std::string tool = SourceDir() + "/tools/api/fake_api.py";
  std::filesystem::create_directories(dir / "certs");
  {
    Child make({kPython, tool, "--make-certs", dir / "certs"}, BaseEnv(), dir / "certs.out", dir / "certs.err");
    EXPECT_EQ(make.Wait(Seconds(30)), 0) << make.Err();
  }
  ca_ = dir / "certs/ca.pem";
  child_ = std::make_unique<Child>(std::vector<std::string>{kPython, tool, "--cert", dir / "certs/leaf.pem", "--key",
                                                            dir / "certs/leaf.key"},
                                   BaseEnv(), dir / "api.out", dir / "api.err");
  std::string line = FirstLine(dir / "api.out", Seconds(20));
  // With exceptions off, an empty or broken line gives a discarded value that is no object, so the
  // ports stay 0 and the check below reports it with the server's error output.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object()) {
    port_ = j.value("port", 0);
    // The agent talks to the TLS port; Script and Requests use this second one over plain HTTP.
    control_ = j.value("control", 0);
  }
  EXPECT_NE(port_, 0) << "fake API did not start: " << Slurp(dir / "api.err");
}

std::string FakeApi::Uri() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }

void FakeApi::Script(const nlohmann::json& rules) { (void)HttpExchange(control_, "POST", "/script", rules.dump()); }

nlohmann::json FakeApi::Requests() const {
  auto j = nlohmann::json::parse(HttpExchange(control_, "GET", "/requests"), nullptr, false);
  // A failed exchange or an unexpected answer becomes an empty array, so callers can iterate
  // without checking.
  return j.is_array() ? j : nlohmann::json::array();
}

Aggregator::Aggregator(const TempDir& dir) : out_(dir / "aggr.out") {
  child_ = std::make_unique<Child>(
      std::vector<std::string>{kPython, SourceDir() + "/tools/aggr_listen.py", "udp", "--binary"}, BaseEnv(), out_,
      dir / "aggr.err");
  std::string line = FirstLine(out_, Seconds(20));
  // rfind at position 0 is a starts-with test; "port 40123" skips 5 characters and gives 40123.
  if (line.rfind("port ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  EXPECT_NE(port_, 0) << "aggregator did not start";
}

// Reads the whole output again on each call, so the result grows while the listener runs. A line
// such as "obs a.b 2.5 g" gives name a.b, value 2.5 and type g; a line lacking one of the three
// fields is dropped.
std::vector<Aggregator::Obs> Aggregator::Observations() const {
  std::vector<Obs> out;
  std::istringstream in(Slurp(out_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("obs ", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    Obs o;
    std::string type;
    if (f >> o.name >> o.value >> type && !type.empty()) {
      o.type = type[0];
      out.push_back(o);
    }
  }
  return out;
}

// Suits values sent as increments; a name not seen yet sums to 0.
double Aggregator::Sum(const std::string& name) const {
  double s = 0;
  for (const auto& o : Observations())
    if (o.name == name) s += o.value;
  return s;
}

// Later lines overwrite earlier ones, so the newest value wins. A name not seen gives an empty
// optional, which compares less than any number, so a test like "> 1000" is simply false.
std::optional<double> Aggregator::Last(const std::string& name) const {
  std::optional<double> v;
  for (const auto& o : Observations())
    if (o.name == name) v = o.value;
  return v;
}

std::set<std::string> Aggregator::Names() const {
  std::set<std::string> s;
  for (const auto& o : Observations()) s.insert(o.name);
  return s;
}

bool MetricsAgent::Available() {
#ifdef QZ_GOBPEER
  // The peer has to be configured at build time and also be present and executable when the test
  // runs.
  return access(QZ_GOBPEER, X_OK) == 0;
#else
  return false;
#endif
}

MetricsAgent::MetricsAgent(const TempDir& dir, const std::string& runDir) : out_(dir / "metrics.out") {
#ifdef QZ_GOBPEER
  // Without the peer no child starts and the output file does not exist, so both counts below are
  // 0.
  if (!Available()) return;
  // The directory name carries the id that BaseArgs passes as --host-id and lies under the
  // directory passed as --run-dir, so these have to change together.
  const std::string sockDir = runDir + "/qz-cstar-metrics_" + std::to_string(kHostId);
  std::filesystem::create_directories(sockDir);
  child_ = std::make_unique<Child>(std::vector<std::string>{QZ_GOBPEER, "listen", "-path", sockDir + "/ipc"},
                                   BaseEnv(), out_, dir / "metrics.err");
  // Waiting here means the socket is being listened on before a Rig can start an agent.
  EXPECT_EQ(FirstLine(out_, Seconds(20)), "listening");
#else
  (void)dir;
  (void)runDir;
#endif
}

// Adds 1 for each line that starts with the prefix, since a true comparison counts as 1.
size_t MetricsAgent::Connections() const {
  size_t n = 0;
  std::istringstream in(Slurp(out_));
  std::string line;
  while (std::getline(in, line)) n += line.rfind("conn ", 0) == 0;
  return n;
}

size_t MetricsAgent::Samples() const {
  size_t n = 0;
  std::istringstream in(Slurp(out_));
  std::string line;
  while (std::getline(in, line)) n += line.rfind("sample ", 0) == 0;
  return n;
}

std::string MetricsAgent::Output() const { return Slurp(out_); }

// ---------------------------------------------------------------------------------------------

Golden::Golden(const std::string& path) {
  static const std::map<std::string, char> kLetters = {
      {"query", 'q'}, {"fetch", 'f'}, {"execute", 'e'}, {"prepare", 'p'}, {"close", 'c'}};
  std::istringstream in(Slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // Empty fields are kept: "a", two tabs and "b" give three fields, and a trailing tab gives a
      // last empty one. The test for an empty digest below relies on that.
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f.size() < 10) continue;
    // Counted before the digest check, so rows covers executions without a digest, while ids and
    // families do not.
    ++rows;
    // An execution of a statement prepared before the capture has no digest.
    if (f[9].empty()) continue;
    uint64_t id = ident::IDFromString(f[9]);
    // Repeated digests collapse in the set, so ids can be much smaller than rows.
    ids.insert(id);
    auto it = kLetters.find(f[3]);
    if (it != kLetters.end()) families.insert({it->second, id});
  }
}

// Without peers the pointers stay null, and BaseArgs falls back to fixed loopback addresses. In
// the class dir is declared before the peers and so destroyed after them: their children are gone
// before their files are removed.
Rig::Rig(bool peers) : program(QZ_AGENT_BINARY) {
  runDir = dir / "run";
  // The lock directory is named here but not created.
  lockDir = dir / "lock";
  std::filesystem::create_directories(runDir);
  if (!peers) return;
  api = std::make_unique<FakeApi>(dir);
  aggr = std::make_unique<Aggregator>(dir);
  metrics = std::make_unique<MetricsAgent>(dir, runDir);
}

std::vector<std::string> Rig::BaseArgs() const {
  return {"--host-id=" + std::to_string(kHostId),
          std::string("--api-token=") + kToken,
          "--api-uri=" + (api ? api->Uri() : std::string("https://127.0.0.1:9/api")),
          "--aggr-uri=127.0.0.1:" + std::to_string(aggr ? aggr->Port() : 9),
          "--run-dir=" + runDir,
          "--lock-dir=" + lockDir,
          "--log-type=stderr"};
}

std::vector<std::string> Rig::Env() const {
  auto e = BaseEnv();
  if (api) e.push_back("SSL_CERT_FILE=" + api->CaFile());
  return e;
}

// The caller owns the child and should let go of it before the Rig, whose directory holds its
// output files.
std::unique_ptr<Child> Rig::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  const std::string& name) {
  std::vector<std::string> argv = {program};
  for (const auto& a : BaseArgs()) argv.push_back(a);
  for (const auto& a : args) argv.push_back(a);
  auto e = Env();
  for (const auto& x : env) e.push_back(x);
  // The counter is shared with RunRaw and gives each run its own files, for example agent1.out and
  // then raw2.out.
  const std::string tag = name + std::to_string(++runs_);
  return std::make_unique<Child>(argv, e, dir / (tag + ".out"), dir / (tag + ".err"));
}

Outcome Rig::RunAgent(const std::vector<std::string>& args, Seconds timeout, const std::vector<std::string>& env) {
  auto start = std::chrono::steady_clock::now();
  auto c = Start(args, env);
  Outcome r;
  r.status = c->Wait(timeout);
  r.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  // Read after Wait, when the agent has ended and its output is complete.
  r.out = c->Out();
  r.err = c->Err();
  return r;
}

// Uses the bare environment, so SSL_CERT_FILE is not set even when the fake API runs.
std::unique_ptr<Child> Rig::StartRaw(const std::vector<std::string>& args, int outFd, int errFd) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, BaseEnv(), outFd, errFd);
}

Outcome Rig::RunRaw(const std::vector<std::string>& args, const std::vector<std::string>& env, Seconds timeout,
                const std::vector<std::string>& prefix) {
  // A prefix wraps the agent in another command: its first element becomes the program spawned, so
  // it must be a full path, and the agent becomes one of its arguments.
  std::vector<std::string> argv = prefix;
  argv.push_back(program);
  for (const auto& a : args) argv.push_back(a);
  auto e = BaseEnv();
  for (const auto& x : env) e.push_back(x);
  const std::string tag = "raw" + std::to_string(++runs_);
  auto start = std::chrono::steady_clock::now();
  Child c(argv, e, dir / (tag + ".out"), dir / (tag + ".err"));
  Outcome r;
  r.status = c.Wait(timeout);
  r.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

// Looks through both outputs and, with the fake API present, through the body, target and headers
// of its recorded requests. An Authorization header must equal the bearer form exactly; a request
// without one passes.
void Rig::ExpectNoTokenShown(const Outcome& r) const {
  EXPECT_EQ(Count(r.out, kToken), 0u) << r.out;
  EXPECT_EQ(Count(r.err, kToken), 0u) << r.err;
  if (!api) return;
  for (const auto& req : api->Requests()) {
    std::string body = req.value("body", "");
    EXPECT_EQ(Count(body, kToken), 0u) << req.value("path", "") << ": " << body;
    EXPECT_EQ(Count(req.value("target", ""), kToken), 0u);
    // Held in a named variable because items() refers to the object it was called on, which has to
    // outlive the loop.
    const nlohmann::json headers = req.value("headers", nlohmann::json::object());
    for (const auto& [name, value] : headers.items()) {
      // A value that is not a string is searched in its JSON text, so a token nested inside it is
      // found too.
      std::string v = value.is_string() ? value.get<std::string>() : value.dump();
      if (name == "Authorization") {
        EXPECT_EQ(v, "Bearer " + std::string(kToken));
      } else {
        EXPECT_EQ(Count(v, kToken), 0u) << name;
      }
    }
  }
}

std::string Fixture(const std::string& name) { return std::string(QZ_CQL_DATA_DIR) + "/" + name; }
// Uses the compile-time path directly, so the environment override in SourceDir does not move it.
std::string RealCapture() { return QZ_SOURCE_DIR "/tests/cql/data/cassandra-v4-real-server.pcap"; }

std::vector<nlohmann::json> Matching(const nlohmann::json& requests, const std::string& method,
                                     const std::string& path) {
  std::vector<nlohmann::json> out;
  bool prefix = !path.empty() && path.back() == '*';
  std::string p = prefix ? path.substr(0, path.size() - 1) : path;
  for (const auto& r : requests) {
    if (!method.empty() && r.value("method", "") != method) continue;
    std::string rp = r.value("path", "");
    if (prefix ? rp.rfind(p, 0) == 0 : rp == p) out.push_back(r);
  }
  return out;
}

}  // namespace qz::agenttest
