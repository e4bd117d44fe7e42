// Per-packet connection tracking: which packets make, refresh and end connections, the events
// they cause, the byte totals, and the inline/async hand-over.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "capture/sniffer.h"
#include "testkit.h"

namespace qz::sniffertest {
namespace {

using testpcap::Conversation;
using testpcap::Segment;

// What one run leaves behind. `events` holds the drained connection-event codes separated by
// spaces, `trace` the handler calls. As the cases below show: 1 is an open by SYN, 2 an open
// without one, 4 a close by FIN, 5 by RST, 6 an eviction, 9 an encrypted stream. Connections still
// open when Run ends leave no code, which is why a lone SYN gives just "1", but their closing
// calls do show up in `trace`.
struct Out {
  std::string events;
  std::vector<std::string> trace;
};

// Runs the segments through a sniffer on a fake source; handlers are tagged "h1 ", "h2 ", ...
// in creation order and answer with `script`.
Out RunSegments(std::vector<Segment> segs, sniffer::CapSyncMode mode = sniffer::CapSyncModeSync,
                int maxConns = 100, Script script = nullptr, bool tags = true) {
  auto trace = std::make_shared<Trace>();
  // The counter sits behind a shared pointer because the factory lambda captures by value and is
  // not mutable: copies of the factory must go on counting in the same place, and the tests read
  // the count after the run.
  auto n = std::make_shared<int>(0);
  auto src = std::make_shared<FakeSource>(std::move(segs));
  auto s = MakeSniffer(src, [=]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    return std::make_unique<RecordingHandler>(trace, script, tags ? "h" + std::to_string(++*n) + " " : "");
  });
  // The queue is drained only after Run has returned, so it needs room for the events of the whole
  // run; the segment lists given to this helper are a handful of packets long.
  auto ev = std::make_shared<sniffer::ConnectionEventChan>(1000);
  s->ConnectionEvent = ev;
  s->syncMode = mode;
  EXPECT_TRUE(s->Run(maxConns).ok());
  return {DrainEvents(*ev), trace->Get()};
}

// Starts a new conversation with start numbers that depend on the client alone, so two calls with
// the same client give equal packets and different clients do not share numbers.
Conversation TrackedConv(int client) { return Conversation(Client(client), Server(), 1000 * client, 90000 * client); }

// Each case is a packet sequence with the exact event codes it must cause. A client's SYN or data
// and a server's SYN-ACK can open a connection; server data, a pure ACK, a FIN or an RST on an
// untracked connection cannot. An empty string therefore means that the packets were seen but no
// connection was made.
TEST(TrackingTest, WhichPacketsMakeAndEndConnections) {
  struct Case {
    const char* name;
    std::function<std::vector<Segment>(Conversation&)> segs;
    std::string events;
  };
  const std::vector<Case> cases = {
      {"client SYN opens with SYN", [](Conversation& c) { return std::vector<Segment>{c.Syn()}; }, "1"},
      {"server SYN-ACK opens without SYN",
       [](Conversation& c) {
         // The SYN is built but left out of the returned list, so the SYN-ACK is the first packet
         // the sniffer sees of this connection.
         c.Syn();
         return std::vector<Segment>{c.SynAck()};
       },
       "2"},
      {"client data picked up mid-stream", [](Conversation& c) { return std::vector<Segment>{c.Request("q")}; }, "2"},
      {"server data on an untracked connection makes none",
       [](Conversation& c) { return std::vector<Segment>{c.Response("r"), c.Ack()}; },
       ""},
      {"a pure ACK makes none", [](Conversation& c) { return std::vector<Segment>{c.Ack()}; }, ""},
      {"FIN or RST of an untracked connection makes none",
       [](Conversation& c) { return std::vector<Segment>{c.Fin(true), c.Rst(false)}; },
       ""},
      {"FIN closes", [](Conversation& c) { return std::vector<Segment>{c.Syn(), c.Fin(true)}; }, "1 4"},
      {"RST closes", [](Conversation& c) { return std::vector<Segment>{c.Syn(), c.Rst(false)}; }, "1 5"},
      {"FIN and RST together count as FIN",
       [](Conversation& c) {
         // The RST flag is added to a finished FIN segment. The expected close code is 4 and not
         // 5, and there is just one: a packet with both flags must not close twice.
         Segment s = c.Fin(true);
         s.flags |= testpcap::kRst;
         std::vector<Segment> v{c.Request("q"), s};
         return v;
       },
       "2 4"},
      {"after a close the next packet opens anew",
       [](Conversation& c) { return std::vector<Segment>{c.Request("a"), c.Rst(true), c.Request("b")}; },
       "2 5 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The conversation is built anew for each case because the case function takes it by reference
    // and making segments moves it along.
    Conversation c = TrackedConv(1);
    EXPECT_EQ(RunSegments(k.segs(c)).events, k.events);
  }
}

TEST(TrackingTest, ByteTotalsCountHeadersAndPayloadOfEveryPacketPerDirection) {
  Conversation c = TrackedConv(1);
  // The totals belong to the process, and other tests add to them, so only differences between two
  // readings mean anything.
  auto [req0, resp0] = sniffer::GetGlobalStats();
  // An untracked FIN still counts; the response counts on the response side.
  RunSegments({c.Fin(true), c.Request("12345"), c.Response("abc"), c.Ack()});
  auto [req1, resp1] = sniffer::GetGlobalStats();
  // Each packet counts 40 header bytes, 20 for IPv4 and 20 for TCP without options, plus its
  // payload. The request side has the FIN, the request with 5 bytes and the ACK: 40 + 45 + 40 =
  // 125. The response side has 40 + 3 = 43.
  EXPECT_EQ(req1 - req0, 40u + 40u + 5u + 40u);
  EXPECT_EQ(resp1 - resp0, 40u + 3u);
}

TEST(TrackingTest, EvictionAtMaxConnFollowsRecentUseAndPureAcksRefreshOnlyAwaitingConnections) {
  // Clients A, B, C with a table of two. A's pure ACK refreshes A only while A awaits a response.
  for (bool aGotResponse : {false, true}) {
    SCOPED_TRACE(aGotResponse ? "A was answered" : "A awaits a response");
    Conversation a = TrackedConv(1), b = TrackedConv(2), cc = TrackedConv(3);
    // The order decides who is oldest when C needs a slot. Unanswered, A's ACK moves A ahead of B,
    // so B goes. Answered, the ACK changes nothing, A's last use is before b1, and A goes; a2 then
    // needs a slot itself and pushes out B, by then older than C.
    std::vector<Segment> segs{a.Request("a1")};
    if (aGotResponse) segs.push_back(a.Response("ra"));
    segs.push_back(b.Request("b1"));
    segs.push_back(a.Ack());
    segs.push_back(cc.Request("c1"));
    segs.push_back(a.Request("a2"));
    Out o = RunSegments(segs, sniffer::CapSyncModeSync, 2);
    if (!aGotResponse) {
      // B is evicted for C (LRU close before C's open); A is still tracked.
      EXPECT_EQ(o.events, "2 2 6 2");
    } else {
      // A is evicted for C; A's next request opens it again and evicts B.
      EXPECT_EQ(o.events, "2 2 6 2 6 2");
    }
    // The pure ACK never reached a handler; the evicted handler was flushed at eviction.
    std::vector<std::string> want;
    // An evicted handler gets "P:-", a response call without a reader, and then "clear", both
    // before the new connection's first request. When A was evicted, its second request lands in a
    // fourth handler, h4, and not in h1: a closed connection's handler is not taken up again.
    if (!aGotResponse) {
      want = {"h1 Q:a1", "h2 Q:b1", "h2 P:-", "h2 clear", "h3 Q:c1", "h1 Q:a2"};
    } else {
      want = {"h1 Q:a1", "h1 P:ra", "h2 Q:b1", "h1 P:-", "h1 clear", "h3 Q:c1", "h2 P:-", "h2 clear", "h4 Q:a2"};
    }
    // Run's end closes the connections still tracked, in the table's order: compare the prefix.
    ASSERT_GE(o.trace.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(o.trace.begin(), o.trace.begin() + long(want.size())), want);
  }
}

TEST(TrackingTest, ManyInterleavedClientsEachReachOnlyTheirOwnHandler) {
  // More clients than the sync path's entry cache has slots, interleaved packet by packet:
  // clients share slots, every fifth one is reset after the first round and opens anew, and
  // the smaller table evicts on every open.
  constexpr int kClients = 1500, kRounds = 3;
  std::vector<Conversation> convs;
  convs.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    // Gives each client its own address and port: client 251 gets 1 as its third address byte, 2
    // as its fourth, and port 30251. The highest port, 31499, still fits 16 bits.
    const testpcap::Endpoint ep = testpcap::Endpoint::V4(10, 2, uint8_t(i / 250), uint8_t(i % 250 + 1), uint16_t(30000 + i));
    convs.emplace_back(ep, Server(), 7919u * uint32_t(i + 1), 104729u * uint32_t(i + 1));
  }
  std::vector<Segment> segs;
  std::vector<std::string> wantRequests;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kClients; ++i) {
      // The request text carries client and round, such as "251/2", so that a handler call can be
      // traced back to the client that sent it.
      const std::string q = std::to_string(i) + "/" + std::to_string(r);
      segs.push_back(convs[size_t(i)].Request(q));
      wantRequests.push_back(q);
      segs.push_back(convs[size_t(i)].Response("ok"));
      if (r == 0 && i % 5 == 0) segs.push_back(convs[size_t(i)].Rst(true));
    }
  }
  struct Case {
    int maxConns;
    size_t handlers;  // 0: not known up front
  };
  // With room for 3000 connections nothing is evicted, so the opens are the 1500 clients plus the
  // 300 reset ones coming back: 1800. With 1400 slots the count depends on how resets and
  // evictions mix, so it is marked 0 and only bounded below.
  for (const Case& k : {Case{2 * kClients, size_t(kClients + kClients / 5)}, Case{kClients - 100, 0}}) {
    SCOPED_TRACE(k.maxConns);
    auto trace = std::make_shared<Trace>();
    auto n = std::make_shared<int>(0);
    auto s = MakeSniffer(std::make_shared<FakeSource>(segs), [=]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      return std::make_unique<RecordingHandler>(trace, nullptr, std::to_string(++*n) + " ");
    });
    // Nobody receives while Run is working, so the queue is sized well above the 9300 segments to
    // hold the events of the whole run.
    auto ev = std::make_shared<sniffer::ConnectionEventChan>(4 * segs.size());
    s->ConnectionEvent = ev;
    ASSERT_TRUE(s->Run(k.maxConns).ok());
    // Closing the queue lets the loop below end: Recv hands out what is left and then answers with
    // no value.
    ev->Close();
    size_t opens = 0, closes = 0;
    while (std::optional<sniffer::ConnectionState> e = ev->Recv()) {
      // The segments hold no SYN and no FIN, so opening without SYN and closing by RST or by
      // eviction are the codes to count.
      if (*e == sniffer::ConnOpenNoSyn) ++opens;
      if (*e == sniffer::ConnCloseRst || *e == sniffer::ConnCloseLru) ++closes;
    }
    // Each handler hears one client only, its requests in order, each one once.
    std::map<std::string, std::string> clientOf;
    std::vector<std::string> requests;
    for (const std::string& t : trace->Get()) {
      // Splits an entry such as "17 Q:251/2" into the tag "17", the call "Q:251/2" and from that
      // the client "251". The first request fixes a tag's client, as emplace leaves an existing
      // entry alone; a later request from another client under that tag fails the check. One
      // client may own several tags, since it gets a new handler after each close.
      const size_t sp = t.find(' ');
      const std::string tag = t.substr(0, sp), call = t.substr(sp + 1);
      if (call.rfind("Q:", 0) != 0) continue;
      const std::string q = call.substr(2), client = q.substr(0, q.find('/'));
      auto [it, fresh] = clientOf.emplace(tag, client);
      EXPECT_EQ(it->second, client) << "handler " << tag << " got " << q;
      requests.push_back(q);
    }
    // Compares the order over all clients and not just within one, so a request that is lost,
    // doubled or handled late shows up here even if it reached the right handler.
    EXPECT_EQ(requests, wantRequests);
    EXPECT_EQ(size_t(*n), opens);
    if (k.handlers != 0) {
      EXPECT_EQ(opens, k.handlers);
      // Only the resets after the first round close anything here, one for every fifth client:
      // 300.
      EXPECT_EQ(closes, size_t(kClients / 5));
    } else {
      EXPECT_GT(opens, size_t(kRounds * kClients) / 2);
      // An open connection either had its close event or is still in the table when the loop ends.
      // The table is full by then and Run's own clean-up sends no event, so opens and closes
      // differ by exactly the table size.
      EXPECT_EQ(closes, opens - size_t(k.maxConns));
    }
  }
}

