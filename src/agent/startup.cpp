/*
 * Takes the process from raw options to settings that the rest of the program can read. ConfigInit
 * runs a fixed sequence in which later steps use what earlier ones wrote: parse, check, connect to
 * the API, merge the settings stored there, then clamp, choose a log, resolve bindings and
 * configure capture, digests and sampling. The small helpers check or convert one input and hand
 * back a result or an error text, which leaves the decision to end the process with ConfigInit.
 * Results land in Process(), in the option structs themselves and in the globals of other modules.
 * GoRobust relies on that order, because it runs tasks with the options stored in Process().
 */
#include "agent/startup.h"

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "agent/options.h"
#include "api/client.h"
#include "capture/bindings.h"
#include "capture/filter.h"
#include "capture/netns.h"
#include "capture/sniffer.h"
#include "capture/stream.h"
#include "core/runner/fatal.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/log/logfile.h"
#include "core/sys/os.h"
#include "core/sys/privileges.h"
#include "core/kit/task.h"
#include "cql/comment.h"
#include "digest/digest.h"
#include "metrics/dbagent_options.h"
#include "metrics/metricsagent/link.h"
#include "metrics/sampling.h"
#include "metrics/settings.h"
#include "net/http.h"
#include "net/netsetup.h"

namespace qz::snifferagent {

namespace {

// Returns a view into the caller's buffer, so that text must outlive the result. Input made only
// of blanks gives an empty view, which parseIfaceBinding then rejects.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

// An empty directory leaves the file name relative to the working directory; "logs" and "logs/"
// give the same path.
std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

}  // namespace

// The object is allocated once and never deleted, so tasks still running while the process shuts
// down can go on reading it.
Settings& Process() {
  static auto* s = new Settings();
  return *s;
}

// Zero and negative values select the maximum, not the minimum. For example (0, 100) becomes
// (63488, 63488): the first is replaced, then 100 is raised to match it. (1000, 500) becomes
// (1000, 1000).
SampleLengths ClampSampleLengths(int64_t maxSample, int64_t maxImportant) {
  auto clamp = [](int64_t v) { return v < 1 || v > kMaxSampleLength ? kMaxSampleLength : v; };
  SampleLengths r{clamp(maxSample), clamp(maxImportant)};
  if (r.maxImportant < r.maxSample) r.maxImportant = r.maxSample;
  return r;
}

std::optional<sniffer::CapSyncMode> ParseCaptureMode(std::string& mode) {
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (mode == "auto") return sniffer::CapSyncModeAuto;
  if (mode == "sync") return sniffer::CapSyncModeSync;
  if (mode == "async") return sniffer::CapSyncModeAsync;
  return std::nullopt;
}

// When given, the flag is written on both outcomes, so a stale true from the caller is cleared. An
// exponent of 12 gives 8 with the flag set; 8 passes unchanged.
uint64_t EffectiveSubsampling(uint64_t exponent, bool* lowered) {
  bool low = exponent > kMaxSubsampling;
  if (lowered) *lowered = low;
  return low ? kMaxSubsampling : exponent;
}

int64_t SubsampleScale(uint64_t exponent, bool scaling) {
  if (!scaling) return 1;
  // Shifting 1 by 63 would not fit in a positive int64_t. ConfigInit passes an exponent already
  // lowered to at most 8, so its scale stays at or below 256.
  if (exponent >= 63) return 0;  // not representable in the signed setting
  return int64_t{1} << exponent;
}

int64_t EffectiveMaxDigestLength(int64_t value) {
  // Read as unsigned, a negative value becomes huge and fails this test, so -1 ends up at the cap
  // just as an oversized value does. Zero passes through.
  if (static_cast<uint64_t>(value) <= static_cast<uint64_t>(digest::kMaxDigestLengthCap)) return value;
  return digest::kMaxDigestLengthCap;
}

// Only the exact texts "true" and "false" force an answer; whatever else is given follows the
// bindings, not just "auto".
bool DecideIPv6(const std::string& choice, bool bindingsRequireIPv6) {
  if (choice == "true") return true;
  if (choice == "false") return false;
  return bindingsRequireIPv6;
}

std::string IPv6Text(const std::string& choice, bool supportIPv6) {
  return std::string(choice == "auto" ? "auto->" : "") + (supportIPv6 ? "enabled" : "disabled");
}

// Both bounds are allowed values. The text is returned, not logged, so callers can test it and
// choose how to fail; a value of 0 with bounds 1 and 5 ends in "0 (allowed 1..5)".
std::optional<std::string> CheckRange(const std::string& name, int64_t value, int64_t min, int64_t max) {
  if (value >= min && value <= max) return std::nullopt;
  return core::Sprintf("invalid %s: %d (allowed %d..%d)", name, value, min, max);
}

std::optional<std::string> CheckCount(const std::string& name, int64_t value, int64_t max) {
  return CheckRange(name, value, 1, max);
}

std::optional<std::string> CheckCaptureOptions(const Options& o) {
  // Rows are filled by position: name, value, minimum, maximum. The two lengths need at least 1,
  // while the timeout and both VLAN options accept 0.
  struct Limit {
    const char* name;
    int64_t value, min, max;
  };
  // The sniffers take these as 32-bit numbers.
  const Limit limits[] = {
      {"capture-buflen", o.captureBuflen, 1, sniffer::kMaxBufferSize},
      {"capture-snaplen", o.captureSnaplen, 1, pkt::kMaxCaptureLength},
      {"capture-timeout", o.captureTimeout, 0, sniffer::kMaxTimeoutMs},
      {"vlan-level", o.vlanLevel, 0, pkt::kMaxVlanTags},
      {"vlan-id", o.vlanId, 0, sniffer::kMaxVlanId},
  };
  // Stops at the first bad row, so the table's order decides which option is reported when several
  // are wrong.
  for (const auto& l : limits) {
    if (auto bad = CheckRange(l.name, l.value, l.min, l.max)) return bad;
  }
  return std::nullopt;
}

// ConfigInit calls this before the token and the two addresses are handed to the API client and
// the network set-up. The token is tested as a header value, the addresses by the URL rule.
std::optional<std::string> CheckHeaderOptions(const Options& o) {
  // The value may be a secret: it is never shown.
  const char* why = ": holds CR, LF or another byte an HTTP header may not carry";
  if (!xnet::ValidHeaderValue(o.apiToken)) return std::string("invalid api-token") + why;
  if (!xnet::HeaderSafeURL(o.apiUri)) return std::string("invalid api-uri") + why;
  if (!xnet::HeaderSafeURL(o.proxyUri)) return std::string("invalid proxy-uri") + why;
  return std::nullopt;
}

std::vector<std::string> parseIfaceBinding(const std::string& text, bool includeIPv6, const sniffer::DeviceEnv& env) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  bool invalid = false;
  for (std::string_view item : core::SplitAll(text, ",")) {
    // Splitting at the last colon lets the pattern contain colons itself: "a:b:3306" gives pattern
    // "a:b" and port "3306".
    size_t colon = item.rfind(':');
    bool ok = colon != std::string_view::npos && colon != 0 && colon + 1 != item.size();
    std::string_view pattern, portText;
    if (ok) {
      pattern = Trim(item.substr(0, colon));
      portText = Trim(item.substr(colon + 1));
      // Checked again after trimming, since " :3306" passes the position test above but has a
      // blank pattern.
      ok = !pattern.empty() && !portText.empty();
    }
    std::optional<uint16_t> port;
    if (ok) {
      port = xnet::ParseDecimalPort(portText);
      ok = port.has_value() && *port >= 1;
    }
    if (!ok) {
      // A bad item only sets the flag; the items after it are still expanded and the good ones are
      // kept.
      invalid = true;
      continue;
    }
    for (const auto& ip : sniffer::SniffableDeviceIPs(std::string(pattern), includeIPv6, env)) {
      std::string addr = xnet::IPText(ip);
      // A 16-byte address is IPv6 and needs brackets, otherwise its own colons could not be told
      // from the one before the port.
      std::string bind = ip.size() == 16 ? core::Sprintf("[%s]:%d", addr, *port) : core::Sprintf("%s:%d", addr, *port);
      // The set detects repeats and the vector keeps the order. With "eth0:3306,eth.*:3306" an
      // address matched by both patterns is listed once, at its first position.
      if (seen.insert(bind).second) result.push_back(bind);
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, result);
  }
  return result;
}

