/*
 * Fetches pages of parameters from AWS Systems Manager over signed HTTPS or a configured endpoint,
 * without the AWS SDK. The first request resolves region, endpoint and credentials and keeps them;
 * credentials come from a chain of sources in which the first complete key pair wins. Each page
 * request is then built as JSON, signed with Signature Version 4, sent, and its answer parsed into
 * names, values and a continuation token. The signing functions build on one another from a single
 * input record, so the headers and body described there must be the ones sent. Environment,
 * fetching and clock can be replaced through the Env record.
 */
#include "net/ssm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/kit/gofmt.h"
#include "net/client.h"
#include "net/netsetup.h"
#include "net/transport.h"
#include "net/url.h"

namespace qz::ssm {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: byte 0x5a gives "5a".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Header values are trimmed and inner runs of blanks become one.
std::string CanonicalValue(const std::string& v) {
  std::string out;
  // A blank is remembered, not written, until another character follows. Leading and trailing runs
  // therefore vanish, and "  a \t b " becomes "a b".
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Each path segment URI-encoded (unreserved characters and "/" kept).
std::string CanonicalPath(const std::string& path) {
  // The signature needs a path even when the URL has none.
  if (path.empty()) return "/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      // Upper-case hex, as the signing rules demand: a space becomes "%20", and a "%" already in
      // the path becomes "%25". Four bytes hold the sign, two digits and the terminator.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> SortedHeaders(const SigningInput& in) {
  // The map does the sorting, by lower-case name, and brings together names that differ in case
  // only. Repeated headers are joined with a comma in the order given.
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : in.headers) {
    std::string name = Lower(k);
    std::string value = CanonicalValue(v);
    auto it = m.find(name);
    if (it == m.end()) {
      m.emplace(name, value);
    } else {
      it->second += "," + value;
    }
  }
  return {m.begin(), m.end()};
}

std::string Scope(const SigningInput& in) {
  // The first eight characters of amzDate are the day. Signature uses the same day for its key, so
  // the two cannot drift apart within one input.
  return in.amzDate.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

std::optional<std::string> RealGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(const Env& env, const std::string& name) {
  // An injected lookup replaces the process environment entirely. Unset and empty variables look
  // the same to callers: both give "".
  auto v = env.getenv ? env.getenv(name) : RealGetenv(name);
  return v ? *v : "";
}

std::string Home(const Env& env) { return Get(env, "HOME"); }

std::string ProfileName(const Env& env) {
  std::string p = Get(env, "AWS_PROFILE");
  if (p.empty()) p = Get(env, "AWS_DEFAULT_PROFILE");
  return p.empty() ? "default" : p;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The keys of one section of an INI file ("" section name: none found).
std::map<std::string, std::string> IniSection(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  // An unreadable file gives the same empty map as a missing section, so callers simply move on to
  // their next source.
  if (!in) return out;
  std::string line, current;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = Trim(t.substr(1, t.size() - 2));
      // A section that occurs twice is merged, and for a repeated key the last value wins.
      inSection = current == section;
      continue;
    }
    if (!inSection) continue;
    // Splits at the first "=", so a value may contain more of them: "aws_session_token = ab=="
    // yields "ab==".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Keys are stored in lower case, which is why FromKeys and ResolveRegion look them up that
    // way.
    out[Lower(Trim(t.substr(0, eq)))] = Trim(t.substr(eq + 1));
  }
  return out;
}

std::string ConfigFile(const Env& env) {
  std::string f = Get(env, "AWS_CONFIG_FILE");
  return f.empty() ? Home(env) + "/.aws/config" : f;
}

// The config file names its sections "default" and "profile <name>".
std::map<std::string, std::string> ConfigProfile(const Env& env) {
  std::string p = ProfileName(env);
  auto m = IniSection(ConfigFile(env), p == "default" ? "default" : "profile " + p);
  // "[profile default]" is accepted too, but just when "[default]" is missing or has no keys.
  if (m.empty() && p == "default") m = IniSection(ConfigFile(env), "profile default");
  return m;
}

// A direct request (no proxy) for the credential endpoints.
core::Result<FetchAnswer> RealFetch(const std::string& method, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    core::Duration timeout) {
  // No proxy function is set in these options, which is what makes the request direct. The same
  // limit is applied to the separate phases and to the client.
  xnet::TransportOptions o;
  o.timeouts.dial = timeout;
  o.timeouts.tlsHandshake = timeout;
  o.timeouts.responseHeader = timeout;
  o.timeouts.client = timeout;
  auto transport = std::make_shared<xnet::Transport>(o);
  xnet::HttpClient http(transport, timeout);
  // A PUT carries an empty body, other methods none.
  auto req = xnet::NewRequest(method, url, method == "PUT" ? std::optional<std::string>("") : std::nullopt);
  if (!req.ok()) return req.error();
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  auto r = http.Do(*req);
  if (r.err) return *r.err;
  FetchAnswer a;
  a.status = r.resp->statusCode;
  char buf[8192];
  for (;;) {
    auto n = r.resp->body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    a.body.append(buf, *n);
    // Tested after the append, so the text may pass 64 KiB by part of one buffer before the fetch
    // gives up.
    if (a.body.size() > 64 * 1024) return core::Error("answer too large");
  }
  return a;
}

FetchFunc Fetcher(const Env& env) { return env.fetch ? env.fetch : FetchFunc(RealFetch); }

// The session token is not required, since long-term keys have none.
bool Complete(const Credentials& c) { return !c.accessKeyId.empty() && !c.secretAccessKey.empty(); }

std::optional<Credentials> FromKeys(const std::map<std::string, std::string>& m, const std::string& source) {
  Credentials c;
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  c.accessKeyId = get("aws_access_key_id");
  c.secretAccessKey = get("aws_secret_access_key");
  c.sessionToken = get("aws_session_token");
  c.source = source;
  // Half a key pair counts as none, so the chain goes on to the next source.
  if (!Complete(c)) return std::nullopt;
  return c;
}

// The JSON answer of the container and instance-metadata endpoints.
std::optional<Credentials> FromJson(const std::string& body, const std::string& source) {
  // Exceptions are switched off here; bad JSON comes back as a discarded value and ends as "no
  // credentials".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Credentials c;
  // A missing member or one that is not a string reads as "", which Complete then rejects for the
  // two keys.
  auto get = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  c.accessKeyId = get("AccessKeyId");
  c.secretAccessKey = get("SecretAccessKey");
  c.sessionToken = get("Token");
  c.source = source;
  if (!Complete(c)) return std::nullopt;
  return c;
}

// A full container URI must stay on this host or use TLS.
bool AllowedContainerURL(const std::string& raw) {
  auto u = xnet::ParseURL(raw);
  if (!u.ok()) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  std::string h = u->Hostname();
  return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" || h == "169.254.170.2" || h == "169.254.170.23";
}

// Has three outcomes: an empty optional when neither URI variable is set, credentials, or an
// error. Once a URI is configured, each failure is an error, which stops the chain in
// ResolveCredentials before instance metadata is tried.
core::Result<std::optional<Credentials>> FromContainer(const Env& env) {
  std::string rel = Get(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  std::string full = Get(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  std::string url;
  // The relative form wins when both variables are set.
  if (!rel.empty()) {
    url = "http://169.254.170.2" + rel;
  } else if (!full.empty()) {
    if (!AllowedContainerURL(full)) {
      return core::Error("container credentials: the full URI must be https or on a loopback address");
    }
    url = full;
  } else {
    return std::optional<Credentials>();
  }
  std::vector<std::pair<std::string, std::string>> headers;
  std::string token = Get(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  std::string tokenFile = Get(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  // The token variable goes before the file, of which the first line is used. Trimming matters
  // because a stray carriage return would end up in the header.
  if (token.empty() && !tokenFile.empty()) {
    std::ifstream in(tokenFile);
    std::getline(in, token);
    token = Trim(token);
  }
  if (!token.empty()) headers.emplace_back("Authorization", token);
  auto a = Fetcher(env)("GET", url, headers, std::chrono::seconds(5));
  if (!a.ok()) return core::Error("container credentials: " + a.error().Text());
  if (a->status != 200) return core::Error(core::Sprintf("container credentials: status %d", a->status));
  auto c = FromJson(a->body, "container endpoint");
  if (!c) return core::Error("container credentials: the answer holds no keys");
  return c;
}

// IMDSv2: a session token, the role name, then the role's credentials.
core::Result<std::optional<Credentials>> FromInstanceMetadata(const Env& env) {
  // Compared in lower case, so "TRUE" disables the lookup as well.
  if (Lower(Get(env, "AWS_EC2_METADATA_DISABLED")) == "true") return std::optional<Credentials>();
  std::string base = Get(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Kept short because on a machine without this service the address may not answer at all, and
  // each fetch could wait that long.
  const auto limit = std::chrono::seconds(1);
  auto fetch = Fetcher(env);
  auto tok = fetch("PUT", base + "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, limit);
  // A failure here means "not on such a machine" and not an error, so the chain ends with its own
  // message.
  if (!tok.ok() || tok->status != 200 || tok->body.empty()) return std::optional<Credentials>();
  std::vector<std::pair<std::string, std::string>> h = {{"X-aws-ec2-metadata-token", tok->body}};
  auto role = fetch("GET", base + "/latest/meta-data/iam/security-credentials/", h, limit);
  if (!role.ok() || role->status != 200) return std::optional<Credentials>();
  // The answer may list several roles, one per line; the first is taken. Without a newline, find
  // gives npos and substr keeps the whole text.
  std::string name = Trim(role->body.substr(0, role->body.find('\n')));
  // The name becomes the last path segment of the next URL, so a slash in it is refused.
  if (name.empty() || name.find('/') != std::string::npos) return std::optional<Credentials>();
  auto creds = fetch("GET", base + "/latest/meta-data/iam/security-credentials/" + name, h, limit);
  if (!creds.ok() || creds->status != 200) return std::optional<Credentials>();
  auto c = FromJson(creds->body, "instance metadata");
  // By now a role has been found and its document fetched, so missing keys are reported and not
  // passed over.
  if (!c) return core::Error("instance metadata: the answer holds no keys");
  return c;
}

// The error text of an answer: the exception's type and a short, printable message.
std::string ServiceError(int status, const std::string& body) {
  std::string type = "UnknownError", message;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (j.contains("__type") && j["__type"].is_string()) type = j["__type"].get<std::string>();
    // Both spellings are looked up; if both are present, the capitalised one wins because it is
    // read last.
    for (const char* k : {"message", "Message"}) {
      if (j.contains(k) && j[k].is_string()) message = j[k].get<std::string>();
    }
  }
  // The type may carry a namespace: "com.amazonaws.ssm#AccessDeniedException" is cut to
  // "AccessDeniedException".
  auto hash = type.rfind('#');
  if (hash != std::string::npos) type = type.substr(hash + 1);
  auto clean = [](std::string s) {
    // Cuts at 200 bytes, then replaces each byte outside printable ASCII with a dot, so a line
    // break in the answer cannot split a log line and a multi-byte character turns into several
    // dots.
    if (s.size() > 200) s = s.substr(0, 200) + "...";
    for (char& c : s) {
      if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    }
    return s;
  };
  std::string out = "ssm: GetParametersByPath: " + clean(type);
  if (!message.empty()) out += ": " + clean(message);
  return out + core::Sprintf(" (status code: %d)", status);
}

}  // namespace

std::string HexSha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// Returns the 32 raw bytes, not hex, because Signature feeds each result into the next step as its
// key.
std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string SignedHeaders(const SigningInput& in) {
  std::string out;
  // Uses the same sorted list as CanonicalRequest, so names and header lines agree in order. A
  // request without a session token gives "content-type;host;x-amz-date;x-amz-target".
  for (const auto& [k, _] : SortedHeaders(in)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string CanonicalRequest(const SigningInput& in) {
  std::string headers;
  // Each header line ends with a newline and one more is added after the block, which gives the
  // blank line the format requires. The query is inserted as it stands, so it must already be in
  // canonical form.
  for (const auto& [k, v] : SortedHeaders(in)) headers += k + ":" + v + "\n";
  return in.method + "\n" + CanonicalPath(in.path) + "\n" + in.query + "\n" + headers + "\n" + SignedHeaders(in) +
         "\n" + HexSha256(in.payload);
}

std::string StringToSign(const SigningInput& in) {
  return "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + Scope(in) + "\n" + HexSha256(CanonicalRequest(in));
}

std::string Signature(const SigningInput& in, const std::string& secretAccessKey) {
  // The signing key is derived in four steps, from day, region, service and a fixed word. Order
  // matters, as the server repeats the same chain; a key for one day or region is useless for
  // another.
  std::string k = HmacSha256("AWS4" + secretAccessKey, in.amzDate.substr(0, 8));
  k = HmacSha256(k, in.region);
  k = HmacSha256(k, in.service);
  k = HmacSha256(k, "aws4_request");
  std::string sig = HmacSha256(k, StringToSign(in));
  return Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string Authorization(const SigningInput& in, const Credentials& creds) {
  // The scope shown here has to equal the one inside the string to sign; both come from Scope.
  return "AWS4-HMAC-SHA256 Credential=" + creds.accessKeyId + "/" + Scope(in) + ", SignedHeaders=" +
         SignedHeaders(in) + ", Signature=" + Signature(in, creds.secretAccessKey);
}

std::string AmzDate(core::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  // The format ends in "Z", so the time must be UTC; local time would make the signature look too
  // old or too new.
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

core::Result<std::string> ResolveRegion(const Env& env) {
  for (const char* v : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string r = Get(env, v);
    if (!r.empty()) return r;
  }
  auto m = ConfigProfile(env);
  auto it = m.find("region");
  // An empty region in the profile counts as missing.
  if (it != m.end() && !it->second.empty()) return it->second;
  return core::Error(
      "MissingRegion: could not find region configuration (set AWS_REGION, AWS_DEFAULT_REGION or the profile's "
      "region in the AWS config file)");
}

core::Result<Credentials> ResolveCredentials(const Env& env) {
  Credentials c;
  c.accessKeyId = Get(env, "AWS_ACCESS_KEY_ID");
  // Key ID and secret each have an older variable name, tried separately when the usual one is
  // empty.
  if (c.accessKeyId.empty()) c.accessKeyId = Get(env, "AWS_ACCESS_KEY");
  c.secretAccessKey = Get(env, "AWS_SECRET_ACCESS_KEY");
  if (c.secretAccessKey.empty()) c.secretAccessKey = Get(env, "AWS_SECRET_KEY");
  c.sessionToken = Get(env, "AWS_SESSION_TOKEN");
  c.source = "environment";
  // An incomplete pair is dropped as a whole, session token included; the sources below start
  // afresh, so keys from different sources do not mix.
  if (Complete(c)) return c;

  std::string credFile = Get(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (credFile.empty()) credFile = Home(env) + "/.aws/credentials";
  if (auto f = FromKeys(IniSection(credFile, ProfileName(env)), "shared credentials file")) return *f;
  if (auto f = FromKeys(ConfigProfile(env), "config file")) return *f;

  auto container = FromContainer(env);
  // An error differs from "nothing here": it ends the search, so a broken container set-up is
  // reported and not hidden by a later source.
  if (!container.ok()) return container.error();
  if (*container) return **container;

  auto imds = FromInstanceMetadata(env);
  if (!imds.ok()) return imds.error();
  if (*imds) return **imds;
  return core::Error(
      "NoCredentialProviders: no valid providers in chain (environment, shared credentials and config files, "
      "container endpoint, instance metadata)");
}

std::string Endpoint(const Env& env, const std::string& region) {
  std::string e = Get(env, "AWS_ENDPOINT_URL_SSM");
  if (e.empty()) e = Get(env, "AWS_ENDPOINT_URL");
  // A configured endpoint is used exactly as given, without the region being inserted; the region
  // still enters the signature.
  if (!e.empty()) return e;
  return "https://ssm." + region + ".amazonaws.com";
}

Client::Client(Env env) : env_(std::move(env)) {}

core::Status Client::Prepare() {
  if (prepared_) return core::Ok();
  auto region = ResolveRegion(env_);
  if (!region.ok()) return region.error();
  auto creds = ResolveCredentials(env_);
  if (!creds.ok()) return creds.error();
  // Members are assigned once both lookups have succeeded, so a failed attempt leaves the client
  // unprepared and the next call tries again.
  region_ = *region;
  endpoint_ = Endpoint(env_, region_);
  creds_ = *creds;
  prepared_ = true;
  return core::Ok();
}

core::Result<config::ParameterPage> Client::GetParametersByPath(const config::ParameterRequest& request) {
  if (auto st = Prepare(); !st.ok()) return st.error();
  nlohmann::json body = {{"Path", request.path}, {"WithDecryption", request.with_decryption}};
  // The first page has no token, and the member is then left out instead of being sent empty.
  if (!request.next_token.empty()) body["NextToken"] = request.next_token;
  // Invalid UTF-8 is replaced, where the default handler would throw. This one string is both
  // hashed and sent; serialising a second time could break the match.
  std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto url = xnet::ParseURL(endpoint_);
  if (!url.ok()) return core::Error("ssm: bad endpoint URL: " + url.error().Text());
  // Set in the URL itself, so that the request and the signed path both say "/".
  if (url->path.empty()) url->path = "/";
  const core::Clock& clock = env_.clock ? *env_.clock : core::ProcessClock();

  SigningInput in;
  in.method = "POST";
  in.path = url->path;
  in.region = region_;
  in.service = "ssm";
  in.amzDate = AmzDate(clock.Now());
  in.payload = payload;
  // Whatever is listed here is signed, and so has to reach the server with the same value.
  in.headers = {{"Host", url->host},
                {"Content-Type", "application/x-amz-json-1.1"},
                {"X-Amz-Date", in.amzDate},
                {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  // Temporary keys are refused without their token; added before signing, so it is covered too.
  if (!creds_.sessionToken.empty()) in.headers.emplace_back("X-Amz-Security-Token", creds_.sessionToken);

  auto req = xnet::NewRequest("POST", url->String(), payload);
  if (!req.ok()) return req.error();
  for (const auto& [k, v] : in.headers) {
    // Host is signed but not set by hand; it has to go out as the host of the request's URL.
    if (k != "Host") req->header.Set(k, v);
  }
  // Comes last because it is computed from the headers above and is not itself signed.
  req->header.Set("Authorization", Authorization(in, creds_));

  // Before the agent's own network set-up: system roots and the environment's proxy rule.
  static auto transport = [] {
    xnet::TransportOptions o;
    o.timeouts.dial = std::chrono::seconds(30);
    o.timeouts.client = std::chrono::seconds(60);
    o.proxy = xnet::ProxyFromEnvironment();
    return std::make_shared<xnet::Transport>(o);
  }();
  xnet::HttpClient http(transport, std::chrono::seconds(60));
  auto r = http.Do(*req);
  if (r.err) return core::Error("ssm: GetParametersByPath: " + r.err->Text());
  std::string answer;
  char buf[16384];
  for (;;) {
    // The body is read before the status is looked at, because a failed request explains itself
    // there.
    auto n = r.resp->body->Read(buf, sizeof buf);
    if (!n.ok()) return core::Error("ssm: GetParametersByPath: reading the answer: " + n.error().Text());
    if (*n == 0) break;
    answer.append(buf, *n);
    if (answer.size() > kMaxAnswerBytes) return core::Error("ssm: GetParametersByPath: answer larger than 1 MiB");
  }
  if (r.resp->statusCode != 200) return core::Error(ServiceError(r.resp->statusCode, answer));

  return ParsePage(answer);
}

core::Result<config::ParameterPage> ParsePage(const std::string& answer) {
  auto j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Error("ssm: GetParametersByPath: the answer is not a JSON object");
  config::ParameterPage page;
  // An absent or null list is an empty page and not an error; any other type that is not an array
  // is refused.
  if (j.contains("Parameters") && !j["Parameters"].is_null()) {
    if (!j["Parameters"].is_array()) return core::Error("ssm: GetParametersByPath: Parameters is not a list");
    for (const auto& p : j["Parameters"]) {
      // One nameless entry fails the whole page, so a caller does not get a partial list without
      // noticing.
      if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string()) {
        return core::Error("ssm: GetParametersByPath: a parameter without a name");
      }
      config::Parameter out;
      out.name = p["Name"].get<std::string>();
      // A missing value is tolerated, unlike a missing name: the parameter is kept with its
      // default value.
      if (p.contains("Value") && p["Value"].is_string()) out.value = p["Value"].get<std::string>();
      page.parameters.push_back(std::move(out));
    }
  }
  // Sent back as NextToken in a later request; without one in the answer, next_token keeps its
  // default.
  if (j.contains("NextToken") && j["NextToken"].is_string()) page.next_token = j["NextToken"].get<std::string>();
  return page;
}

core::Result<std::shared_ptr<config::ParameterStore>> NewParameterStore() {
  // Nothing is looked up yet: region and keys are resolved at the first page request, so a missing
  // configuration shows up there and not here.
  return std::shared_ptr<config::ParameterStore>(std::make_shared<Client>());
}

}  // namespace qz::ssm