// A connection's identity must include the server's address and port. With the client endpoint
// alone as key, both conversations would fall into one connection: there would be one open instead
// of two, and A's FIN would cut off B.
TEST(TrackingTest, OneClientEndpointTalkingToTwoBoundServersIsTwoConnections) {
  // The kernel hands out one ephemeral port again for another destination: the same client
  // endpoint talks to two bound servers at once, their exchanges overlapping, and one of the
  // two connections ends first.
  using testpcap::Endpoint;
  const std::array<uint8_t, 16> v6Server{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const std::array<uint8_t, 16> v6Client{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 7};
  // Turns an endpoint into a bind address. Only the first 4 bytes of the endpoint's array are
  // taken for IPv4 and all 16 for IPv6, so the length of the vector tells the family.
  auto bind = [](const Endpoint& e) {
    return sniffer::TcpAddr{std::vector<uint8_t>(e.addr.begin(), e.addr.begin() + (e.v6 ? 16 : 4)), e.port};
  };
  struct Case {
    const char* name;
    Endpoint client, serverA, serverB;
    std::vector<Endpoint> others;  // further binds, not talked to
  };
  const std::vector<Case> cases = {
      {"two ports of one address", Client(1), Server(), Endpoint::V4(10, 0, 0, 5, 9043), {}},
      {"two addresses, one port", Client(1), Server(), Endpoint::V4(10, 0, 0, 6, 9042), {}},
      {"IPv6", Endpoint::V6(v6Client, 40001), Endpoint::V6(v6Server, 9042), Endpoint::V6(v6Server, 9043), {}},
      {"more binds than the linear search holds", Client(1), Server(), Endpoint::V4(10, 0, 0, 5, 9050),
       {Endpoint::V4(10, 0, 0, 5, 9044), Endpoint::V4(10, 0, 0, 5, 9045), Endpoint::V4(10, 0, 0, 5, 9046),
        Endpoint::V4(10, 0, 0, 5, 9047), Endpoint::V4(10, 0, 0, 5, 9048), Endpoint::V4(10, 0, 0, 5, 9049),
        Endpoint::V4(10, 0, 0, 5, 9051), Endpoint::V4(10, 0, 0, 5, 9052)}},
  };
  for (const Case& k : cases) {
    for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync}) {
      SCOPED_TRACE(std::string(k.name) + ", " + std::string(sniffer::String(mode)));
      // Both conversations share the client endpoint, but their start numbers lie far apart, so a
      // segment filed under the wrong connection could not pass as the continuation of that
      // stream.
      Conversation a(k.client, k.serverA, 1000, 50000), b(k.client, k.serverB, 7000000, 90000000);
      std::vector<Segment> segs = {a.Syn(), b.Syn(), a.SynAck(), b.SynAck(), a.Ack(), b.Ack()};
      std::vector<std::string> wantA, wantB;
      for (int r = 0; r < 3; ++r) {
        const std::string n = std::to_string(r);
        segs.push_back(a.Request("a" + n));
        segs.push_back(b.Request("b" + n));
        segs.push_back(b.Response("B" + n));
        segs.push_back(a.Response("A" + n));
        wantA.insert(wantA.end(), {"Q:a" + n, "P:A" + n});
        wantB.insert(wantB.end(), {"Q:b" + n, "P:B" + n});
      }
      // A ends while B still has an exchange to come. B's last request and response must reach h2,
      // which shows that closing A left B's entry alone.
      segs.push_back(a.Fin(true));
      segs.push_back(b.Request("b3"));
      segs.push_back(b.Response("B3"));
      segs.push_back(b.Fin(true));
      wantB.insert(wantB.end(), {"Q:b3", "P:B3"});

      std::vector<sniffer::TcpAddr> binds = {bind(k.serverA), bind(k.serverB)};
      for (const Endpoint& e : k.others) binds.push_back(bind(e));
      auto trace = std::make_shared<Trace>();
      auto n = std::make_shared<int>(0);
      auto s = MakeSniffer(
          std::make_shared<FakeSource>(segs),
          [=]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
            return std::make_unique<RecordingHandler>(trace, nullptr, "h" + std::to_string(++*n) + " ");
          },
          "fake0", binds);
      auto ev = std::make_shared<sniffer::ConnectionEventChan>(100);
      s->ConnectionEvent = ev;
      s->syncMode = mode;
      ASSERT_TRUE(s->Run(100).ok());
      EXPECT_EQ(DrainEvents(*ev), "1 1 4 4");
      EXPECT_EQ(*n, 2);
      // Calls are grouped by handler before comparing, because in async mode the order between two
      // connections is not fixed, only the order within one. The filter keeps calls that carry
      // bytes and drops "Q:-", "P:-", "reset" and "clear". A's SYN comes first, so h1 is A.
      std::map<std::string, std::vector<std::string>> got;
      for (const std::string& t : trace->Get()) {
        const size_t sp = t.find(' ');
        const std::string call = t.substr(sp + 1);
        if (call.size() > 2 && call[1] == ':' && call != "Q:-" && call != "P:-") got[t.substr(0, sp)].push_back(call);
      }
      EXPECT_EQ(got["h1"], wantA);
      EXPECT_EQ(got["h2"], wantB);
    }
  }
}