void ApplyFetchedConfig(config::Config& cfg, const std::map<std::string, std::string>& settings, bool& dynSampleText) {
  // ConfigInit passes the option variable itself by reference, so applying the settings below may
  // overwrite it; the copy taken here is put back at the end.
  const bool keep = dynSampleText;
  // This loop only warns. The whole map, unknown names included, still goes to
  // SetMultipleWithSource.
  for (const auto& [name, value] : settings) {
    if (cfg.Options().Lookup(name) == nullptr) log::Warnf("Ignoring unknown option %s from source api", name);
  }
  cfg.SetMultipleWithSource("api", settings);
  dynSampleText = keep;
}

// Picks CPUs from the current mask in ascending order: with 2, 3, 6 and 7 allowed and n = 2, the
// process gets 2 and 3. An n above the number allowed keeps them all. ConfigInit merely warns when
// this returns an error.
core::Status LimitProcessors(int64_t n) {
  if (n < 1) return core::Ok();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return core::Error(os::ErrnoText(errno));
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  // An empty mask would be refused by the kernel, so the affinity is left as it was.
  if (taken == 0) return core::Ok();
  // Every thread of the process; threads made later inherit it from their maker.
  bool any = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      // Skips "." and "..", which readdir also returns, and other names that are not a positive
      // number.
      if (end == e->d_name || *end != '\0' || tid <= 0) continue;
      // A thread can end between the listing and this call, so single failures are tolerated as
      // long as one call succeeds.
      if (sched_setaffinity(static_cast<pid_t>(tid), sizeof chosen, &chosen) == 0) any = true;
    }
    closedir(d);
  }
  // Reached with no success when /proc could not be listed or every call failed. Thread id 0 means
  // the calling thread; an error is reported only if this last attempt fails too.
  if (!any && sched_setaffinity(0, sizeof chosen, &chosen) != 0) return core::Error(os::ErrnoText(errno));
  return core::Ok();
}

