// Test peers run on loopback by the tests themselves: a process helper (started with argv,
// stopped by its pid), free ports, and the fake API server of tools/api/fake_api.py with its
// control interface.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qz::testpeers {

// A non-empty QZ_SOURCE_DIR in the environment wins over the compile-time macro; with neither,
// paths are relative to the working directory.
inline std::string SourceDir() {
  const char* e = std::getenv("QZ_SOURCE_DIR");
  if (e && *e) return e;
#ifdef QZ_SOURCE_DIR
  return QZ_SOURCE_DIR;
#else
  return ".";
#endif
}

// Is the program on PATH (or at an absolute path)?
inline bool HaveProgram(const std::string& name) {
  if (!name.empty() && name[0] == '/') return access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  // The sbin folders are searched too, as an ordinary user's PATH often leaves them out.
  p += ":/usr/sbin:/sbin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Looks through a fixed list of folders and ignores PATH, so it can miss a program that
// HaveProgram finds; the name then comes back unchanged, not empty.
inline std::string WhichProgram(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"}) {
    std::string p = std::string(d) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qz_net_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp makes the directory with mode 0700; 0755 lets a peer running as another user enter
    // it.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the caller gets the path.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// A port free on loopback right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks the port and getsockname reads it back. Closing
  // the socket releases it: the port is only a hint until the caller's peer binds it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Tries about every 20 ms. The limit is checked before each try, so a limit of zero returns false
// without trying.
inline bool WaitPort(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A child process, stopped (SIGTERM, then SIGKILL) by its pid when destroyed.
class Process {
 public:
  // With captureStdout the child's standard output is readable through ReadLine.
  Process(const std::vector<std::string>& argv, bool captureStdout = false,
          const std::map<std::string, std::string>& env = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    // An inherited variable that env also names is dropped, so the child gets one value: with A
    // set to 2 in env, the inherited A=1 is skipped and A=2 is appended.
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      if (eq != std::string::npos && env.count(s.substr(0, eq))) continue;
      envs.push_back(s);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // Pointers are taken only once envs is complete, since a push_back that reallocates would move
    // the strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (captureStdout) {
      // O_CLOEXEC keeps both original pipe ends out of the child; the copy that dup2 makes as
      // descriptor 1 has the flag cleared and survives the exec.
      if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!std::getenv("QZ_TEST_PEER_STDERR")) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (captureStdout) {
      // The parent's copy of the write end must go, or ReadLine would never see the end of the
      // output after the child exits.
      close(pipefd[1]);
      out_ = pipefd[0];
    }
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Allows about a second (100 polls of 10 ms) after SIGTERM before SIGKILL, and reaps the child
  // either way. Resetting pid_ and out_ makes a second call, such as the destructor's, do nothing
  // and keeps a recycled pid from being signalled.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

  // One line of the child's standard output ("" at the time limit or its end).
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      // One byte per read takes nothing beyond the newline, so no buffer has to be kept for the
      // next call.
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// One plain HTTP/1.0 exchange with a loopback port; returns the body.
inline std::string HttpControl(int port, const std::string& method, const std::string& path,
                               const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{10, 0};  // a peer that stops answering ends the exchange
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    throw std::runtime_error("control port unreachable");
  }
  // HTTP/1.0 without keep-alive: the peer closes the connection after its reply, and that end of
  // stream stops the read loop below.
  std::string req = method + " " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

// Test CA and server certificate, made once per test program.
inline const std::string& TestCerts() {
  // The inner static keeps the directory until the program exits. A failed command throws out of
  // the initializer, so the next call runs it again, in the same directory.
  static std::string dir = [] {
    static TempDir d;
    std::string cmd = "python3 " + SourceDir() + "/tools/api/fake_api.py --make-certs " + d.path();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    return d.path();
  }();
  return dir;
}

// The fake API server (tools/api/fake_api.py) on loopback.
class FakeApi {
 public:
  explicit FakeApi(bool tls = true) {
    std::vector<std::string> argv = {"python3", SourceDir() + "/tools/api/fake_api.py"};
    if (tls) {
      const auto& d = TestCerts();
      argv.insert(argv.end(), {"--cert", d + "/leaf.pem", "--key", d + "/leaf.key"});
    }
    proc_ = std::make_unique<Process>(argv, true);
    // The script's first output line is a JSON object such as {"port": 40001, "control": 40002},
    // so reading it also waits until the script has its ports. An empty line makes parse throw,
    // and proc_ then stops the child.
    auto line = proc_->ReadLine();
    auto j = nlohmann::json::parse(line);
    port_ = j["port"].get<int>();
    control_ = j["control"].get<int>();
    tls_ = tls;
  }
  int port() const { return port_; }
  std::string Origin(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }
  // Control requests go in plain HTTP to their own port, even when the API port speaks TLS.
  void Script(const nlohmann::json& rules) { HttpControl(control_, "POST", "/script", rules.dump()); }
  void Reset() { HttpControl(control_, "POST", "/reset"); }
  int CloseIdle() { return nlohmann::json::parse(HttpControl(control_, "POST", "/close-idle"))["closed"].get<int>(); }
  int Connections() { return nlohmann::json::parse(HttpControl(control_, "GET", "/connections")).get<int>(); }
  nlohmann::json Requests() { return nlohmann::json::parse(HttpControl(control_, "GET", "/requests")); }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  int control_ = 0;
  bool tls_ = true;
};

}  // namespace qz::testpeers
