// The parameter-store client: SigV4 against botocore's signer, the credential and region
// chains, and GetParametersByPath against tools/ssm/fake_ssm.py on loopback (which checks
// every signature with botocore). No test reaches an instance-metadata or AWS address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "common/peers.h"
#include "core/config/config.h"
#include "net/ssm.h"

namespace qz::ssm {
namespace {

using nlohmann::json;

// Checks request signing, the lookup of region, endpoint and credentials, and paged parameter
// reads, with Python tools as the reference. RunCommand collects a tool's standard output, which
// the signing tests compare or search. The FakeSsm fixture writes a JSON description of keys and
// parameters, starts one server process for the suite and learns its two ports from the first line
// it prints. Its tests then send requests through Client, directly or by way of config::Config,
// and read the server's request log to see what was sent. Tests that need botocore are skipped
// where it can't be imported.
std::string RunCommand(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  // This is the raw status from pclose, not an exit code, though zero still means a clean exit. It
  // stays untouched if popen fails, so a caller should preset it to a failing value.
  if (rc) *rc = status;
  return out;
}

// Both modules must import, since the self-test uses boto3 as well. The shell's error output is
// discarded, so a missing module just gives a non-zero status.
bool HaveBotocore() { return std::system("/usr/bin/python3 -c 'import botocore, boto3' 2>/dev/null") == 0; }

TEST(SigV4, MatchesBotocore) {
  if (!HaveBotocore()) GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps)";
  std::string out = RunCommand("/usr/bin/python3 " + testpeers::SourceDir() + "/tools/ssm/sigv4_vectors.py");
  std::istringstream in(out);
  std::string line;
  int cases = 0;
  // The script prints one JSON object per line, each holding the inputs and the expected result of
  // every signing stage.
  while (std::getline(in, line)) {
    json v = json::parse(line);
    SigningInput s;
    s.method = v["method"];
    s.path = v["path"];
    for (const auto& h : v["headers"]) s.headers.emplace_back(h[0], h[1]);
    s.payload = v["payload"];
    s.region = v["region"];
    s.service = v["service"];
    s.amzDate = v["amz_date"];
    std::string name = v["name"];
    // The stages are compared one by one because each feeds the next: the first mismatch shows
    // where the signing went astray, which the final signature alone would not tell.
    EXPECT_EQ(CanonicalRequest(s), v["canonical"].get<std::string>()) << name;
    EXPECT_EQ(StringToSign(s), v["string_to_sign"].get<std::string>()) << name;
    EXPECT_EQ(Signature(s, v["secret"]), v["signature"].get<std::string>()) << name;
    Credentials c{v["key_id"], v["secret"], v["token"], "test"};
    std::string auth = Authorization(s, c);
    // The credential scope takes the first eight characters of the timestamp, so
    // "20240102T030405Z" gives "20240102".
    EXPECT_EQ(auth, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + s.amzDate.substr(0, 8) + "/" + s.region + "/" +
                        s.service + "/aws4_request, SignedHeaders=" + SignedHeaders(s) +
                        ", Signature=" + v["signature"].get<std::string>())
        << name;
    ++cases;
  }
  // Without this count a script that printed nothing would pass, as the loop would not run at all.
  EXPECT_EQ(cases, 3) << out;
  // 1704164645 seconds after the epoch is 2 January 2024, 03:04:05 UTC.
  EXPECT_EQ(AmzDate(core::WallTime(std::chrono::seconds(1704164645))), "20240102T030405Z");
}

TEST(SigV4, FakeServerSelfTestWithBoto3) {
  if (!HaveBotocore()) GTEST_SKIP() << "python3-botocore/boto3 are not installed (scripts/install-deps)";
  const std::string& d = testpeers::TestCerts();
  // Starts as a failure so that a command that could not be launched doesn't pass the check below.
  int rc = -1;
  std::string out = RunCommand("/usr/bin/python3 " + testpeers::SourceDir() + "/tools/ssm/fake_ssm.py --self-test --cert " + d +
                            "/leaf.pem --key " + d + "/leaf.key --ca " + d + "/ca.pem 2>&1",
                        &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("fake_ssm self-test: ok"), std::string::npos) << out;
}

TEST(Chains, RegionAndEndpoint) {
  testpeers::TempDir dir;
  std::string cfgFile = dir.path() + "/config";
  // In this file a named profile's section carries the word "profile" and the default one doesn't.
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // first lookup.
  std::ofstream(cfgFile) << "[default]\nregion = eu-north-1\n\n[profile work]\nregion=ap-south-1\n";
  // The rows remove one source at a time, which shows the order: AWS_REGION, AWS_DEFAULT_REGION,
  // then the config file. An unknown profile is an error and doesn't fall back to the default
  // section.
  struct {
    std::map<std::string, std::string> env;
    const char* want;  // nullptr: the error
  } cases[] = {
      {{{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "eu-west-1"}, {"AWS_CONFIG_FILE", cfgFile}}, "us-west-2"},
      {{{"AWS_DEFAULT_REGION", "eu-west-1"}, {"AWS_CONFIG_FILE", cfgFile}}, "eu-west-1"},
      {{{"AWS_CONFIG_FILE", cfgFile}}, "eu-north-1"},
      {{{"AWS_CONFIG_FILE", cfgFile}, {"AWS_PROFILE", "work"}}, "ap-south-1"},
      {{{"AWS_CONFIG_FILE", cfgFile}, {"AWS_PROFILE", "none"}}, nullptr},
      {{{"HOME", dir.path()}}, nullptr},
  };
  for (const auto& c : cases) {
    Env env;
    auto vars = c.env;
    env.getenv = [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    auto r = ResolveRegion(env);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text().rfind("MissingRegion: could not find region configuration", 0), 0u);
    }
  }
  Env env;
  std::map<std::string, std::string> vars;
  // Captured by reference, unlike in the loop above, so the variables added below become visible
  // through the same Env.
  env.getenv = [&vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(Endpoint(env, "eu-west-1"), "https://ssm.eu-west-1.amazonaws.com");
  // The variables are added from general to specific: the general endpoint replaces the regional
  // address, and the one for SSM then wins over the general one.
  vars["AWS_ENDPOINT_URL"] = "https://127.0.0.1:1";
  EXPECT_EQ(Endpoint(env, "eu-west-1"), "https://127.0.0.1:1");
  vars["AWS_ENDPOINT_URL_SSM"] = "https://127.0.0.1:2";
  EXPECT_EQ(Endpoint(env, "eu-west-1"), "https://127.0.0.1:2");
}

// fake_ssm on loopback with one fixture for the whole suite.
class FakeSsm : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. On a machine without botocore it returns early and
  // leaves proc_ null, which SetUp takes as the sign to skip.
  static void SetUpTestSuite() {
    if (!HaveBotocore()) return;
    const std::string& d = testpeers::TestCerts();
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);  // the system roots, as the client uses them
    dir_ = new testpeers::TempDir();
    json fx;
    // Each credential source has a key of its own, so the key ID in a logged request tells which
    // source the client used.
    fx["keys"] = {{"AKENV", {{"secret", "secret-env"}, {"token", "token-env"}}},
                  {"AKFILE", {{"secret", "secret-file"}}},
                  {"AKCFG", {{"secret", "secret-cfg"}}},
                  {"AKCONT", {{"secret", "secret-cont"}, {"token", "token-cont"}}},
                  {"AKIMDS", {{"secret", "secret-imds"}, {"token", "token-imds"}}}};
    json params = json::object();
    for (int i = 0; i < 25; ++i) params["/qz/a/opt-" + std::to_string(i)] = "value-" + std::to_string(i);
    params["/qz/a/host-id"] = "42";
    // Shares its last name part with a parameter one level up. A read that descended below /qz/a/
    // would pick it up and change the number of entries.
    params["/qz/a/deeper/opt-0"] = "not directly under the path";
    // host-id exists under both paths with different values and log-dir only under the second, so
    // one parse shows both precedence and merging.
    params["/qz/b/host-id"] = "43";
    params["/qz/b/log-dir"] = "/from-b";
    params["/qz/one/opt-0"] = "only";
    fx["parameters"] = params;
    fx["page_size"] = 10;
    // These three lists tie a fault to a path, so a test chooses the failure by the prefix it asks
    // for.
    fx["deny"] = {"/qz/denied/"};
    fx["repeat_token"] = {"/qz/loop/"};
    fx["big_page"] = {"/qz/big/"};
    fx["imds"] = {{"role", "qz-role"}, {"key", "AKIMDS"}};
    fx["container"] = {{"token", "Bearer cont-auth"}, {"key", "AKCONT"}};
    std::string fixture = dir_->path() + "/fixture.json";
    // The stream closes with this statement, so the fixture is complete before the server starts
    // and reads it.
    std::ofstream(fixture) << fx.dump();
    proc_ = new testpeers::Process({"/usr/bin/python3", testpeers::SourceDir() + "/tools/ssm/fake_ssm.py", "--fixture",
                                    fixture, "--cert", d + "/leaf.pem", "--key", d + "/leaf.key"},
                                   true);
    // The server announces its ports as JSON: "port" is used for the parameter API, "meta" for the
    // metadata endpoints and the request log.
    json ports = json::parse(proc_->ReadLine());
    port_ = ports["port"].get<int>();
    meta_ = ports["meta"].get<int>();
  }
  static void TearDownTestSuite() {
    // The process goes before the directory that holds its fixture. Deleting null is harmless, so
    // this also works after a skipped start.
    delete proc_;
    delete dir_;
    proc_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!proc_) GTEST_SKIP() << "python3-botocore is not installed (scripts/install-deps)";
  }

  // The environment of a client: the fake's endpoint, a home without AWS files, metadata off.
  std::map<std::string, std::string> BaseEnv() {
    // The region is still needed with an explicit endpoint because it is part of the signature's
    // scope. Tests copy this map and override or erase single entries.
    return {{"AWS_ENDPOINT_URL_SSM", "https://127.0.0.1:" + std::to_string(port_)},
            {"AWS_REGION", "eu-west-1"},
            {"HOME", dir_->path() + "/home"},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  // The closure owns a copy of the map, so the client sees these variables and not the process
  // environment, and later edits to the caller's map have no effect on it.
  static Env MakeEnv(const std::map<std::string, std::string>& vars) {
    Env env;
    env.getenv = [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return env;
  }
  // The log keeps growing over the suite, so a test notes its size first and looks at the entries
  // from that index on.
  json Requests() { return json::parse(testpeers::HttpControl(meta_, "GET", "/requests")); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_->path() + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  // Parses with the parameter store under `prefix` through a client of `vars`.
  core::Status Parse(const std::map<std::string, std::string>& vars, const std::string& prefix,
                     std::map<std::string, std::string>* values = nullptr, config::Config* keep = nullptr) {
    config::Config local;
    // A caller that wants to query the configuration afterwards passes its own; otherwise a local
    // one is used and dropped.
    config::Config& cfg = keep ? *keep : local;
    cfg.Name = "qz-cstar-query";
    cfg.EnvPrefix = "QZ";
    cfg.ConfigFile = dir_->path() + "/none.conf";
    // Empty arguments and environment keep the test program's own settings out. Output and exit do
    // nothing, so a failing parse can't end the whole test run.
    cfg.platform.args = [] { return std::vector<std::string>{}; };
    cfg.platform.env = [] { return std::vector<std::string>{}; };
    cfg.platform.out = [](std::string_view) {};
    cfg.platform.exit = [](int) {};
    cfg.platform.new_parameter_store = [vars]() -> core::Result<std::shared_ptr<config::ParameterStore>> {
      return std::shared_ptr<config::ParameterStore>(std::make_shared<Client>(MakeEnv(vars)));
    };
    cfg.Init();
    // The configuration is given pointers to these variables, and one passed in through keep
    // outlives this call, so they can't be locals on the stack. They are shared between calls,
    // which is why values are cleared here and two parses must not overlap.
    static std::vector<std::string> opts(25);
    static uint64_t hostId = 0;
    static std::string logDir;
    hostId = 0;
    for (int i = 0; i < 25; ++i) {
      opts[i].clear();
      cfg.StringVar(&opts[i], "opt-" + std::to_string(i), "", "");
    }
    cfg.Uint64Var(&hostId, "host-id", 0, "");
    cfg.StringVar(&logDir, "log-dir", "/var/log", "");
    auto st = cfg.Parse({"--parameter-store-prefix=" + prefix});
    // Copied on failure too, so that a test can check that a failed parse left the values alone.
    if (values) {
      for (int i = 0; i < 25; ++i) (*values)["opt-" + std::to_string(i)] = opts[i];
      (*values)["host-id"] = std::to_string(hostId);
      (*values)["log-dir"] = logDir;
    }
    return st;
  }

  static testpeers::TempDir* dir_;
  static testpeers::Process* proc_;
  static int port_, meta_;
};
// Null until the server has been started; SetUp depends on that.
testpeers::TempDir* FakeSsm::dir_ = nullptr;
testpeers::Process* FakeSsm::proc_ = nullptr;
int FakeSsm::port_ = 0;
int FakeSsm::meta_ = 0;

TEST_F(FakeSsm, EveryCredentialSource) {
  // The default section holds a key the fixture doesn't list, so the row succeeds only if the
  // "work" profile is honoured.
  std::string creds = Write("credentials", "[default]\naws_access_key_id = AKWRONG\naws_secret_access_key = x\n"
                                           "[work]\naws_access_key_id = AKFILE\naws_secret_access_key = secret-file\n");
  std::string config = Write("config", "[profile cfg]\nregion = eu-west-1\naws_access_key_id = AKCFG\n"
                                       "aws_secret_access_key = secret-cfg\n");
  std::string meta = "http://127.0.0.1:" + std::to_string(meta_);
  // Each row adds one source to the base environment. The config file row also blanks AWS_REGION,
  // so its region has to come from the profile, which shows that an empty variable counts as
  // unset.
  struct {
    const char* name;
    std::map<std::string, std::string> extra;
    const char* keyId;
    const char* token;  // the security token sent, "" none
  } cases[] = {
      {"environment",
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "secret-env"}, {"AWS_SESSION_TOKEN", "token-env"}},
       "AKENV", "token-env"},
      {"shared credentials file", {{"AWS_SHARED_CREDENTIALS_FILE", creds}, {"AWS_PROFILE", "work"}}, "AKFILE", ""},
      {"config file", {{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "cfg"}, {"AWS_REGION", ""}}, "AKCFG", ""},
      {"container endpoint",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", meta + "/creds"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer cont-auth"}},
       "AKCONT", "token-cont"},
      {"instance metadata", {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", meta}},
       "AKIMDS", "token-imds"},
  };
  for (const auto& c : cases) {
    auto vars = BaseEnv();
    for (const auto& [k, v] : c.extra) vars[k] = v;
    size_t before = Requests().size();
    // A new client for each row, so credentials found for one row can't serve the next.
    Client client(MakeEnv(vars));
    auto page = client.GetParametersByPath({"/qz/one/", true, ""});
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().Text();
    ASSERT_EQ(page->parameters.size(), 1u) << c.name;
    EXPECT_EQ(page->parameters[0].name, "/qz/one/opt-0");
    EXPECT_EQ(page->parameters[0].value, "only");
    EXPECT_EQ(page->next_token, "");
    json reqs = Requests();
    json ssm;
    std::vector<std::string> metaPaths;
    // Entries are sorted by the port they arrived on: the API request is kept for its headers and
    // body, the metadata requests as "METHOD path" in order of arrival.
    for (size_t i = before; i < reqs.size(); ++i) {
      if (reqs[i]["port"] == "ssm") ssm = reqs[i];
      if (reqs[i]["port"] == "meta") metaPaths.push_back(reqs[i]["method"].get<std::string>() + " " + reqs[i]["path"].get<std::string>());
    }
    ASSERT_TRUE(ssm.is_object()) << c.name;
    std::string auth = ssm["headers"]["Authorization"];
    EXPECT_EQ(auth.rfind(std::string("AWS4-HMAC-SHA256 Credential=") + c.keyId + "/", 0), 0u) << c.name << ": " << auth;
    EXPECT_NE(auth.find("/eu-west-1/ssm/aws4_request"), std::string::npos);
    // A missing header reads as an empty string here, which is what rows without a session token
    // expect.
    EXPECT_EQ(ssm["headers"].value("X-Amz-Security-Token", ""), c.token) << c.name;
    EXPECT_EQ(ssm["headers"]["X-Amz-Target"], "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(ssm["headers"]["Content-Type"], "application/x-amz-json-1.1");
    // Compared as parsed JSON, so key order and spacing don't matter. An empty page token must be
    // left out of the body altogether.
    EXPECT_EQ(json::parse(ssm["body"].get<std::string>()), json::parse(R"({"Path":"/qz/one/","WithDecryption":true})"));
    if (std::string(c.name) == "instance metadata") {
      // The order matters: first a session token by PUT, then the role's name, then the
      // credentials of that role.
      EXPECT_EQ(metaPaths, (std::vector<std::string>{"PUT /latest/api/token",
                                                      "GET /latest/meta-data/iam/security-credentials/",
                                                      "GET /latest/meta-data/iam/security-credentials/qz-role"}));
    } else if (std::string(c.name) == "container endpoint") {
      EXPECT_EQ(metaPaths, (std::vector<std::string>{"GET /creds"}));
    } else {
      EXPECT_TRUE(metaPaths.empty()) << c.name << ": metadata is off";
    }
  }
  // A container URI off this host without TLS is refused.
  auto vars = BaseEnv();
  // Plain HTTP to a host that isn't loopback. The resolver is called directly, so the error text
  // comes without a wrapper from the client.
  vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://192.0.2.1/creds";
  auto r = ResolveCredentials(MakeEnv(vars));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "container credentials: the full URI must be https or on a loopback address");
}

