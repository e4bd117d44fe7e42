// Configuration sources and their precedence: command line, environment, JSON files,
// parameter store, and later sources such as the API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/config/config.h"
#include "core/config/config_json.h"
#include "core/log/log.h"

namespace qz::config {

namespace {

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers that want no entries for an empty text test for that first.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Lowers the first letter so the text fits after a path and colon, as in "is a directory". A
  // second capital letter marks an abbreviation, which is left alone.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

// Opens and reads a whole file; the errno of a failed open or read, or the text of a refusal
// (a file that is not a regular one, or one larger than kMaxConfigFile).
struct FileRead {
  // If opened is false, open_errno holds the reason. If opened is true but read_ok is false, the
  // reason is in refused when that is not empty, otherwise in read_errno.
  bool opened = false;
  bool read_ok = false;
  int open_errno = 0;
  int read_errno = 0;
  std::string refused;
  std::string data;
};

// Far above any real configuration; /dev/zero or a runaway file ends here.
constexpr size_t kMaxConfigFile = size_t(16) << 20;

// Checks the type and size through the open descriptor rather than the path, so the checks apply
// to the very file that is then read.
FileRead ReadWholeFile(const std::string& path) {
  FileRead r;
  // Non-blocking, so a FIFO without a writer opens at once (and is then refused).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.open_errno = errno;
    return r;
  }
  r.opened = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.read_errno = errno;
  } else if (S_ISDIR(st.st_mode)) {
    // A directory is reported as an errno, so it gets the system's own wording instead of a
    // refusal text.
    r.read_errno = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    r.refused = "not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxConfigFile) {
    r.refused = "larger than 16 MiB";
  }
  if (r.read_errno != 0 || !r.refused.empty()) {
    ::close(fd);
    return r;
  }
  // The size may change while it is read (or be 0 for /proc files): the read stays bounded.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived; this is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.read_errno = errno;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    // Tested before appending, so data never grows past the limit. A file of exactly 16777216
    // bytes is still accepted. The refusal text repeats the limit in words and must follow
    // kMaxConfigFile.
    if (r.data.size() + static_cast<size_t>(n) > kMaxConfigFile) {
      r.refused = "larger than 16 MiB";
      ::close(fd);
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.read_ok = true;
  return r;
}

bool IsNoSuchFlag(const Error& e) { return e.Text().find("no such flag") != std::string::npos; }

}  // namespace

