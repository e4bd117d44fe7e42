// Profiles uploaded through SendProfile to the fake API server, taken back out of the
// recorded request and read by pprof.
#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "common/peers.h"
#include "core/kit/chan.h"
#include "core/log/log_test_util.h"
#include "core/prof/prof.h"
#include "core/prof/pprof_reader.h"
#include "net/tls.h"
#include "net/transport.h"

extern "C" {
// Spins until the process has had `signals` SIGPROFs (or 60 s have passed); returns how many.
__attribute__((noinline)) int64_t QzUploadBusy(int64_t signals) {
  uint64_t x = 3;
  int64_t seen = qz::testing::SpinUntilSigprofs(signals, [&x] {
    for (int i = 0; i < 200'000; ++i) x = x * 2862933555777941757ull + 3037000493ull;
  });
  // The empty asm statement takes x as an input, so the compiler has to work the value out.
  // Without it nothing reads x, the loop could be dropped, and the CPU samples would not land in
  // this function.
  asm volatile("" : : "r"(x));
  return seen;
}
std::vector<char>* g_uploadKept = nullptr;
// Allocates 4 MiB, above the 3 << 20 bytes (3 MiB) that the heap case asks for. The global pointer
// keeps the block alive until the profile has been taken.
__attribute__((noinline)) void QzUploadAlloc() { g_uploadKept = new std::vector<char>(4 << 20, 1); }
// The channel has capacity 0, so Recv blocks until the thread sends about 50 ms later. That is
// 50,000,000 ns, which leaves room above the block case's floor of 40'000'000.
__attribute__((noinline)) void QzUploadWait() {
  qz::core::Chan<int> c(0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.Send(1);
  });
  c.Recv();
  t.join();
}
}

namespace qz::apiclient {
namespace {

using nlohmann::json;

// Collects 6 bits per character and emits a byte once 8 are there; bits holds the number of
// waiting bits minus 8. For "Zg==", Z (25) gives bits -2, g (32) gives val 1632 and bits 4, and
// 1632 >> 4 is 102, the letter f. The first character outside the alphabet, such as the padding,
// ends decoding.
std::string Unbase64(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else break;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

class ProfileUpload : public testing::LogFixture {};

TEST_F(ProfileUpload, EveryTypeReachesTheApiAndReadsBack) {
  if (!testing::HavePprof()) GTEST_SKIP() << "go tool pprof is not installed (scripts/install-deps)";
  testpeers::FakeApi api(true);
  SetBaseURL(api.Origin() + "/api");
  auto client = NewClient("tok");
  xnet::TransportOptions o;
  auto roots = xnet::LoadCertFile(testpeers::TestCerts() + "/ca.pem");
  ASSERT_TRUE(roots.ok());
  o.tls.roots = roots.value();
  client->SetTransport(std::make_shared<xnet::Transport>(o));

  struct {
    const char* type;
    std::function<void()> during;
    const char* fn;  // a function the profile must show ("" for none)
    size_t value;    // which sample value
    int64_t atLeast;
  } cases[] = {
      // Spins until 100 of the timer's signals came (a loaded host sends fewer per CPU second);
      // nearly all land in the loop.
      {"cpu", [] { EXPECT_GE(QzUploadBusy(100), 100) << "60 s passed first"; }, "QzUploadBusy", 0, 80},
      {"heap", [] { QzUploadAlloc(); }, "QzUploadAlloc", 3, 3 << 20},
      {"block", [] { QzUploadWait(); }, "QzUploadWait", 1, 40'000'000},
      {"mutex", [] {}, "", 0, 0},
      {"goroutine", [] {}, "", 0, 0},
      {"threadcreate", [] {}, "", 0, 0},
  };
  // The loop relies on one upload per type: the first sleep runs the workload and returns true,
  // the second returns false, and Profile then ends with "prof: stopped".
  for (const auto& c : cases) {
    api.Reset();
    int sleeps = 0;
    prof::Env env;
    env.upload = [&](const std::string& type, const std::string& bytes) -> core::Status {
      ApiResult r = client->Agents.SendProfile(42, "qz-cstar-query", type, bytes);
      if (!r.ok()) return *r.Err;
      return core::Ok();
    };
    env.sleep = [&](core::Duration) {
      if (sleeps++ > 0) return false;
      c.during();
      return true;
    };
    EXPECT_EQ(prof::Profile(std::string(c.type) + "/1s", env).Text(), "prof: stopped");
    auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.type;
    EXPECT_EQ(reqs[0]["target"], std::string("/api/v2/hosts/42/agents/qz-cstar-query/profiles/") + c.type);
    // The body has two layers: a JSON string, and inside it the profile bytes in base64.
    std::string bytes = Unbase64(json::parse(reqs[0]["body"].get<std::string>()).get<std::string>());
    auto p = testing::ReadProfile(bytes);
    ASSERT_TRUE(p.ok) << c.type << ": " << p.text;
    if (*c.fn) {
      EXPECT_GE(p.Value(c.fn, c.value), c.atLeast) << c.type << "\n" << p.text;
    }
    EXPECT_NE(sink_->Joined().find(std::string("sent ") + c.type + " profile"), std::string::npos) << c.type;
  }
  // The block is freed after the loop, since the heap case needs it live while it is profiled.
  delete g_uploadKept;

  // A failed upload is a WARN line and the task goes on.
  api.Reset();
  api.Script({{"status", 500}});
  int sleeps = 0;
  prof::Env env;
  env.upload = [&](const std::string& type, const std::string& bytes) -> core::Status {
    ApiResult r = client->Agents.SendProfile(42, "qz-cstar-query", type, bytes);
    return r.ok() ? core::Ok() : core::Status(*r.Err);
  };
  // Returns true twice and then false, giving two rounds. The second request shows that the error
  // from the first did not end the task.
  env.sleep = [&](core::Duration) { return sleeps++ < 2; };
  EXPECT_EQ(prof::Profile("goroutine/1s", env).Text(), "prof: stopped");
  EXPECT_EQ(api.Requests().size(), 2u) << "the next profile after the failed one";
  EXPECT_NE(sink_->Joined().find("[WARN] pid[" + Pid() +
                                 "] error sending goroutine profile: HTTP Status Code: 500 Internal Server Error"),
            std::string::npos)
      << sink_->Joined();
  // The base URL is set by a free function and not on the client, so the default is put back for
  // whatever runs next in this process.
  SetBaseURL(kDefaultBaseURL);
}

}  // namespace
}  // namespace qz::apiclient
