// The option registry: identity, built-in options, hidden and sensitive sets, the report.
#include "core/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log/log.h"

extern char** environ;

namespace qz::config {

namespace {

// Options whose value is a URL that may carry a password.
const char* const kUrlOptions[] = {"proxy-uri", "api-uri"};

// Local paths, sockets, credentials and transport security: only local sources may set them.
const char* const kLocalOnly[] = {
    "query-log", "log-dir",    "lock-dir", "run-dir",   "pid-dir",    "dump-file",         "config-file",
    "parameter-store-prefix",  "api-uri",  "api-token", "proxy-uri",  "skip-certs",        "override-os-certs",
    "aggr-uri",
};

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> out;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) out.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Config::Config() {
  platform.args = ProcessArgs;
  platform.env = ProcessEnv;
  platform.out = WriteStdout;
  platform.exit = [](int status) { core::Exit(status); };
  platform.new_parameter_store = []() -> Result<std::shared_ptr<ParameterStore>> {
    return Error("no parameter-store client installed");
  };
  for (const char* name : kLocalOnly) refused_["api"].insert(name);
}

void Config::Init() {
  bundles_.clear();
  sources_.clear();
  if (flags_) return;
  flags_ = std::make_unique<FlagSet>(Name);
  FlagSet& fs = *flags_;
  fs.SetShow([this](const std::string& name, const std::string& value) { return ShownValue(name, value); });
  fs.StringVar(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
  fs.StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
               "Parameter store prefixes comma separated");
  fs.BoolVar(&version_, "version", false, "Show version and exit");
  fs.BoolVar(&help_, "help", false, "Show this usage message");
  fs.BoolVar(&help_, "h", false, "Show this usage message");
  fs.BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
  Hide("h");
  sensitive_.clear();
}

FlagSet& Config::Options() {
  if (!flags_) core::Panic("config: option registered before Init");
  return *flags_;
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

bool Config::IsHidden(const std::string& name) const {
  for (const auto& h : hidden_)
    if (h == name) return true;
  return false;
}

void Config::Sensitive(const std::vector<std::string>& names) { sensitive_.insert(names.begin(), names.end()); }

std::string Config::SourceOf(const std::string& name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const FlagSet::Flag& f) {
    CurrentOption o;
    o.Sensitive = IsSensitive(f.name);
    if (!o.Sensitive) o.Value = ShownText(f.name, f.value->String());
    o.Source = SourceOf(f.name);
    out.emplace(f.name, std::move(o));
  });
  return out;
}

std::string Config::ShownText(const std::string& name, const std::string& text) {
  bool url = false;
  for (const char* u : kUrlOptions)
    if (name == u) url = true;
  if (!url) return text;
  // scheme://user:password@host... -> scheme://user:xxxxx@host...; the last "@" ends the user
  // part, so a password holding "@" or "/" is masked whole.
  size_t start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = text.rfind('@');
  if (at == std::string::npos || at < start) return text;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "xxxxx" + text.substr(at);
}

bool Config::Refused(const std::string& source, const std::string& name) {
  auto it = refused_.find(source);
  if (it == refused_.end() || !it->second.count(name)) return false;
  if (warned_.insert(source + '\0' + name + "\0refused").second)
    log::Warnf("Refusing option %s from source %s: only local configuration may set it", name, source);
  return true;
}

namespace detail {

std::string Conceal(const std::string& err, const std::string& value, const std::string& shown) {
  if (value.empty() || value == shown) return err;
  std::string out = err;
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size())) out.replace(p, from.size(), to);
  };
  replace_all(core::Quote(value), core::Quote(shown));
  replace_all(value, shown);
  return out;
}

}  // namespace detail

std::string Config::ShownValue(const std::string& name, const std::string& text) const {
  return IsSensitive(name) ? "<sensitive>" : ShownText(name, text);
}

std::string Config::ConcealIn(const std::string& err, const std::string& name, const std::string& value) const {
  return detail::Conceal(err, value, ShownValue(name, value));
}

void Config::WarnIgnored(const std::string& source, const std::string& name, const std::string& value,
                         const std::string& err) {
  if (!warned_.insert(source + '\0' + name).second) return;
  // An error may quote the value: keep a sensitive value and a URL password out of the log.
  const std::string text = ConcealIn(err, name, value);
  log::Warnf("Ignoring invalid value from %s for option %s: %s", source, name, text);
}

void Config::Out(std::string_view text) {
  if (platform.out) platform.out(text);
}

Config& Global() {
  static Config* c = new Config();
  return *c;
}

}  // namespace qz::config
