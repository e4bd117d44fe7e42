// The command-line option set of the registry.
#include "core/config/config.h"

namespace qz::config {

// Each registration method runs this check before it stores the default, so a name already in use
// is reported before the caller's variable is changed.
void FlagSet::CheckNew(const std::string& name) const {
  if (formal_.count(name)) core::Panic("flag redefined: " + name);
}

// Keeps only the raw pointer, so the value must outlive its use by this set. The default text is
// taken from value->String() here, which means the bound variable must already hold its default.
void FlagSet::Var(Value* value, const std::string& name, const std::string& usage) {
  CheckNew(name);
  Flag f;
  f.name = name;
  f.usage = usage;
  f.value = value;
  f.def_value = value->String();
  formal_.emplace(name, std::move(f));
}

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  // Checked before owned_ takes the value. The overload called below checks again and passes,
  // because the name enters formal_ only there.
  CheckNew(name);
  Value* v = value.get();
  owned_.push_back(std::move(value));
  Var(v, name, usage);
}

// The default goes into *p before Var runs, since Var reads the default text back through the
// value object. The other typed methods keep the same order.
void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::BoolValue>(p), name, usage);
}

void FlagSet::IntVar(int* p, const std::string& name, int def, const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::IntegerValue<int>>(p), name, usage);
}

void FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::IntegerValue<int64_t>>(p), name, usage);
}

void FlagSet::UintVar(unsigned* p, const std::string& name, unsigned def, const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::IntegerValue<unsigned>>(p), name, usage);
}

void FlagSet::Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::IntegerValue<uint64_t>>(p), name, usage);
}

void FlagSet::Float64Var(double* p, const std::string& name, double def, const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::FloatValue>(p), name, usage);
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def,
                        const std::string& usage) {
  CheckNew(name);
  // A caller may pass the variable itself as its own default; its text is then already in place.
  if (p != &def) *p = def;
  Var(std::make_unique<kinds::StringValue>(p), name, usage);
}

void FlagSet::DurationVar(core::Duration* p, const std::string& name, core::Duration def,
                          const std::string& usage) {
  CheckNew(name);
  *p = def;
  Var(std::make_unique<kinds::DurationValue>(p), name, usage);
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  CheckNew(name);
  // Each bool has its own heap allocation, so the returned pointer stays valid when bools_ grows.
  // The set keeps ownership.
  bools_.push_back(std::make_unique<bool>(def));
  bool* p = bools_.back().get();
  BoolVar(p, name, def, usage);
  return p;
}

// Works on a copy of the arguments that ParseOne consumes from the front; what is left in args_
// afterwards are the operands. Marks in actual_ are not cleared, so options set earlier still
// count as set.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto r = ParseOne();
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  return core::Ok();
}

std::string FlagSet::ShownBadArgument(const std::string& arg) const {
  // "---api-token=TOK" names no option, but its value is shown as that option's would be.
  size_t from = arg.find_first_not_of('-');
  size_t eq = from == std::string::npos ? std::string::npos : arg.find('=', from);
  if (!show_ || eq == std::string::npos || eq == from) return arg;
  std::string value = arg.substr(eq + 1);
  std::string shown = show_(arg.substr(from, eq - from), value);
  return shown == value ? arg : arg.substr(0, eq + 1) + shown;
}

// Consumes one option and returns true, or returns false where the options end. An operand,
// including a lone "-", stays in args_, while "--" is removed.
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase calls below destroy the element it came from.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + ShownBadArgument(s));
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The first '=' splits name from value, so "-a=b=c" sets a to "b=c". An empty value as in "-a="
  // still counts as given.
  auto eq = name.find('=', 1);
  if (eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return Error("flag provided but not defined: -" + name);
  Value* v = it->second.value;
  // Error texts show the value as it may be shown.
  auto shown = [&] { return show_ ? show_(name, value) : value; };
  auto why = [&](const Status& st) { return detail::Conceal(st.error().Text(), value, shown()); };
  // A boolean option never takes the following argument: in "-v false" it becomes true, and
  // "false" is left as the first operand, which ends parsing.
  if (v->IsBoolFlag()) {
    if (has_value) {
      auto st = v->Set(value);
      if (!st.ok())
        return Error(core::Sprintf("invalid boolean value %q for -%s: %s", shown(), name, why(st)));
    } else {
      auto st = v->Set("true");
      if (!st.ok()) return Error(core::Sprintf("invalid boolean flag %s: %v", name, st.error()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" passes "-5" as the value.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Error("flag needs an argument: -" + name);
    auto st = v->Set(value);
    if (!st.ok()) return Error(core::Sprintf("invalid value %q for flag -%s: %s", shown(), name, why(st)));
  }
  // Reached only after the value accepted the text, so a failed option is not marked as set.
  actual_.insert(name);
  return true;
}

Status FlagSet::Set(const std::string& name, std::string_view value) {
  auto it = formal_.find(name);
  // IsNoSuchFlag in config_parse.cpp recognises this error by its words "no such flag"; the two
  // must change together.
  if (it == formal_.end()) return Error(core::Sprintf("no such flag -%v", name));
  auto st = it->second.value->Set(value);
  if (!st.ok()) return st;
  actual_.insert(name);
  return core::Ok();
}

const FlagSet::Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_)
    if (actual_.count(name)) fn(f);
}

}  // namespace qz::config
