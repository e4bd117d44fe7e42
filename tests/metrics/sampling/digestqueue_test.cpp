// The new-digest queue: offers, the LRU of known ids, and the sender's batches against a
// scripted API client, one tick at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/log/log_test_util.h"
#include "metrics/queries.h"

namespace qz::queries {
namespace {

// Records every batch; answers with the scripted results in order, success once they run out.
class ScriptedApi : public ApiClient {
 public:
  // Picks the outcome in a fixed order: the next scripted result, else the failEvery_ rule, else
  // success. Calls are counted only under that rule, so failEvery_ = 3 fails the first two calls
  // it covers and passes the third.
  core::Status BulkCreate(std::vector<QueryPtr> batch) override {
    std::lock_guard<std::mutex> g(mu_);
    bool ok = true;
    if (!script_.empty()) {
      ok = script_.front();
      script_.pop_front();
    } else if (failEvery_ > 0) {
      ok = (++calls_ % failEvery_) == 0;
    }
    // Comes last so that it overrides a leftover script as well as the failure rule.
    if (succeedNow_) ok = true;
    // Failed batches are recorded too, one entry in each vector per call, so batches_[i] and
    // ok_[i] describe the same call.
    batches_.push_back(batch);
    ok_.push_back(ok);
    if (!ok) return core::Error("503 Service Unavailable");
    return core::Ok();
  }
  void Script(std::initializer_list<bool> results) {
    std::lock_guard<std::mutex> g(mu_);
    // Appends, so results still waiting from an earlier call are used first.
    script_.insert(script_.end(), results);
  }
  // Fails every call but each failEvery-th.
  void FailMostly(int failEvery) {
    std::lock_guard<std::mutex> g(mu_);
    failEvery_ = failEvery;
  }
  void SucceedFromNowOn() {
    std::lock_guard<std::mutex> g(mu_);
    succeedNow_ = true;
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<size_t> out;
    for (auto& b : batches_) out.push_back(b.size());
    return out;
  }
  std::vector<std::vector<QueryPtr>> Batches() {
    std::lock_guard<std::mutex> g(mu_);
    return batches_;
  }
  std::vector<bool> Outcomes() {
    std::lock_guard<std::mutex> g(mu_);
    return ok_;
  }

 private:
  // Guards all the fields below: the queue's sender calls BulkCreate while the test thread sets
  // rules and reads records.
  std::mutex mu_;
  std::deque<bool> script_;
  int failEvery_ = 0;
  int calls_ = 0;
  bool succeedNow_ = false;
  std::vector<std::vector<QueryPtr>> batches_;
  std::vector<bool> ok_;
};

// Drives the sender in lockstep: a test puts one tick into ticks_ and waits on rounds_ until the
// afterRound hook reports that the tick was handled, so batches can be checked without sleeping.
class DigestQueueTest : public testing::LogFixture {
 protected:
  void TearDown() override {
    q_.reset();  // its sender reports to this fixture
    testing::LogFixture::TearDown();
  }
  // Builds a new API, channels and queue. A test that calls it again resets q_ first, so that the
  // old sender no longer reports into the fixture.
  void Make(uint32_t queueSize, uint32_t lru = 20000, int64_t obfuscation = 0) {
    api_ = std::make_shared<ScriptedApi>();
    ticks_ = std::make_shared<polytick::TickChan>(1);
    rounds_ = std::make_shared<core::Chan<int>>(100);
    DigestQueue::Hooks hooks;
    // The hook holds its own pointer to the channel, so it stays valid if rounds_ is replaced.
    hooks.afterRound = [r = rounds_] { r->Send(1); };
    q_ = DigestQueue::New(
        queueSize, lru, obfuscation, api_, ticks_, [this] { Record("quit", ""); },
        [this](const std::string& name, const std::string& status, const std::string& text) {
          EXPECT_EQ(name, "SendDigestsToAPI");
          Record(status, text);
        },
        hooks);
  }
  // Joins status and text with a colon, as in "Error:503 Service Unavailable"; without a text the
  // status stands alone, as in "OK".
  void Record(const std::string& status, const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    statuses_.push_back(text.empty() ? status : status + ":" + text);
  }
  std::vector<std::string> Statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
  }
  // One tick, handled.
  void Tick() {
    ASSERT_TRUE(ticks_->Send(clock_->Now()));
    // Blocks until the round is over, so after Tick() the batch and its status are already
    // recorded.
    ASSERT_TRUE(rounds_->Recv().has_value());
  }
  // Covers from to from + count - 1, so Offer(201, 10) queues 201 to 210. Each id must be new to
  // the queue, or the check fails.
  void Offer(uint64_t from, uint64_t count) {
    for (uint64_t id = from; id < from + count; ++id) {
      ASSERT_EQ(q_->QueueQueryDigest(apiclient::Query{id, {}, "", "select ?"}), QueueStatusQueued) << id;
    }
  }