// Once the script answers DecoderEncrypted the handler gets no more data: neither "tls" nor the
// later requests appear in the trace. The totals still grow with each packet: 3 * 40 + 5 + 4 + 5 =
// 134 request bytes and 43 response bytes.
TEST(TrackingTest, EncryptedIsReportedOnceAndLaterPacketsAreOnlyCounted) {
  Conversation c = TrackedConv(1);
  std::vector<Segment> segs{c.Request("hello"), c.Response("tls"), c.Request("more"), c.Request("again")};
  auto [req0, resp0] = sniffer::GetGlobalStats();
  Out o = RunSegments(segs, sniffer::CapSyncModeSync, 10,
                      [](Call&) { return sniffer::DecoderEncrypted; }, false);
  auto [req1, resp1] = sniffer::GetGlobalStats();
  EXPECT_EQ(o.events, "2 9");
  // After the stop only the close's OnClear reaches the handler.
  EXPECT_EQ(o.trace, (std::vector<std::string>{"Q:hello", "clear"}));
  EXPECT_EQ(req1 - req0, 3 * 40u + 5 + 4 + 5);
  EXPECT_EQ(resp1 - resp0, 40u + 3);
}

TEST(TrackingTest, PayloadOfAFinSegmentReachesTheStreamBeforeTheClose) {
  Conversation c = TrackedConv(1);
  for (bool fin : {true, false}) {
    SCOPED_TRACE(fin ? "FIN" : "RST");
    Segment first = c.Request("q1");
    // The last segment is built as a FIN with payload in both rounds; for RST only the flags are
    // replaced, so the payload and its place in the stream stay the same. "Q:bye" has to come
    // before the "P:-" and "clear" of the close.
    Segment last = c.Fin(true, "bye");
    if (!fin) last.flags = testpcap::kRst | testpcap::kAck | testpcap::kPsh;
    Out o = RunSegments({first, last}, sniffer::CapSyncModeSync, 10, nullptr, false);
    EXPECT_EQ(o.events, fin ? "2 4" : "2 5");
    EXPECT_EQ(o.trace, (std::vector<std::string>{"Q:q1", "Q:bye", "P:-", "clear"}));
    // The old conversation has sent its FIN, so the second round starts a new one.
    c = TrackedConv(1);
  }
}

