// The option registry: typed options, their sources (command line, QZ_ environment, JSON files,
// parameter store, API) with precedence, and the usage output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/kit/task.h"

namespace qz::config {

using core::Error;
using core::Result;
using core::Status;

// One option value: reads its text form with Set and prints it with String.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option alone on the command line means true and never takes the next argument.
  virtual bool IsBoolFlag() const { return false; }
};

// One text out of a fixed set; each allowed text maps to an integer.
class StringChoose : public Value {
 public:
  StringChoose() = default;
  StringChoose(std::map<std::string, int> options, std::string choice)
      : options(std::move(options)), choice(std::move(choice)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return choice; }
  int Int() const;
  bool Is(std::string_view text) const { return choice == text; }

  std::map<std::string, int> options;
  std::string choice;
};

// Every alternative and the default map to 0; the choice is the default.
StringChoose NewStringChoose(const std::string& def, std::initializer_list<std::string> alternatives);
// The choice is the default, which must be a key of the map (else a fault).
StringChoose NewStringChooseMap(std::map<std::string, int> options, const std::string& def);

// A comma-separated list of texts; empty pieces are dropped, blanks are kept.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items(std::move(items)) {}
  Status Set(std::string_view text) override;
  std::string String() const override;

  std::vector<std::string> items;
};

using Settings = std::map<std::string, std::string>;

// A named choice among groups of option settings ("name=value", or "name" for name=true).
class Bundle : public Value {
 public:
  Bundle() = default;
  explicit Bundle(std::map<std::string, std::vector<std::string>> options) : options(std::move(options)) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return selected; }
  // The selected group's entries as option name -> value text (empty when none is selected).
  Settings BundleSettings() const;

  std::map<std::string, std::vector<std::string>> options;
  std::string selected;
};

// The agent's version text.
class Version : public std::string {
 public:
  using std::string::string;
  Version() = default;
  Version(const std::string& s) : std::string(s) {}  // NOLINT(google-explicit-constructor)
  std::string String() const { return *this; }
};

// One option's report record.
struct CurrentOption {
  std::string Value;   // text of the current value (empty for a sensitive option)
  std::string Source;  // source that set it, empty when none
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// The parameter store as the registry needs it: one page of the parameters directly under a path.
struct ParameterRequest {
  std::string path;
  bool with_decryption = true;
  std::string next_token;  // empty for the first page
};
struct Parameter {
  std::string name;
  std::string value;
};
struct ParameterPage {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  virtual Result<ParameterPage> GetParametersByPath(const ParameterRequest& request) = 0;
};
using ParameterStoreFactory = std::function<Result<std::shared_ptr<ParameterStore>>()>;

// The command-line option set: options by name, visited in byte order of their names.
class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string usage;
    Value* value = nullptr;
    std::string def_value;
  };
  // What a pre-pass saves and restores: the set flags and the unread arguments.
  struct ParseState {
    std::set<std::string> actual;
    std::vector<std::string> args;
    bool parsed = false;
  };

  // How an option's value may appear in an error text (a secret must not).
  using ShowFunc = std::function<std::string(const std::string& name, const std::string& value)>;

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  void SetShow(ShowFunc show) { show_ = std::move(show); }

  // Registers a value; the default text is its text now. A repeated name is a fault.
  void Var(Value* value, const std::string& name, const std::string& usage);
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int* p, const std::string& name, int def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void UintVar(unsigned* p, const std::string& name, unsigned def, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void Float64Var(double* p, const std::string& name, double def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void DurationVar(core::Duration* p, const std::string& name, core::Duration def, const std::string& usage);
  // A new boolean variable owned by the option set.
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Command-line syntax; the first failure is returned and ends parsing.
  Status Parse(const std::vector<std::string>& args);
  // Sets an option by name ("no such flag -x" or the value's own error).
  Status Set(const std::string& name, std::string_view value);

  const Flag* Lookup(const std::string& name) const;
  bool IsSet(const std::string& name) const { return actual_.count(name) > 0; }
  bool Parsed() const { return parsed_; }
  // Arguments left unread by Parse.
  const std::vector<std::string>& Args() const { return args_; }

  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  ParseState SaveState() const { return {actual_, args_, parsed_}; }
  void RestoreState(const ParseState& s) {
    actual_ = s.actual;
    args_ = s.args;
    parsed_ = s.parsed;
  }

 private:
  void CheckNew(const std::string& name) const;  // a repeated name is a fault
  Result<bool> ParseOne();  // true: one option parsed; false: parsing ends
  // A malformed argument as an error may show it (the value after "=" concealed like the option's).
  std::string ShownBadArgument(const std::string& arg) const;

  std::string name_;
  ShowFunc show_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::unique_ptr<bool>> bools_;
};

// Value kinds of the option set, bound to a variable.
namespace kinds {
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view text) override {
    p_->assign(text);
    return core::Ok();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};
class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return core::FormatFloat(*p_); }

 private:
  double* p_;
};
class DurationValue : public Value {
 public:
  explicit DurationValue(core::Duration* p) : p_(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return core::FormatDuration(*p_); }