  std::shared_ptr<ScriptedApi> api_;
  std::shared_ptr<polytick::TickChan> ticks_;
  std::shared_ptr<core::Chan<int>> rounds_;
  std::shared_ptr<DigestQueue> q_;
  // Members are destroyed in reverse order, so this mutex and the statuses would go before q_,
  // whose callbacks use them; hence the reset in TearDown.
  std::mutex mu_;
  std::vector<std::string> statuses_;
};

using Sizes = std::vector<size_t>;

// Id 0 and an empty text are answered as known but not stored, which is why id 6 is still accepted
// once it comes with a text.
TEST_F(DigestQueueTest, OffersAndTheMemoryOfIds) {
  Make(2, 3);
  EXPECT_EQ(q_->QueueQueryDigest({5, {}, "", "select ?"}), QueueStatusQueued);
  EXPECT_EQ(q_->QueueQueryDigest({5, {}, "", "select ?"}), QueueStatusKnown);  // before it is sent
  EXPECT_EQ(q_->QueueQueryDigest({0, {}, "", "select ?"}), QueueStatusKnown);
  EXPECT_EQ(q_->QueueQueryDigest({6, {}, "", ""}), QueueStatusKnown);
  EXPECT_EQ(q_->QueueQueryDigest({6, {}, "", "select 6"}), QueueStatusQueued);
  // Shows the queue's capacity and fill, then the LRU's capacity and its ids, newest first.
  EXPECT_EQ(q_->String(), "queue[2]:2 lru[3]:{6 5}");
  // Full: not remembered, so the next event of that query tries again.
  EXPECT_EQ(q_->QueueQueryDigest({7, {}, "", "select 7"}), QueueStatusFull);
  EXPECT_EQ(q_->QueueQueryDigest({7, {}, "", "select 7"}), QueueStatusFull);
  EXPECT_EQ(q_->String(), "queue[2]:2 lru[3]:{6 5}");
  Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({2}));
  // The tick emptied the queue, and id 7 was not remembered when it was refused, so now it is
  // accepted.
  EXPECT_EQ(q_->QueueQueryDigest({7, {}, "", "select 7"}), QueueStatusQueued);
  EXPECT_EQ(q_->String(), "queue[2]:1 lru[3]:{7 6 5}");
  auto b = api_->Batches()[0];
  EXPECT_EQ(*b[0], (apiclient::Query{5, {}, "", "select ?"}));
  EXPECT_EQ(*b[1], (apiclient::Query{6, {}, "", "select 6"}));
  q_->Close();
  // A new id offered after Close is answered as full.
  EXPECT_EQ(q_->QueueQueryDigest({8, {}, "", "select 8"}), QueueStatusFull);
  q_->Wait();
}

// 200 = 3 * 64 + 8, so four ticks empty the backlog. The fifth makes no call and adds no status
// either.
TEST_F(DigestQueueTest, ABacklogDrainsInBatchesOf64) {
  Make(500);
  Offer(1, 200);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({64, 64, 64, 8}));  // the last tick found nothing to send
  // Order is kept.
  auto batches = api_->Batches();
  EXPECT_EQ(batches[0][0]->Id, 1u);
  EXPECT_EQ(batches[3][7]->Id, 200u);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Started", "OK", "OK", "OK", "OK"}));
}

// Three full batches in a row double the size: 3 * 64 = 192, 3 * 128 = 384 and 256 make 832, which
// leaves 168 for the eighth tick and nothing for the ninth.
TEST_F(DigestQueueTest, ASteadyBacklogDoublesTheBatch) {
  Make(2000);
  Offer(1, 1000);
  for (int i = 0; i < 9; ++i) Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({64, 64, 64, 128, 128, 128, 256, 168}));
}