// Records on which thread each call ran.
class ThreadHandler : public RecordingHandler {
 public:
  // The base class gets a copy of `t` and the member takes the original. Bases are initialised
  // first, so moving in the base's initialiser would leave `t_` null.
  ThreadHandler(std::shared_ptr<Trace> t, std::thread::id capture, Script s)
      : RecordingHandler(t, std::move(s)), t_(std::move(t)), capture_(capture) {}
  // Adds the thread entry right before the base class adds its "Q:" entry, so the two stand next
  // to each other. Responses are not overridden and leave no thread entry.
  DecoderResponse OnRequest(core::WallTime w, TcpReader* r) override {
    t_->Add(std::this_thread::get_id() == capture_ ? "inline" : "task");
    return RecordingHandler::OnRequest(w, r);
  }

 private:
  std::shared_ptr<Trace> t_;
  std::thread::id capture_;
};

TEST(TrackingTest, AsyncQueuesFromTheFirstPacketAutoSwitchesAfterTheFirstHeldPacket) {
  for (auto mode : {sniffer::CapSyncModeAsync, sniffer::CapSyncModeAuto, sniffer::CapSyncModeSync}) {
    SCOPED_TRACE(int(mode));
    Conversation c = TrackedConv(1);
    auto trace = std::make_shared<Trace>();
    // Run is called from this thread and the fake source calls back from within its loop, so a
    // handler call on this thread is an inline one.
    const std::thread::id me = std::this_thread::get_id();
    // The first request part is incomplete, the second completes the message.
    auto answers = std::make_shared<int>(0);
    // Only the first call is answered as incomplete. That keeps "ab" in the list, so the second
    // call reads "abcd". In auto mode the same held packet is what moves the connection off the
    // capture thread between the two calls.
    Script script = [answers](Call& k) {
      if ((*answers)++ == 0) return sniffer::DecoderIncomplete;
      return DoneAndClear(k);
    };
    auto src = std::make_shared<FakeSource>(std::vector<Segment>{c.Request("ab"), c.Request("cd"), c.Response("r")});
    auto s = MakeSniffer(src, [=]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
      return std::make_unique<ThreadHandler>(trace, me, script);
    });
    s->syncMode = mode;
    ASSERT_TRUE(s->Run(10).ok());
    std::vector<std::string> t = trace->Get();
    // Calls: "Q:ab" (incomplete), "Q:abcd" as soon as its second packet continues it, "P:r".
    std::vector<std::string> want;
    if (mode == sniffer::CapSyncModeAsync) {
      want = {"task", "Q:ab", "task", "Q:abcd", "P:r"};
    } else if (mode == sniffer::CapSyncModeAuto) {
      want = {"inline", "Q:ab", "task", "Q:abcd", "P:r"};
    } else {
      want = {"inline", "Q:ab", "inline", "Q:abcd", "P:r"};
    }
    ASSERT_GE(t.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + long(want.size())), want);
    // When Run returns, no connection may still be counted as handled asynchronously.
    EXPECT_EQ(s->activeAsyncConns.load(), 0);
  }
}