 private:
  core::Duration* p_;
};

// Parses a signed (bits wide) integer with base prefixes; errors are "parse error" or
// "value out of range".
Result<int64_t> ParseSigned(std::string_view text, int bits);
Result<uint64_t> ParseUnsigned(std::string_view text, int bits);

// A signed or unsigned integer of type T stored in the variable of type S (T itself, or an
// enumeration whose underlying type is T).
template <class T, class S = T>
class IntegerValue : public Value {
 public:
  explicit IntegerValue(S* p) : p_(p) {}
  Status Set(std::string_view text) override {
    if constexpr (std::is_signed_v<T>) {
      auto r = ParseSigned(text, sizeof(T) * 8);
      if (!r.ok()) return r.error();
      *p_ = static_cast<S>(static_cast<T>(*r));
    } else {
      auto r = ParseUnsigned(text, sizeof(T) * 8);
      if (!r.ok()) return r.error();
      *p_ = static_cast<S>(static_cast<T>(*r));
    }
    return core::Ok();
  }
  std::string String() const override { return std::to_string(static_cast<T>(*p_)); }

 private:
  S* p_;
};
// A boolean stored in an enumeration whose underlying type is bool.
template <class S>
class EnumBoolValue : public Value {
 public:
  explicit EnumBoolValue(S* p) : p_(p) {}
  Status Set(std::string_view text) override {
    bool b = false;
    BoolValue v(&b);
    auto st = v.Set(text);
    if (st.ok()) *p_ = static_cast<S>(b);
    return st;
  }
  std::string String() const override { return static_cast<bool>(*p_) ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  S* p_;
};
}  // namespace kinds

// The registry. The process has one (Global()); tests make their own.
class Config {
 public:
  // What the registry takes from the process; replaceable so that tests need no process state.
  struct Platform {
    std::function<std::vector<std::string>()> args;  // command line after the program name
    std::function<std::vector<std::string>()> env;   // "NAME=value" entries
    std::function<void(std::string_view)> out;       // standard output
    core::ExitFunc exit;                             // process end
    ParameterStoreFactory new_parameter_store;       // parameter-store client
  };

  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;
  std::string EnvPrefix;
  std::string ParameterStorePrefix;
  Platform platform;

  // Empties bundles and sources; the first call also creates the option set with the built-in
  // options config-file, parameter-store-prefix, version, help, h (hidden) and help-json.
  void Init();