// Eight failures take the size from 64 to 1 in six halvings and hold it there; the ninth call
// succeeds. With 200 buffered, under half of 500, nothing is dropped on the way.
TEST_F(DigestQueueTest, FailuresHalveTheBatchDownToOneAndRetryTheSameRecords) {
  Make(500);
  Offer(1, 200);
  api_->Script({false, false, false, false, false, false, false, false});
  for (int i = 0; i < 9; ++i) Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({64, 32, 16, 8, 4, 2, 1, 1, 1}));
  // A failed batch stays at the front of the buffer, so each retry starts with id 1 again.
  for (const auto& b : api_->Batches()) EXPECT_EQ(b[0]->Id, 1u);
  auto st = Statuses();
  // "Started", eight errors and one "OK".
  ASSERT_EQ(st.size(), 10u);
  EXPECT_EQ(st[1], "Error:503 Service Unavailable");
  EXPECT_EQ(st[9], "OK");
  std::string out = sink_->Joined();
  EXPECT_NE(out.find("error sending 64 digests to the API: 503 Service Unavailable"), std::string::npos) << out;
  // Still remembered: nothing was dropped.
  EXPECT_EQ(q_->QueueQueryDigest({2, {}, "", "select ?"}), QueueStatusKnown);
}

// Half of 500 is 250, so 251 held records are one too many. The failure drops all of them, not
// just the 64 sent, and clears their ids, so that a later event can queue them again.
TEST_F(DigestQueueTest, AFailureWithMoreThanHalfTheQueueBufferedDropsAndForgetsThem) {
  Make(500);
  Offer(1, 251);
  api_->Script({false});
  Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({64}));
  EXPECT_EQ(q_->String(), "queue[500]:0 lru[20000]:{}");
  Offer(1, 1);  // queued again
  Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({64, 1}));
}

// The counterpart below the half: 200 records are kept, and the next tick retries from id 1 with
// 32.
TEST_F(DigestQueueTest, TwoHundredBufferedSurviveAFailure) {
  Make(500);
  Offer(1, 200);
  api_->Script({false});
  Tick();
  Tick();
  EXPECT_EQ(api_->Sizes(), Sizes({64, 32}));
  EXPECT_EQ(api_->Batches()[1][0]->Id, 1u);
}

TEST_F(DigestQueueTest, ObfuscationTwoSendsNoDigestText) {
  for (int64_t level : {0, 1, 2, 3}) {
    Make(10, 100, level);
    Offer(1, 1);
    Tick();
    ASSERT_EQ(api_->Sizes(), Sizes({1}));
    EXPECT_EQ(api_->Batches()[0][0]->Digest, level >= 2 ? "" : "select ?") << level;
    // Ends this level's queue before Make replaces the API and channels it works with.
    q_.reset();
  }
}