TEST(TrackingTest, PacketStatsOnlyWhileRunningWithTrackedConnections) {
  Conversation a = TrackedConv(1), b = TrackedConv(2);
  // The source holds its loop open after the second packet, so the stats can be read while Run is
  // still going; BreakLoop ends it later, and the join would wait forever without it.
  auto src = std::make_shared<FakeSource>(std::vector<Segment>{a.Request("x"), b.Request("y")}, true);
  auto s = MakeSniffer(src, [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); });
  auto before = s->GetPacketStats();
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(sniffer::IsEOF(before.error()));
  std::thread t([&] { EXPECT_TRUE(s->Run(10).ok()); });
  src->looping.Wait();
  while (src->delivered.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto during = s->GetPacketStats();
  ASSERT_TRUE(during.ok()) << during.error().Text();
  EXPECT_EQ(during->ConnTracked, 2u);
  EXPECT_EQ(during->Captured, 2u);
  src->BreakLoop();
  t.join();
  auto after = s->GetPacketStats();
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(sniffer::IsEOF(after.error()));
  // Run also closes the source on its way out.
  EXPECT_TRUE(src->closed_.load());
}

TEST(TrackingTest, StatsReadWhileASyncModeTableChurnsStayBoundedAndAddUp) {
  // Eight clients over a table of four: every round opens, evicts and resets connections while
  // another thread reads the packet stats and the byte totals.
  constexpr int kClients = 8, kRounds = 60, kMax = 4;
  std::vector<Conversation> convs;
  for (int i = 1; i <= kClients; ++i) convs.push_back(TrackedConv(i));
  std::vector<Segment> segs;
  uint64_t wantReq = 0, wantResp = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (Conversation& c : convs) {
      segs.push_back(c.Request("req" + std::to_string(r)));
      // A request is 40 header bytes, "req" and the digits of the round: 44 bytes in round 5, 45
      // in round 10. Resets come in rounds 3, 10 and so on up to 59, nine rounds of eight. That
      // adds up to 24400 request bytes and 480 * 42 = 20160 response bytes.
      wantReq += 40 + 3 + std::to_string(r).size();
      segs.push_back(c.Response("ok"));
      wantResp += 40 + 2;
      if (r % 7 == 3) {
        segs.push_back(c.Rst(true));
        wantReq += 40;
      }
    }
  }
  auto src = std::make_shared<FakeSource>(segs, true);
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto s = MakeSniffer(src, [opened] {
    opened->fetch_add(1);
    return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr);
  });
  const auto [req0, resp0] = sniffer::GetGlobalStats();
  std::atomic<bool> stop{false};
  // These two are plain variables: the reader thread alone writes them, and the test looks at them
  // only after joining it.
  uint32_t maxTracked = 0;
  bool monotone = true;
  std::atomic<int> reads{0};
  std::thread reader([&] {
    uint64_t lastReq = 0, lastResp = 0;
    while (!stop.load()) {
      // Before Run has connections and after it ends the stats answer with an error; such readings
      // are skipped, not treated as zero.
      if (auto st = s->GetPacketStats(); st.ok()) maxTracked = std::max(maxTracked, st->ConnTracked);
      const auto [req, resp] = sniffer::GetGlobalStats();
      if (req < lastReq || resp < lastResp) monotone = false;
      lastReq = req, lastResp = resp;
      ++reads;
    }
  });
  // The reader is under way before the churn starts.
  while (reads.load() == 0) std::this_thread::yield();
  std::thread run([&] { EXPECT_TRUE(s->Run(kMax).ok()); });
  src->looping.Wait();
  while (src->delivered.load() < segs.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto [reqDuring, respDuring] = sniffer::GetGlobalStats();
  src->BreakLoop();
  run.join();
  // The reader is stopped only after Run has returned, so it also watches the moment when the
  // ending sniffer's bytes pass into the lasting totals. A dip or a gap there would show as a
  // total that falls.
  stop = true;
  reader.join();
  const auto [req1, resp1] = sniffer::GetGlobalStats();
  EXPECT_TRUE(monotone);
  EXPECT_LE(maxTracked, uint32_t(kMax));
  // The running sniffer's totals are counted before it ends, and kept after.
  EXPECT_EQ(reqDuring - req0, wantReq);
  EXPECT_EQ(respDuring - resp0, wantResp);
  EXPECT_EQ(req1 - req0, wantReq);
  EXPECT_EQ(resp1 - resp0, wantResp);
  // Every request after an eviction or a reset opened its connection anew.
  EXPECT_GT(opened->load(), kClients * 2);
}

