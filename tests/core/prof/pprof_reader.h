// Reads a profile with `go tool pprof -symbolize=none -raw` and gives its sample values per
// function (a sample counts for every function on its stack).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qz::testing {

struct RawProfile {
  bool ok = false;
  std::string text;                         // pprof's whole output
  std::vector<std::string> sampleTypes;     // e.g. "samples/count", "cpu/nanoseconds"
  std::map<std::string, std::vector<int64_t>> byFunction;  // function -> summed values
  std::vector<std::string> labels;          // label texts as pprof prints them

  int64_t Value(const std::string& fn, size_t k) const {
    auto it = byFunction.find(fn);
    return it == byFunction.end() || k >= it->second.size() ? 0 : it->second[k];
  }
  // Summed values of every function whose name contains `part`.
  int64_t ValueLike(const std::string& part, size_t k) const {
    int64_t best = 0;
    for (const auto& [fn, v] : byFunction) {
      if (fn.find(part) != std::string::npos && k < v.size() && v[k] > best) best = v[k];
    }
    return best;
  }
};

// Counts the SIGPROF signals the process gets while it lives and passes each on to the handler
// that was there before (the CPU profiler's): make it after the profile has started. A loaded
// host delivers far fewer of the timer's signals per second of CPU than its rate, so a test
// spins until enough have arrived rather than for a fixed amount of CPU.
class SigprofCount {
 public:
  SigprofCount() {
    seen_.store(0);
    struct sigaction sa {};
    sa.sa_sigaction = &On;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, &prev_);
  }
  ~SigprofCount() { sigaction(SIGPROF, &prev_, nullptr); }
  SigprofCount(const SigprofCount&) = delete;
  SigprofCount& operator=(const SigprofCount&) = delete;
  static int64_t Seen() { return seen_.load(); }

 private:
  static void On(int sig, siginfo_t* si, void* ctx) {
    seen_.fetch_add(1);
    if ((prev_.sa_flags & SA_SIGINFO) != 0) prev_.sa_sigaction(sig, si, ctx);
  }
  static inline std::atomic<int64_t> seen_{0};
  static inline struct sigaction prev_ {};
};

// Spins `work` until `signals` SIGPROFs have arrived, or 60 s have passed; returns how many did.
// `work` should spin a few hundred microseconds between clock reads: a sample taken inside
// clock_gettime (libc and the vDSO keep no frame pointer there) loses its caller.
template <class Work>
int64_t SpinUntilSigprofs(int64_t signals, Work&& work) {
  SigprofCount count;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (SigprofCount::Seen() < signals && std::chrono::steady_clock::now() < limit) work();
  return SigprofCount::Seen();
}

inline bool HavePprof() { return std::system("go tool pprof -h >/dev/null 2>&1") == 0; }

inline RawProfile ReadProfile(const std::string& bytes) {
  RawProfile p;
  char path[] = "/tmp/qz_prof_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return p;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return p;
  }
  close(fd);
  std::string cmd = std::string("HOME=/tmp GOCACHE=/tmp/qz-gocache go tool pprof -symbolize=none -raw ") + path + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return p;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) p.text.append(buf, n);
  int rc = pclose(f);
  unlink(path);
  if (rc != 0) return p;

  // Sections: "Samples:" (a header line of sample types, then "  values: ids" lines, label lines
  // start with blanks and a brace), "Locations" ("  id: 0xaddr M=n name file:0 s=0"), "Mappings".
  std::istringstream in(p.text);
  std::string line;
  enum { kNone, kSamples, kLocations, kMappings } sec = kNone;
  struct S {
    std::vector<int64_t> values;
    std::vector<int> ids;
  };
  std::vector<S> samples;
  std::map<int, std::string> fnOf;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.rfind("Samples:", 0) == 0) {
      sec = kSamples;
      header = true;
      continue;
    }
    if (line.rfind("Locations", 0) == 0) {
      sec = kLocations;
      continue;
    }
    if (line.rfind("Mappings", 0) == 0) {
      sec = kMappings;
      continue;
    }
    if (sec == kSamples) {
      if (header) {
        std::istringstream h(line);
        std::string t;
        while (h >> t) p.sampleTypes.push_back(t);
        header = false;
        continue;
      }
      auto first = line.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      if (!std::isdigit(static_cast<unsigned char>(line[first]))) {  // a label line of the sample above
        p.labels.push_back(line.substr(first));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      S s;
      std::istringstream vs(line.substr(0, colon));
      int64_t v;
      while (vs >> v) s.values.push_back(v);
      std::istringstream is(line.substr(colon + 1));
      int id;
      while (is >> id) s.ids.push_back(id);
      samples.push_back(std::move(s));
    } else if (sec == kLocations) {
      std::istringstream ls(line);
      std::string idText, addr, mapping;
      if (!(ls >> idText >> addr >> mapping)) continue;
      if (idText.empty() || idText.back() != ':') continue;
      std::string rest;
      std::getline(ls, rest);
      // "name file:line s=0": the name may hold blanks; cut the two last fields.
      auto sPos = rest.rfind(" s=");
      if (sPos != std::string::npos) rest = rest.substr(0, sPos);
      auto filePos = rest.rfind(' ');
      if (filePos != std::string::npos) rest = rest.substr(0, filePos);
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      fnOf[std::atoi(idText.c_str())] = rest;
    }
  }
  for (const auto& s : samples) {
    std::map<std::string, bool> seen;
    for (int id : s.ids) {
      const std::string& fn = fnOf[id];
      if (seen[fn]) continue;
      seen[fn] = true;
      auto& acc = p.byFunction[fn];
      if (acc.size() < s.values.size()) acc.resize(s.values.size());
      for (size_t k = 0; k < s.values.size(); ++k) acc[k] += s.values[k];
    }
  }
  p.ok = true;
  return p;
}

}  // namespace qz::testing