  // The option set (after Init). Registration before Init is a fault.
  FlagSet& Options();
  const FlagSet* OptionsOrNull() const { return flags_.get(); }

  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
    Options().BoolVar(p, name, def, usage);
  }
  void IntVar(int* p, const std::string& name, int def, const std::string& usage) {
    Options().IntVar(p, name, def, usage);
  }
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
    Options().Int64Var(p, name, def, usage);
  }
  void UintVar(unsigned* p, const std::string& name, unsigned def, const std::string& usage) {
    Options().UintVar(p, name, def, usage);
  }
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
    Options().Uint64Var(p, name, def, usage);
  }
  void Float64Var(double* p, const std::string& name, double def, const std::string& usage) {
    Options().Float64Var(p, name, def, usage);
  }
  void StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
    Options().StringVar(p, name, def, usage);
  }
  void DurationVar(core::Duration* p, const std::string& name, core::Duration def, const std::string& usage) {
    Options().DurationVar(p, name, def, usage);
  }
  bool* Bool(const std::string& name, bool def, const std::string& usage) {
    return Options().Bool(name, def, usage);
  }
  // A custom value; the caller keeps it alive as long as the registry.
  void Var(Value* value, const std::string& name, const std::string& usage) {
    Options().Var(value, name, usage);
  }

  // Registers a variable with its current value as the default, the kind chosen by its type.
  template <class T>
  void Add(T* var, const std::string& name, const std::string& usage);

  // Options left out of ordinary usage output; names need not be registered yet.
  void Hide(const std::vector<std::string>& names);
  template <class... S>
  void Hide(const S&... names) {
    Hide(std::vector<std::string>{std::string(names)...});
  }
  bool IsHidden(const std::string& name) const;
  // Options whose value is never shown.
  void Sensitive(const std::vector<std::string>& names);
  template <class... S>
  void Sensitive(const S&... names) {
    Sensitive(std::vector<std::string>{std::string(names)...});
  }
  bool IsSensitive(const std::string& name) const { return sensitive_.count(name) > 0; }

  // Reads every source. With no argument list the process's command line is the "cmdline"
  // source; with one it is the "args" source. Ends the process (status 0) for version and help.
  Status Parse();
  Status Parse(const std::vector<std::string>& args);

  // Sets options from a later source (such as "api"); failures are ignored.
  void SetMultipleWithSource(const std::string& source, const Settings& settings);
  // QZ_HOST_ID=42 -> host-id = 42.
  Settings Normalize(const std::vector<std::string>& env) const;

  // Every option's current value text, source and sensitivity (no value for a sensitive one).
  CurrentOptions CurrentConfig() const;
  // The source that set an option, empty when none.
  std::string SourceOf(const std::string& name) const;
  const std::map<std::string, Settings>& Bundles() const { return bundles_; }

  // Text usage and JSON usage on standard output; both run Init first.
  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden);
  // The JSON document with every option, each with its scope.
  std::string MarshalJSON();

  // The text of an option's value as it may be shown: a URL's password is masked.
  static std::string ShownText(const std::string& name, const std::string& text);
  // The same, and "<sensitive>" for a sensitive option.
  std::string ShownValue(const std::string& name, const std::string& text) const;
  // An error text about a value, with the value as it may be shown.
  std::string ConcealIn(const std::string& err, const std::string& name, const std::string& value) const;

 private:
  Status ParseImpl(const std::vector<std::string>* given);
  Status PrePass(const std::string& source, const std::vector<std::string>& args);
  void CollectBundles(const std::string& source, std::set<std::string>* collected);
  // Sets options not yet set from the map under the source; returns the last failure.
  Status SetFromMap(const std::string& source, const Settings& settings, bool warn);
  Status ReadConfigFile(const std::string& path);
  Result<Settings> ReadParameterStore(const std::string& prefixes);
  void WarnIgnored(const std::string& source, const std::string& name, const std::string& value,
                   const std::string& err);
  bool Refused(const std::string& source, const std::string& name);
  std::string UsageText(bool show_hidden);
  std::string JsonDocument(bool show_hidden);
  void Out(std::string_view text);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, Settings> bundles_;
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::set<std::string>> refused_;  // source -> options it may not set
  std::set<std::string> warned_;                           // "source\0option" already warned
  std::shared_ptr<ParameterStore> parameter_store_;
  bool version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// The process-wide registry.
Config& Global();

namespace detail {
// `err` with every occurrence of `value` (quoted, then bare) replaced by `shown`.
std::string Conceal(const std::string& err, const std::string& value, const std::string& shown);
}  // namespace detail

namespace detail {
template <class T>
struct IsValue : std::is_base_of<Value, T> {};
}  // namespace detail

template <class T>
void Config::Add(T* var, const std::string& name, const std::string& usage) {
  using U = std::remove_cv_t<T>;
  FlagSet& fs = Options();
  if constexpr (std::is_same_v<U, bool>) {
    fs.BoolVar(var, name, *var, usage);
  } else if constexpr (std::is_same_v<U, double>) {
    fs.Float64Var(var, name, *var, usage);
  } else if constexpr (std::is_same_v<U, core::Duration>) {
    fs.DurationVar(var, name, *var, usage);
  } else if constexpr (std::is_same_v<U, std::string>) {
    fs.StringVar(var, name, *var, usage);
  } else if constexpr (std::is_same_v<U, int>) {
    fs.IntVar(var, name, *var, usage);
  } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) {
    fs.Var(std::make_unique<kinds::IntegerValue<U>>(var), name, usage);
  } else if constexpr (std::is_same_v<U, unsigned>) {
    fs.UintVar(var, name, *var, usage);
  } else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
    fs.Var(std::make_unique<kinds::IntegerValue<U>>(var), name, usage);
  } else if constexpr (detail::IsValue<U>::value) {
    fs.Var(static_cast<Value*>(var), name, usage);
  } else if constexpr (std::is_enum_v<U>) {
    using B = std::underlying_type_t<U>;
    if constexpr (std::is_same_v<B, bool>) {
      fs.Var(std::make_unique<kinds::EnumBoolValue<U>>(var), name, usage);
    } else if constexpr (std::is_same_v<B, int> || std::is_same_v<B, long> || std::is_same_v<B, long long> ||
                         std::is_same_v<B, unsigned> || std::is_same_v<B, unsigned long> ||
                         std::is_same_v<B, unsigned long long>) {
      fs.Var(std::make_unique<kinds::IntegerValue<B, U>>(var), name, usage);
    } else {
      core::Panic(core::Sprintf("variable type not supported for option %s", name));
    }
  } else if constexpr (std::is_base_of_v<std::string, U>) {
    fs.StringVar(static_cast<std::string*>(var), name, *static_cast<std::string*>(var), usage);
  } else {
    core::Panic(core::Sprintf("variable type not supported for option %s", name));
  }
}

}  // namespace qz::config
