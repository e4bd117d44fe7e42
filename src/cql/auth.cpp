// Connection start-up and authentication: no events, only the login user of the connection.
#include <mutex>
#include <set>

#include "core/log/log.h"
#include "digest/passwords.h"
#include "cql/auth.h"
#include "cql/processors.h"
#include "cql/redact.h"

namespace qz::cstar {

namespace {

// The authenticator classes named so far, held to a bound: names come from the wire.
std::mutex g_authMu;
std::set<std::string>& KnownAuthenticators() {
  static std::set<std::string> s{"org.apache.cassandra.auth.PasswordAuthenticator"};
  return s;
}

class dtOptions final : public pendingState {
 public:
  void getQueryEvents(const CassaConnectionState&, std::vector<query::EventPtr>&) override {}
  procResponseAction processResponse(const response*, CassaConnectionState&) override { return actionDrop; }
};

class dtStartup final : public pendingState {
 public:
  void getQueryEvents(const CassaConnectionState&, std::vector<query::EventPtr>&) override {}
  procResponseAction processResponse(const response*, CassaConnectionState&) override { return actionDrop; }
};

class dtAuthResponse final : public pendingState {
 public:
  explicit dtAuthResponse(std::string u) : user(std::move(u)) {}
  std::string user;
  void getQueryEvents(const CassaConnectionState&, std::vector<query::EventPtr>&) override {}
  procResponseAction processResponse(const response* rsp, CassaConnectionState& c) override {
    auto ok = dynamic_cast<const dtAuthSuccess*>(rsp);
    if (ok && ok->success && !user.empty()) {
      c.user = user;
      log::Debugf("!!!!! procAuthResponse OK user [%s]", user);
    } else {
      log::Debugln("!!!!! procAuthResponse failure");
    }
    return actionDrop;
  }
};

// Whether a start-up option may hold a credential: the digester's rule for credential names
// (password, passwd, pwd, secret, token, credential), and besides, in any letter case, names that
// hold "pass", "auth" or "key" (PASSWORD, AUTH_TOKEN, API_KEY, ...).
bool SecretOption(std::string_view key) {
  if (digest::IsCredentialName(key)) return true;
  static constexpr std::string_view kParts[] = {"pass", "auth", "key"};
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  for (std::string_view part : kParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string StartupOptionsText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k;
    out += ':';
    out += SecretOption(k) ? kPasswordMask : std::string_view(v);
  }
  return out + "]";
}

size_t KnownAuthenticatorCount() {
  std::lock_guard<std::mutex> g(g_authMu);
  return KnownAuthenticators().size();
}

pendingPtr procOptions(cassaFrame& frm) {
  if (!frm.body.empty()) return nullptr;
  return std::make_unique<dtOptions>();
}

responsePtr procSupported(cassaFrame&) { return nullptr; }

pendingPtr procStartup(cassaFrame& frm) {
  auto m = readStringMap(frm.body);
  if (m.ok()) {
    log::Debugf("!!!!! STARTUP stream=%d %v %v", frm.stream, StartupOptionsText(m->items), "<nil>");
  } else {
    log::Debugf("!!!!! STARTUP stream=%d %v %v", frm.stream, "map[]", m.error());
  }
  return std::make_unique<dtStartup>();
}

responsePtr procReady(cassaFrame& frm) {
  log::Debugf("!!!!! procReady stream=%d", frm.stream);
  return nullptr;
}

responsePtr procAuthenticate(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto cls = r.String();
  if (!cls.ok()) {
    log::Debugf("!!!!! procAuthenticate stream=%d malformed", frm.stream);
    return nullptr;
  }
  const std::string name(AsText(*cls));
  // The class name comes from the wire: quoted, so it cannot forge log lines. A new name is
  // logged at INFO while the set has room; past its bound, names are only shown at DEBUG.
  bool added = false;
  {
    std::lock_guard<std::mutex> g(g_authMu);
    auto& known = KnownAuthenticators();
    if (known.size() < kMaxKnownAuthenticators && !known.count(name)) added = known.insert(name).second;
  }
  // Bytes after the class are never shown, only how many there are.
  const size_t extra = r.Rest().size();
  if (added) {
    log::Printf("!!!!! procAuthenticate stream=%d class=[%s] extra %d bytes", frm.stream, core::Quote(name), extra);
  } else {
    log::Debugf("!!!!! procAuthenticate stream=%d class=[%s] extra %d bytes", frm.stream, core::Quote(name), extra);
  }
  return nullptr;
}

pendingPtr procAuthResponse(cassaFrame& frm) {
  BodyReader r(frm.body);
  auto tok = r.Bytes();
  // SASL PLAIN: authzid (empty) 0 user 0 password. Only the user is taken; the token is never
  // logged, only its length.
  if (tok.ok() && r.AtEnd()) {
    const auto t = AsText(tok->data);
    if (t.size() >= 3 && t[0] == '\0') {
      const size_t p = t.find('\0', 1);
      if (p != std::string_view::npos && p >= 2) {
        std::string user(t.substr(1, p - 1));
        log::Debugf("!!!!! procAuthResponse stream=%d user=[%s]", frm.stream, core::Quote(user));
        return std::make_unique<dtAuthResponse>(std::move(user));
      }
    }
  }
  log::Debugf("!!!!! procAuthResponse stream=%d %v", frm.stream, frm.body.size());
  return std::make_unique<dtAuthResponse>("");
}

responsePtr procAuthChallenge(cassaFrame& frm) {
  log::Debugf("!!!!! procAuthChallenge stream=%d %v", frm.stream, frm.body.size());
  return nullptr;
}

responsePtr procAuthSuccess(cassaFrame& frm) {
  log::Debugf("!!!!! procAuthSuccess stream=%d %v", frm.stream, frm.body.size());
  auto s = std::make_unique<dtAuthSuccess>();
  s->success = true;
  return s;
}

}  // namespace qz::cstar
