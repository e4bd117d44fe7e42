// Runs the built agent as a child process with its own temporary directories and real peers on
// loopback: the fake vendor API over TLS (its CA trusted through SSL_CERT_FILE), the stand-in
// aggregator on UDP and the metrics agent's record-stream peer. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::agenttest {

using Seconds = std::chrono::duration<double>;

// The API token of every run; it must never show outside the Authorization header.
inline constexpr const char* kToken = "tok-3f9a1c77e2b4d5c6e8";
inline constexpr uint64_t kHostId = 42;
inline constexpr const char* kPython = "/usr/bin/python3";

std::string SourceDir();
std::string Slurp(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
size_t Count(const std::string& text, const std::string& part);
// Waits until cond() holds, looking every 20 ms; false at the deadline.
bool WaitUntil(const std::function<bool()>& cond, Seconds timeout);
// A TCP port nobody listens on right now.
int FreePort();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process; standard output and error go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath,
        const std::string& errPath);
  // Standard output and error on descriptors the caller owns (a pipe, say); Out and Err are empty.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd);
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Kill(int sig);
  // The exit status, 128 + the signal when one ended it; -1 when it still ran at the deadline
  // (it is killed then).
  int Wait(Seconds timeout);
  bool Running();
  std::string Out() const { return Slurp(out_); }
  std::string Err() const { return Slurp(err_); }
  // Peak resident set size in kB (VmHWM), 0 when unknown.
  long PeakRssKb() const;

 private:
  void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_, err_;
};

// One HTTP/1.0 exchange with a plain server on loopback; the body of the answer.
std::string HttpExchange(int port, const std::string& method, const std::string& path, const std::string& body = "");

class FakeApi {
 public:
  explicit FakeApi(const TempDir& dir);
  std::string Uri() const;
  std::string CaFile() const { return ca_; }
  int Port() const { return port_; }
  void Script(const nlohmann::json& rules);
  nlohmann::json Requests() const;

 private:
  std::unique_ptr<Child> child_;
  std::string ca_;
  int port_ = 0, control_ = 0;
};

class Aggregator {
 public:
  explicit Aggregator(const TempDir& dir);
  int Port() const { return port_; }
  struct Obs {
    std::string name;
    double value = 0;
    char type = 0;
  };
  std::vector<Obs> Observations() const;
  double Sum(const std::string& name) const;
  std::optional<double> Last(const std::string& name) const;
  std::set<std::string> Names() const;

 private:
  std::unique_ptr<Child> child_;
  std::string out_;
  int port_ = 0;
};

// The metrics agent's side of the sample link (none when the Go peer was not built).
class MetricsAgent {
 public:
  MetricsAgent(const TempDir& dir, const std::string& runDir);
  static bool Available();
  size_t Connections() const;
  size_t Samples() const;
  std::string Output() const;

 private:
  std::unique_ptr<Child> child_;
  std::string out_;
};

struct Outcome {
  int status = -1;
  std::string out, err;
  double seconds = 0;
};

// One golden file of the decoder tests: its rows, the query ids of its (non-empty) digests.
struct Golden {
  explicit Golden(const std::string& path);
  size_t rows = 0;
  std::set<uint64_t> ids;
  std::set<std::pair<char, uint64_t>> families;  // action letter, query id
};

// A temporary directory with the peers; runs the agent with the common options.
class Rig {
 public:
  explicit Rig(bool peers = true);
  std::vector<std::string> BaseArgs() const;
  std::vector<std::string> Env() const;
  std::unique_ptr<Child> Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                               const std::string& name = "agent");
  Outcome RunAgent(const std::vector<std::string>& args, Seconds timeout = Seconds(30),
               const std::vector<std::string>& env = {});
  // Without the common options, standard output and error on the given descriptors.
  std::unique_ptr<Child> StartRaw(const std::vector<std::string>& args, int outFd, int errFd);
  // Without the common options: argv after the program, the environment as given plus PATH.
  Outcome RunRaw(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             Seconds timeout = Seconds(30), const std::vector<std::string>& prefix = {});
  // The token appears in no output of the agent and in no recorded request but as the bearer.
  void ExpectNoTokenShown(const Outcome& r) const;

  TempDir dir;
  std::string program;  // the agent binary run: the build's, or a copy a test puts in
  std::string runDir, lockDir;
  std::unique_ptr<FakeApi> api;
  std::unique_ptr<Aggregator> aggr;
  std::unique_ptr<MetricsAgent> metrics;

 private:
  int runs_ = 0;
};

// The capture files of the decoder tests and the shared real capture.
std::string Fixture(const std::string& name);
std::string RealCapture();
inline constexpr const char* kFixtureBinding = "127.0.0.1:19142";
inline constexpr const char* kRealBinding = "127.0.0.1:9042";

// Requests whose method and path match (path may end in "*").
std::vector<nlohmann::json> Matching(const nlohmann::json& requests, const std::string& method,
                                     const std::string& path);

}  // namespace qz::agenttest