// Turns environment entries into option names: with EnvPrefix "APP", "APP_CONFIG_FILE=/x=y" gives
// "config-file" with the value "/x=y". Entries without the prefix are skipped, and a repeated name
// keeps its last value.
Settings Config::Normalize(const std::vector<std::string>& env) const {
  Settings out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Sets only options that no earlier source has set, which is how the order of calls becomes the
// precedence. A bad entry does not stop the loop; the last error is returned. Unknown names count
// as errors too but are never warned about, so callers with free-form input discard the status.
Status Config::SetFromMap(const std::string& source, const Settings& settings, bool warn) {
  if (settings.empty()) return core::Ok();
  std::set<std::string> already;
  flags_->Visit([&](const FlagSet::Flag& f) { already.insert(f.name); });
  Status last;
  for (const auto& [name, value] : settings) {
    if (Refused(source, name)) continue;
    if (already.count(name)) continue;
    auto st = flags_->Set(name, value);
    if (!st.ok()) {
      if (warn && !IsNoSuchFlag(st.error())) WarnIgnored(source, name, value, st.error().Text());
      last = st;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

// Merges the settings of the bundles that are marked as set right now, so it must run before the
// next RestoreState. The collected set is shared by the sources of one pass: a bundle option seen
// in a stronger source is not expanded again for a weaker one.
void Config::CollectBundles(const std::string& source, std::set<std::string>* collected) {
  Settings merged;
  flags_->Visit([&](const FlagSet::Flag& f) {
    auto* b = dynamic_cast<Bundle*>(f.value);
    if (!b || collected->count(f.name)) return;
    collected->insert(f.name);
    for (auto& [k, v] : b->BundleSettings()) merged[k] = v;
  });
  bundles_[source] = std::move(merged);
}

// Applies one file to the options not yet set, so with several files the first one that names an
// option wins. Only a failed open or read is forgiven for files not named on purpose; bad JSON or
// a bad value is an error for any file.
Status Config::ReadConfigFile(const std::string& path) {
  FileRead f = ReadWholeFile(path);
  // Files named on purpose must be read; the default ones may be missing or unreadable.
  const bool named = flags_->IsSet("config-file");
  if (!f.opened) {
    if (named) return Error("open " + path + ": " + ErrnoText(f.open_errno));
    return core::Ok();
  }
  if (!f.read_ok) {
    if (named) return Error("read " + path + ": " + (f.refused.empty() ? ErrnoText(f.read_errno) : f.refused));
    return core::Ok();
  }
  auto members = detail::JsonMembers(f.data);
  if (!members.ok()) return Error(path + ": " + members.error().Text());
  for (const auto& [name, text] : *members) {
    if (flags_->IsSet(name)) continue;
    auto st = flags_->Set(name, text);
    if (!st.ok()) {
      // Members that match no option are ignored, so a file may hold more than this program knows.
      if (IsNoSuchFlag(st.error())) continue;
      // As the command line says it; a sensitive value or URL password stays concealed.
      return Error(core::Sprintf("%s: invalid value %q for option %s: %s", path, ShownValue(name, text), name,
                                 ConcealIn(st.error().Text(), name, text)));
    }
    sources_[name] = "cfgfile";
  }
  return core::Ok();
}

// Reads each comma-separated path page by page and strips the path from the names. The first value
// found for a name is kept, so earlier paths outrank later ones.
Result<Settings> Config::ReadParameterStore(const std::string& prefixes) {
  Settings out;
  if (prefixes.empty()) return out;
  if (!parameter_store_) {
    auto c = platform.new_parameter_store ? platform.new_parameter_store()
                                          : Result<std::shared_ptr<ParameterStore>>(Error("none"));
    if (!c.ok() || !*c) return Error("Failed to create ssm client");
    parameter_store_ = *c;
  }
  for (std::string path : SplitComma(prefixes)) {
    // The closing slash makes the prefix end at a path level: "/app" becomes "/app/", and the
    // parameter "/app/port" then yields the option "port".
    if (path.empty() || path.back() != '/') path += '/';
    ParameterRequest req;
    req.path = path;
    req.with_decryption = true;
    std::set<std::string> tokens;  // a token met twice would page forever
    for (;;) {
      auto page = parameter_store_->GetParametersByPath(req);
      if (!page.ok()) return page.error();
      for (const auto& p : page->parameters) {
        std::string name = p.name.compare(0, path.size(), path) == 0 ? p.name.substr(path.size()) : p.name;
        out.emplace(name, p.value);
      }
      if (page->next_token.empty()) break;
      if (!tokens.insert(page->next_token).second)
        return Error("parameter store repeated the page token under " + path);
      req.next_token = page->next_token;
    }
  }
  return out;
}

// A trial run over command line, environment and files that finds the selected bundles before the
// real pass needs them. Its marks and source records are discarded; the result that lasts is
// bundles_.
Status Config::PrePass(const std::string& source, const std::vector<std::string>& args) {
  const FlagSet::ParseState saved = flags_->SaveState();
  const std::string saved_config_file = ConfigFile;
  // The switches are decided by the real pass alone (an environment variable must not print
  // the version).
  const bool saved_version = version_, saved_help = help_, saved_help_json = help_json_;
  std::set<std::string> collected;
  // Wrapped in a lambda so that an early error return still reaches the restoring steps below.
  Status result = [&]() -> Status {
    if (auto st = flags_->Parse(args); !st.ok()) return st;
    CollectBundles(source, &collected);
    flags_->RestoreState(saved);

    (void)SetFromMap("environ", Normalize(platform.env ? platform.env() : std::vector<std::string>{}), false);
    CollectBundles("environ", &collected);
    flags_->RestoreState(saved);

    if (!ConfigFile.empty()) {
      for (const auto& path : SplitComma(ConfigFile))
        if (auto st = ReadConfigFile(path); !st.ok()) return st;
      CollectBundles("cfgfile", &collected);
    }
    return core::Ok();
  }();
  flags_->RestoreState(saved);
  ConfigFile = saved_config_file;
  version_ = saved_version;
  help_ = saved_help;
  help_json_ = saved_help_json;
  // The trial run recorded sources as well; the real pass must start with none.
  sources_.clear();
  return result;
}

Status Config::Parse() { return ParseImpl(nullptr); }

Status Config::Parse(const std::vector<std::string>& args) { return ParseImpl(&args); }

// Runs the sources from strongest to weakest; each later one fills only what is still unset. A
// null argument list means the process's own arguments.
Status Config::ParseImpl(const std::vector<std::string>* given) {
  Init();
  // Normalize splits an entry at its first '=', which would fall inside such a prefix.
  if (EnvPrefix.find('=') != std::string::npos) return Error("invalid character in environment prefix: '='");
  const std::string cmd_source = given ? "args" : "cmdline";
  const std::vector<std::string> args = given ? *given : (platform.args ? platform.args() : std::vector<std::string>{});
  auto bundle = [&](const std::string& s) {
    auto it = bundles_.find(s);
    return it == bundles_.end() ? Settings() : it->second;
  };

  if (auto st = PrePass(cmd_source, args); !st.ok()) return st;

  // The client is created before any source is applied for real, so a missing store fails early.
  // ReadParameterStore then reuses it.
  if (!ParameterStorePrefix.empty()) {
    auto c = platform.new_parameter_store ? platform.new_parameter_store()
                                          : Result<std::shared_ptr<ParameterStore>>(Error("none"));
    if (!c.ok() || !*c) return Error("Failed to create ssm client");
    parameter_store_ = *c;
  }

  // The command line's bundle goes in before its options because FlagSet::Parse overwrites without
  // asking, so an explicit option beats the bundle. For later sources the bundle comes second,
  // since SetFromMap skips what is already set.
  if (auto st = SetFromMap("cmdline", bundle("cmdline"), false); !st.ok()) return st;
  if (auto st = SetFromMap("args", bundle("args"), false); !st.ok()) return st;

  std::map<std::string, std::string> snapshot;
  // Values before the command line is parsed. Only an option whose text differs afterwards is
  // credited to the command line; one that repeats its bundle's value keeps the record it has.
  flags_->Visit([&](const FlagSet::Flag& f) { snapshot[f.name] = f.value->String(); });
  if (auto st = flags_->Parse(args); !st.ok()) return st;
  flags_->Visit([&](const FlagSet::Flag& f) {
    auto it = snapshot.find(f.name);
    std::string before = it == snapshot.end() ? std::string() : it->second;
    if (f.value->String() != before) sources_[f.name] = cmd_source;
  });

  if (version_) {
    Out(core::Sprintf("%s version %v\n", Name, Version));
    // The exit hook may return, so the return after it ends the pass without reading further
    // sources.
    platform.exit(0);
    return core::Ok();
  }

  (void)SetFromMap("environ", Normalize(platform.env ? platform.env() : std::vector<std::string>{}), true);
  if (auto st = SetFromMap("environ", bundle("environ"), false); !st.ok()) return st;

  if (!ConfigFile.empty()) {
    for (const auto& path : SplitComma(ConfigFile))
      if (auto st = ReadConfigFile(path); !st.ok()) return st;
  }
  if (auto st = SetFromMap("cfgfile", bundle("cfgfile"), false); !st.ok()) return st;

  // A store that cannot be read fails the whole parse, while a single unusable value in it only
  // produces a warning.
  auto ps = ReadParameterStore(ParameterStorePrefix);
  if (!ps.ok()) return ps.error();
  (void)SetFromMap("awsps", *ps, true);

  // Help waits until all sources are applied, so that the usage table can show the values in
  // effect. If both switches are set, JSON wins.
  if (help_json_) {
    UsageJSON(false);
    platform.exit(0);
    return core::Ok();
  }
  if (help_) {
    Usage(false);
    platform.exit(0);
    return core::Ok();
  }
  return core::Ok();
}

// Walks the registered options instead of the settings, so unknown names drop out without a
// warning. Options already set by a stronger source keep their values.
void Config::SetMultipleWithSource(const std::string& source, const Settings& settings) {
  if (!flags_) return;
  Settings plain;
  Settings bundled;
  flags_->VisitAll([&](const FlagSet::Flag& f) {
    auto it = settings.find(f.name);
    if (it == settings.end()) return;
    if (auto* b = dynamic_cast<Bundle*>(f.value)) {
      // A bundle chosen earlier is not replaced, and an unknown bundle name is ignored.
      if (!b->selected.empty() || !b->options.count(it->second)) return;
      (void)b->Set(it->second);
      for (auto& [k, v] : b->BundleSettings()) bundled[k] = v;
      return;
    }
    // Collected apart from bundle contents and applied first, so a directly given value beats the
    // same option inside a bundle.
    plain[f.name] = it->second;
  });
  (void)SetFromMap(source, plain, true);
  (void)SetFromMap(source, bundled, true);
}

}  // namespace qz::config