TEST_F(FakeSsm, PagesAndPathsThroughTheRegistry) {
  auto vars = BaseEnv();
  vars["AWS_ACCESS_KEY_ID"] = "AKFILE";
  vars["AWS_SECRET_ACCESS_KEY"] = "secret-file";
  size_t before = Requests().size();
  std::map<std::string, std::string> values;
  config::Config cfg;
  // Two prefixes in one option, read in the order given. The client asks for "/qz/a/" although the
  // option says "/qz/a".
  auto st = Parse(vars, "/qz/a,/qz/b", &values, &cfg);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  for (int i = 0; i < 25; ++i) EXPECT_EQ(values["opt-" + std::to_string(i)], "value-" + std::to_string(i));
  EXPECT_EQ(values["host-id"], "42") << "the first path wins";
  EXPECT_EQ(values["log-dir"], "/from-b");
  // opt-24 and log-dir come from different prefixes, and both must name the parameter store as
  // their source rather than a default.
  EXPECT_EQ(cfg.SourceOf("opt-24"), "awsps");
  EXPECT_EQ(cfg.SourceOf("log-dir"), "awsps");
  json reqs = Requests();
  std::vector<json> bodies;
  // The credentials come from variables, so no metadata request is in the log and each new entry
  // has a JSON body to parse.
  for (size_t i = before; i < reqs.size(); ++i) bodies.push_back(json::parse(reqs[i]["body"].get<std::string>()));
  // 26 parameters directly under /qz/a/ (25 and host-id): 3 pages; one page for /qz/b/.
  ASSERT_EQ(bodies.size(), 4u);
  // With 10 entries a page, 26 parameters arrive as 10, 10 and 6. The first request for each path
  // has no token, so the last token of /qz/a/ must not carry over to /qz/b/.
  EXPECT_EQ(bodies[0], json::parse(R"({"Path":"/qz/a/","WithDecryption":true})"));
  EXPECT_EQ(bodies[1], json::parse(R"({"Path":"/qz/a/","WithDecryption":true,"NextToken":"page-10"})"));
  EXPECT_EQ(bodies[2], json::parse(R"({"Path":"/qz/a/","WithDecryption":true,"NextToken":"page-20"})"));
  EXPECT_EQ(bodies[3], json::parse(R"({"Path":"/qz/b/","WithDecryption":true})"));
}