TEST(TrackingTest, RunRefusesATableSizeItCannotMake) {
  // Covers both ends: zero, a negative number, the first value above the limit, and the largest
  // int, where arithmetic on the size could overflow. `looping` staying open shows that the
  // refusal comes before the capture loop starts.
  for (int n : {0, -1, sniffer::kMaxConnections + 1, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(n);
    auto src = std::make_shared<FakeSource>(std::vector<Segment>{});
    auto s = MakeSniffer(src, [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); });
    core::Status st = s->Run(n);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("max-conn"), std::string::npos);
    EXPECT_FALSE(src->looping.IsClosed());
  }
}

TEST(TrackingTest, SetupRefusesADeviceWithoutBindsOrWithAnErrorAndInstallsTheFilter) {
  auto f = [] { return std::make_unique<RecordingHandler>(std::make_shared<Trace>(), nullptr); };
  auto src = std::make_shared<FakeSource>(std::vector<Segment>{});
  auto none = sniffer::TcpConnectionSniffer::NewWithSource(src, "eth9", {}, std::nullopt, "", {}, f);
  ASSERT_FALSE(none.ok());
  // The parentheses list the binds, so they are empty here. In the second refusal the word Error
  // stands before the bind, while the given error's own text, "gone", does not appear.
  EXPECT_EQ(none.error().Text(), "sniffer.setup error: eth9()");
  auto bad = sniffer::TcpConnectionSniffer::NewWithSource(src, "eth9", ServerBinds(), core::Error("gone"),
                                                          "", {}, f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "sniffer.setup error: eth9(Error 10.0.0.5:9042)");
  // Both refusals happen before a filter is set on the source, so the one filter counted below
  // belongs to the accepted setup.
  EXPECT_TRUE(src->filters.empty());
  auto ok = sniffer::TcpConnectionSniffer::NewWithSource(src, "eth9", ServerBinds(), std::nullopt, "", {}, f);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(src->filters.size(), 1u);
  // The filter names the bind twice, as destination for requests and as source for responses; with
  // one half missing, one direction would not be captured.
  EXPECT_EQ(src->filters[0],
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 9042) or (src host 10.0.0.5 and src port 9042))");
}

}  // namespace
}  // namespace qz::sniffertest