// The function is moved into the task, so the caller may return at once. The options are passed by
// address, which stays valid because the Process() object is never destroyed.
void GoRobust(const std::string& name, std::function<void()> f) {
  core::Go(name, [f = std::move(f)] { robustly::Run(f, &Process().robustOptions); });
}

// The Fatal calls do not return, and later lines depend on that, for instance when they
// dereference the parsed mode or the bindings. The references below point at process-wide objects,
// so assignments through them are visible to other modules.
void ConfigInit(const std::string& buildInfo) {
  auto& cfg = config::Global();
  auto& o = Flags();
  auto& s = Process();
  auto& q = dbagent::Flags();

  // 1-3: randomness, our options.
  core::SetProcessRandom(std::make_shared<core::SeededRandom>(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::ProcessClock().Now().time_since_epoch()).count())));
  cfg.Init();
  // Registration has to come before dbagent::ConfigInit, which parses the sources; options added
  // later would miss that parse.
  RegisterOptions(cfg, o);

  // 4: the query agent's options, and every source parsed.
  dbagent::ConfigInit(cfg, buildInfo);
  if (auto bad = CheckHeaderOptions(o)) log::Fatal(*bad);

  // 5-8: privileges, token, API client, network.
  if (o.dumpFile.empty() && !sys::CurrentProcessHasPrivileges(sys::PrivilegeCapture)) {
    // With a dump file set, the condition is false before privileges are looked at, so such a run
    // needs none.
    common::Fatalln(common::kExitPrivileges, "need to run as root / elevated admin");
  }
  if (o.apiToken.empty()) common::Fatalln(common::kExitNoAPIToken, "api-token flag required.");
  apiclient::SetBaseURL(o.apiUri);
  s.apiClient = apiclient::NewClient(o.apiToken);
  // Proxy and certificate choices are installed before GetConfig below makes its request.
  if (auto st = xnet::NetSetup(o.proxyUri, o.overrideOsCerts, o.skipCerts); !st.ok()) {
    common::Fatalln(common::kExitBadProxy, "bad proxy:", st.error().Text());
  }

  // 9: settings stored in the API.
  if (o.fetchConfig) {
    std::map<std::string, std::string> fetched;
    auto r = s.apiClient->Agents.GetConfig(q.hostId, cfg.Name, fetched);
    if (!r.ok()) common::Fatalln(common::kExitConfigFetch, "failed to get config from the API:", r.Err->Text());
    // Merged ahead of the clamps and range checks that follow, so values stored in the API go
    // through them as well.
    ApplyFetchedConfig(cfg, fetched, o.dynSampleText);
  }

  // 10: sample lengths, and the table sizes.
  auto lengths = ClampSampleLengths(q.maxSampleLength, q.maxImportantSampleLength);
  // Written back to the options because the sampling settings are later copied from there.
  q.maxSampleLength = lengths.maxSample;
  q.maxImportantSampleLength = lengths.maxImportant;
  for (auto [name, value] : {std::pair<const char*, int64_t>{"max-conn", o.maxConn},
                             {"max-query-slots", o.maxQuerySlots},
                             {"digest-queue-size", o.digestQueueSize}}) {
    if (auto bad = CheckCount(name, value, sniffer::kMaxConnections)) log::Fatal(*bad);
  }
  if (auto bad = CheckCaptureOptions(o)) log::Fatal(*bad);

  // 11-13.
  if (o.dynSampleText) o.disableSampling = false;
  // Set after the fetch, since the fetched settings may change dryRun.
  s.apiClient->SetReadOnly(q.dryRun);
  s.robustOptions.RateLimit = o.robustRate;
  s.robustOptions.Timeout = o.robustTimeout;
  s.robustOptions.RetryDelay = core::Duration::zero();
  s.robustOptions.PrintStack = true;
  // Calls the log module anew for each line, so runner messages follow the destination chosen in
  // the next step.
  s.robustOptions.Logger = [](const std::string& line) { log::Warnln(line); };

  // 14: the log destination, then the configured level once more (SOURCE keeps file:line).
  const std::string logName = core::Sprintf("%s_%d", cfg.Name, q.hostId);
  if (o.logType == "file") {
    logfile::Options lo;
    // The option counts units of 1,000,000 bytes, so 10 means 10,000,000, not 10 MiB.
    lo.MaxSize = o.logMaxSize * 1000000;
    // Clamped before narrowing, because a plain cast of an oversized 64-bit value could turn it
    // into an unrelated number.
    lo.MaxBackups = static_cast<int>(std::clamp<int64_t>(o.logMaxBackups, INT_MIN, INT_MAX));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (auto st = log::UseLogfile(JoinPath(o.logDir, logName + ".log"), &lo); !st.ok()) log::Fatal(st.error().Text());
  } else if (o.logType == "syslog") {
    if (auto st = log::UseSyslog(logName); !st.ok()) log::Fatal(st.error().Text());
  } else if (o.logType != "stderr") {
    log::Fatalln("illegal value for --log-type:", o.logType);
  }
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(q.logLevel, 0, 7)));

  // 15.
  s.apiClient->SetLog(std::make_shared<apiclient::LogLogger>());

  // 16-19: bindings.
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  const auto& ipv6Choice = queryagent::SupportIPv6().choice;
  if (!o.bindingAddInterfaces.empty()) {
    // IPv6 addresses are included for "auto" too, because that choice is settled only after the
    // bindings are resolved.
    auto more = parseIfaceBinding(o.bindingAddInterfaces, ipv6Choice != "false");
    if (!more.empty()) o.binding += "," + JoinComma(more);
  }
  auto bindings = ps::ParseBindings(o.binding, true);
  if (!bindings) log::Fatalln("invalid binding", o.binding);
  if (!ps::SetupNetNamespace(bindings)) log::Fatalln("invalid binding namespace", o.binding);
  // Keeps the text with the added interfaces, before the next line replaces the option by the
  // resolved binds.
  s.configuredBinding = o.binding;
  o.binding = bindings->GetBinds();
  s.supportIPv6 = DecideIPv6(ipv6Choice, bindings->RequiresIPv6());

  // 20: capture mode.
  auto mode = ParseCaptureMode(o.captureMode);
  if (!mode) log::Fatalln("Unknown capture mode");
  s.captureSyncMode = *mode;

  // 21: subsampling, one exponent for the sniffers, the scale and the start-up line.
  bool lowered = false;
  uint64_t exponent = EffectiveSubsampling(o.captureSubsampling, &lowered);
  if (lowered) {
    log::Warnf("capture-subsampling %d is above %d; using %d", o.captureSubsampling, kMaxSubsampling, exponent);
    o.captureSubsampling = exponent;
  }
  // The cast loses nothing, as the exponent is at most 8 here.
  s.subsampling = static_cast<uint8_t>(exponent);
  // With scaling on, an exponent of 3 stores 8; with it off, the stored scale is 1 whatever the
  // exponent.
  queryagent::GlobalSettings().SubsampleScale = SubsampleScale(exponent, o.subsampleScaling);

  // 22-24: stream limit and digester.
  sniffer::StreamLengthLimit = static_cast<int>(std::clamp<int64_t>(o.streamLengthLimit, INT_MIN, INT_MAX));
  digest::SetMaxDigestLength(EffectiveMaxDigestLength(o.maxDigestLength));
  digest::SetCollapsibleIdPrefix(o.digestPfxCollapse.items);
  digest::SetStopwords(o.digestStopwords.items);
  digest::SetBlacklistedTags(o.tagBlacklist.items);

  // 25: sampling settings and filters.
  auto& ss = queryagent::GlobalSamplingSettings();
  ss.HostId = q.hostId;
  ss.DryRun = q.dryRun;
  ss.MaxSampleLength = q.maxSampleLength;
  ss.MaxImportantSampleLength = q.maxImportantSampleLength;
  ss.SampleMinFamilyTime = q.sampleMinFamilyTime;
  ss.SampleInterval = q.sampleInterval;
  ss.MaxSampleSlots = q.maxSampleSlots;
  ss.SampleRateLimit = q.sampleRateLimit;
  ss.MaxAvgDigestRate = q.maxAvgDigestRate;
  ss.AutolimitDigestRate = o.autolimitDigestRate;
  queryagent::FilterOptions fo;
  fo.QueryAuditPattern = o.queryAuditPattern;
  fo.EnableAuditFirstFilter = o.enableAuditFirstFilter;
  fo.DebugQueries = o.debugQueries;
  fo.WhitelistPattern = o.queryWhitelistPattern;
  fo.BlacklistPattern = o.queryBlacklistPattern;
  queryagent::SetupSampleFilters(fo);

  // 26: comment restriction of samples.
  if (auto st = query::SetCommentPattern(o.queryCommentPattern); !st.ok()) {
    log::Fatalf("Invalid query-comment-pattern regexp %q : %v", o.queryCommentPattern, st.error().Text());
  }

  // 27.
  if (auto st = LimitProcessors(o.numProcs); !st.ok()) log::Warnf("num-procs %d: %v", o.numProcs, st.error().Text());
}

}  // namespace qz::snifferagent