TEST_F(FakeSsm, FailuresAreParseErrorsWithoutSecrets) {
  auto good = BaseEnv();
  good["AWS_ACCESS_KEY_ID"] = "AKENV";
  good["AWS_SECRET_ACCESS_KEY"] = "secret-env";
  good["AWS_SESSION_TOKEN"] = "token-env";
  // Each variant differs from the good environment in one variable, so the error can be traced to
  // that change. The one without credentials is the base environment, where metadata lookup is off
  // as well.
  auto wrongSecret = good;
  wrongSecret["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  auto noRegion = good;
  noRegion.erase("AWS_REGION");
  auto noCreds = BaseEnv();
  // In the last row /qz/a is readable and the failure comes with the second path, which is the
  // case where values could be applied halfway.
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string prefix;
    std::string want;  // the error's beginning
  } cases[] = {
      {"access denied", good, "/qz/denied",
       "ssm: GetParametersByPath: AccessDeniedException: User is not authorized to perform: ssm:GetParametersByPath on "
       "resource /qz/denied/ (status code: 400)"},
      {"no region", noRegion, "/qz/a", "MissingRegion: could not find region configuration"},
      {"no credentials", noCreds, "/qz/a", "NoCredentialProviders: no valid providers in chain"},
      {"wrong secret", wrongSecret, "/qz/a",
       "ssm: GetParametersByPath: InvalidSignatureException: The request signature we calculated does not match"},
      {"page above 1 MiB", good, "/qz/big", "ssm: GetParametersByPath: answer larger than 1 MiB"},
      {"repeated token", good, "/qz/loop", "parameter store repeated the page token under /qz/loop/"},
      {"later path fails", good, "/qz/a,/qz/denied", "ssm: GetParametersByPath: AccessDeniedException"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values;
    auto st = Parse(c.env, c.prefix, &values);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << st.error().Text();
    // "value-1" stands for parameter values and also matches "value-10" to "value-19";
    // "Signature=" would reveal a copied Authorization header.
    for (const char* secret : {"secret-env", "token-env", "not-the-secret", "value-1", "Signature="}) {
      EXPECT_EQ(st.error().Text().find(secret), std::string::npos) << c.name << " shows " << secret;
    }
    // Parse cleared the options beforehand and their default is empty, so any text here would be a
    // value that was applied despite the error.
    EXPECT_EQ(values["opt-1"], "") << c.name << ": nothing applied";
    EXPECT_EQ(values["host-id"], "0") << c.name;
  }
}

}  // namespace
}  // namespace qz::ssm