// No tick is sent, and the last batch is not bound by the size of 64. It adds no "OK", only "quit"
// and "Exited".
TEST_F(DigestQueueTest, CloseSendsEverythingHeldInOneBatch) {
  Make(500);
  Offer(1, 200);
  q_->Close();
  q_->Wait();
  EXPECT_EQ(api_->Sizes(), Sizes({200}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Started", "quit", "Exited"}));
}

TEST_F(DigestQueueTest, EndOfTicksSendsWhatIsHeldOnce) {
  Make(500);
  Offer(1, 200);
  Tick();  // 64 sent, 136 buffered
  Offer(201, 10);
  // Closing the tick channel ends the sender like Close does: the 136 buffered records and the 10
  // still queued go out as one batch of 146.
  ticks_->Close();
  q_->Wait();
  EXPECT_EQ(api_->Sizes(), Sizes({64, 146}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Started", "OK", "quit", "Exited"}));
  // Closing a queue whose sender has already ended must return as well.
  q_->Close();
}

// An API that does not answer holds the sender; offers stay quick and bounded: the queue fills
// and further digests are discarded.
TEST_F(DigestQueueTest, AHungApiCostsDigestsNotTimeOrMemory) {
  // Nothing is ever sent on this channel, so a Recv on it returns only once the test closes it.
  auto release = std::make_shared<core::Chan<int>>(0);
  class HungApi : public ApiClient {
   public:
    explicit HungApi(std::shared_ptr<core::Chan<int>> r) : r_(std::move(r)) {}
    core::Status BulkCreate(std::vector<QueryPtr>) override {
      r_->Recv();  // until closed
      return core::Error("timeout");
    }

   private:
    std::shared_ptr<core::Chan<int>> r_;
  };
  auto ticks = std::make_shared<polytick::TickChan>(1);
  auto q = DigestQueue::New(500, 20000, 0, std::make_shared<HungApi>(release), ticks);
  for (uint64_t id = 1; id <= 500; ++id) ASSERT_EQ(q->QueueQueryDigest(id, "select ?"), QueueStatusQueued);
  ticks->Send(clock_->Now());
  // The sender took the 500 into its buffer and hangs in the call.
  while (q->String().rfind("queue[500]:0 ", 0) != 0) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  int queued = 0, full = 0;
  // These ids are all new, so none is answered as known. The sender takes nothing while it hangs,
  // so 500 of the 10,000 offers refill the queue and 9,500 are refused.
  for (uint64_t id = 501; id <= 10500; ++id) {
    QueueStatus st = q->QueueQueryDigest(id, "select ?");
    queued += st == QueueStatusQueued;
    full += st == QueueStatusFull;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(queued, 500);
  EXPECT_EQ(full, 9500);
  // Must come before Wait, which would otherwise wait for a sender stuck in Recv. Later calls to
  // the API then return at once too.
  release->Close();
  q->Close();
  q->Wait();
}

// Offers race a sender whose API mostly fails: every id the queue still remembers must have gone
// out in a batch that succeeded (or in the last one at Close).
TEST_F(DigestQueueTest, RememberedIdsAreNeverLost) {
  log::SetLevel(log::ERROR);
  // The small queue makes overflow and drops likely, while the LRU has room for far more than the
  // 3,000 ids offered, so its capacity never pushes an id out.
  Make(40, 1 << 20);
  api_->FailMostly(3);
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  std::thread ticker([&] {
    while (!stop.load()) {
      ticks_->TrySend(clock_->Now());
      // Also empties rounds_, which holds 100 entries; if it filled up, the hook would block the
      // sender.
      if (rounds_->TryRecv().item) ++handled;
      std::this_thread::yield();
    }
  });
  std::mt19937_64 rng(7);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Offers go on until the sender has handled enough ticks, failures and evictions among them.
  for (int i = 0; i < 200000 || (handled.load() < 60 && std::chrono::steady_clock::now() < deadline); ++i) {
    // Gives 1 to 3000, never 0, which the queue does not accept.
    uint64_t id = 1 + rng() % 3000;
    q_->QueueQueryDigest(id, "select ?");
  }
  stop.store(true);
  // The ticker must be finished before Close, so that it sends no more ticks.
  ticker.join();
  // Set before Close, so that the final batch counts as delivered; if it failed, the ids in it
  // would look lost.
  api_->SucceedFromNowOn();
  q_->Close();
  q_->Wait();

  std::set<uint64_t> sent;
  auto batches = api_->Batches();
  auto ok = api_->Outcomes();
  ASSERT_GT(batches.size(), 10u);
  // Without a failed batch the run would prove nothing about drops and retries.
  EXPECT_NE(std::count(ok.begin(), ok.end(), false), 0);
  for (size_t i = 0; i < batches.size(); ++i) {
    if (!ok[i]) continue;
    for (const auto& q : batches[i]) sent.insert(q->Id);
  }
  // Takes the ids from the text between the braces; pop_back removes the closing one, and the
  // stream splits at the spaces.
  std::string s = q_->String();
  std::string ids = s.substr(s.find('{') + 1);
  ids.pop_back();
  std::istringstream in(ids);
  uint64_t id;
  size_t remembered = 0;
  while (in >> id) {
    ++remembered;
    // Checked in this direction only: a sent id may be forgotten, but a remembered one that was
    // never sent would be refused as known for as long as it stays in the LRU.
    EXPECT_TRUE(sent.count(id)) << id;
  }
  // With no ids left the loop above would pass without checking anything.
  EXPECT_GT(remembered, 0u);
}

}  // namespace
}  // namespace qz::queries
