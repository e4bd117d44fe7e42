// Stream assembly: packet sequences against the handler calls they cause.
#include <gtest/gtest.h>

#include <deque>

#include "capture/stream.h"
#include "testkit.h"

namespace qz::sniffertest {
namespace {

using sniffer::PushResult;
using testpcap::kAck;
using testpcap::kPsh;
using testpcap::kSyn;

// The first field tells that bytes of the direction are held for a later call, the second that the
// connection should be given up, as after an encrypted answer.
constexpr PushResult kNone{false, false};
constexpr PushResult kBuffered{true, false};
constexpr PushResult kStop{false, true};

// One packet to push. Push does not look at want; the test compares it with the result where the
// outcome matters.
struct Step {
  bool req;
  uint32_t seq, ack;
  std::string data;
  PushResult want;
  uint16_t flags = kPsh | kAck;
};

// Answers in order: 'D' done (and clears the list), 'I' incomplete, 'E' encrypted; then 'D'.
Script Answers(std::string codes) {
  // The list is shared, so copies of the script draw from the same answers. With "DI" the first
  // offer is done, the second incomplete and later ones done. Calls without a reader use up no
  // answer, because RecordingHandler returns before it runs the script.
  auto q = std::make_shared<std::deque<char>>(codes.begin(), codes.end());
  return [q](Call& c) {
    char a = 'D';
    if (!q->empty()) a = q->front(), q->pop_front();
    if (a == 'I') return sniffer::DecoderIncomplete;
    if (a == 'E') return sniffer::DecoderEncrypted;
    return DoneAndClear(c);
  };
}

// Drives one connection at a time. A handler keeps the trace it was given in Use, so a test that
// wants a clean log must replace the trace and the connection first and call Use last.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit is a global that some tests change; it is put back in TearDown so that later tests
    // see the original value.
    saved_ = sniffer::StreamLengthLimit;
    Fresh();
  }
  void TearDown() override { sniffer::StreamLengthLimit = saved_; }

  // Replaces only the handler. Packets already held and the sequence state stay, which lets a test
  // prepare a stream with one script and examine it with another.
  void Use(Script s) { C().handler = std::make_unique<RecordingHandler>(trace, std::move(s)); }

  // Pushes a packet whose bytes are overwritten and freed right after the call.
  PushResult Push(const Step& s) {
    testpcap::Segment seg;
    seg.src = s.req ? Client(1) : Server();
    seg.dst = s.req ? Server() : Client(1);
    seg.seq = s.seq, seg.ack = s.ack, seg.flags = s.flags, seg.payload = s.data;
    // Times rise by one microsecond per push. The counter is not reset by Fresh, so they keep
    // rising across the cases of a table.
    seg.tsUsec = 1'700'000'000'000'000 + int64_t(++n_);
    HeldFrame f = Decode(seg, s.req);
    PushResult r = sniffer::pushPacket(C(), f.packet);
    // Destruction comes after the push and before any check. A held packet that still pointed into
    // the frame would show up as wrong bytes in a later trace entry.
    f.Destroy();
    return r;
  }

  // Checks both directions, since a push on one side can also change what the other side holds.
  void ExpectOwned() {
    for (auto* l : {&C().request.packets, &C().response.packets}) {
      for (auto& p : *l) EXPECT_TRUE(p.Saved && p.storage) << "a held packet points into the capture buffer";
    }
  }

  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  std::unique_ptr<sniffer::tcpConnection> cp;
  sniffer::tcpConnection& C() { return *cp; }
  void Fresh() { cp = std::make_unique<sniffer::tcpConnection>(); }

 private:
  int saved_ = 0;
  int n_ = 0;
};

// The trace is the complete log of handler calls, so an extra offer fails the case just as a
// lacking one does.
struct Case {
  const char* name;
  std::string answers;
  std::vector<Step> steps;
  std::vector<std::string> trace;
  uint32_t next;  // nextSequenceNumber at the end
};

// In the traces, "Q:" marks a request offer and "P:" a response offer, followed by all bytes
// readable from the start of the held packets. A "-" stands for a call without a reader, while
// "clear" and "reset" are the handler's other two callbacks.
TEST_F(StreamTest, PacketSequencesGiveHandlerTraces) {
  constexpr uint32_t kFar = 1u << 25;  // farther than a stream's window
  // Sequence numbers can be checked by adding lengths. After "abc" at 1000 the stream stands at
  // 1003, so a resent "abcdef" at 1000 is cut by three bytes to "def". In the acknowledged gap,
  // "aaa" ends at 1003 and "ccc" starts at 1006; the server's 1009 shows that 1003 to 1005 arrived
  // there and will not be resent, so "aaa" is dropped. Four bytes at 0xFFFFFFFE end at 2, because
  // the numbers wrap.
  const std::vector<Case> cases = {
      {"one packet, done at once", "", {{true, 1000, 5000, "abc", kNone}}, {"Q:abc"}, 1003},
      {"requests and responses alternate without flushes: the directions are independent",
       "",
       {{true, 1000, 5000, "abc", kNone},
        {false, 5000, 1003, "rr", kNone},
        {true, 1003, 5002, "def", kNone},
        {false, 5002, 1006, "ss", kNone}},
       {"Q:abc", "P:rr", "Q:def", "P:ss"},
       1006},
      {"three-packet request: each packet offered as it continues the bytes, then its response",
       "II",
       {{true, 1000, 5000, "aaa", kBuffered},
        {true, 1003, 5000, "bbb", kBuffered},
        {true, 1006, 5000, "ccc", kNone},
        {false, 5000, 1009, "rrr", kNone}},
       {"Q:aaa", "Q:aaabbb", "Q:aaabbbccc", "P:rrr"},
       1009},
      {"a duplicate is dropped, a late packet is inserted in order and fills the gap",
       "I",
       {{true, 1000, 5000, "aaa", kBuffered},
        {true, 1006, 5000, "ccc", kBuffered},
        {true, 1006, 5000, "ccc", kNone},
        {true, 1003, 5000, "bbb", kNone},
        {false, 5000, 1009, "rrr", kNone}},
       {"Q:aaa", "Q:aaabbbccc", "P:rrr"},
       1009},
      {"a retransmission cut longer than the waiting packet of its start replaces it",
       "I",
       {{true, 1000, 5000, "a", kBuffered},
        {true, 1002, 5000, "c", kBuffered},
        {true, 1002, 5000, "cdef", kBuffered},
        {true, 1003, 5000, "d", kBuffered},
        {true, 1001, 5000, "b", kNone}},
       {"Q:a", "Q:abcdef"},
       1006},
      {"a retransmission into an empty stream is dropped",
       "",
       {{true, 1000, 5000, "aaa", kNone}, {true, 1000, 5000, "aaa", kNone}},
       {"Q:aaa"},
       1003},
      {"a retransmission of consumed bytes is dropped, one that overlaps them is cut to its new bytes",
       "",
       {{true, 1000, 5000, "abc", kNone}, {true, 1001, 5000, "bc", kNone}, {true, 1000, 5000, "abcdef", kNone}},
       {"Q:abc", "Q:def"},
       1006},
      {"a packet far from where the stream stands starts it over",
       "II",
       {{true, 1003, 5000, "bbb", kBuffered}, {true, 1003 - kFar, 5000, "aaa", kNone}},
       {"Q:bbb", "Q:bbb", "Q:-", "P:-", "clear", "Q:aaa"},
       1006 - kFar},
      {"a response whose acknowledgement is far from the requests is dropped",
       "",
       {{true, 1000, 5000, "abc", kNone}, {false, 5000, 1003 + kFar, "rrr", kNone}},
       {"Q:abc", "P:-", "reset"},
       0},
      {"a response acknowledging only the earlier of two pipelined requests is decoded",
       "",
       {{true, 1000, 5000, "abc", kNone}, {true, 1003, 5000, "def", kNone}, {false, 5000, 1003, "rr", kNone}},
       {"Q:abc", "Q:def", "P:rr"},
       1006},
      {"a response cut across segments waits while a request goes by",
       "DIDD",
       {{true, 1000, 5000, "q1", kNone},
        {false, 5000, 1002, "r1a", kBuffered},
        {true, 1002, 5003, "q2", kNone},
        {false, 5003, 1004, "r1b", kNone}},
       {"Q:q1", "P:r1a", "Q:q2", "P:r1ar1b"},
       1004},
      {"a request cut across segments waits while a response goes by",
       "IDD",
       {{true, 1000, 5000, "q1q2a", kBuffered},
        {false, 5000, 1005, "r1", kNone},
        {true, 1005, 5002, "q2b", kNone}},
       {"Q:q1q2a", "P:r1", "Q:q1q2aq2b"},
       1008},
      {"a gap the server acknowledged is lost: the partial request is dropped, decoding goes on behind it",
       "I",
       {{true, 1000, 5000, "aaa", kBuffered},
        {true, 1006, 5000, "ccc", kBuffered},
        {false, 5000, 1009, "rr", kNone}},
       {"Q:aaa", "Q:-", "Q:ccc", "P:rr"},
       1009},
      {"encrypted stops", "E", {{true, 1000, 5000, "abc", kStop}}, {"Q:abc"}, 1003},
      {"a request ending past 2^32 wraps the next sequence number",
       "",
       {{true, 0xFFFFFFFE, 5000, "abcd", kNone}, {false, 5000, 2, "rr", kNone}},
       {"Q:abcd", "P:rr"},
       2},
      {"a message whose packets cross 2^32 stays whole",
       "II",
       {{true, 0xFFFFFFFA, 5000, "abcd", kBuffered},
        {true, 0xFFFFFFFE, 5000, "efgh", kBuffered},
        {true, 2, 5000, "ijkl", kNone},
        {false, 5000, 6, "rr", kNone}},
       {"Q:abcd", "Q:abcdefgh", "Q:abcdefghijkl", "P:rr"},
       6},
      {"reordered across 2^32, the next sequence number stays the furthest end",
       "I",
       {{true, 0xFFFFFFFA, 5000, "abcd", kBuffered},
        {true, 2, 5000, "ijkl", kBuffered},
        {true, 0xFFFFFFFE, 5000, "efgh", kNone},
        {false, 5000, 6, "rr", kNone}},
       {"Q:abcd", "Q:abcdefghijkl", "P:rr"},
       6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new connection, a new log, then the handler: Use stores the handler in the current
    // connection and hands it the current trace, so it must come last.
    Fresh();
    trace = std::make_shared<Trace>();
    Use(Answers(k.answers));
    for (size_t i = 0; i < k.steps.size(); ++i) {
      EXPECT_EQ(Push(k.steps[i]), k.steps[i].want) << "step " << i;
      // Checked after each step, not just at the end, because a packet may be held for one step
      // and consumed by the next.
      ExpectOwned();
    }
    EXPECT_EQ(trace->Get(), k.trace);
    // Both sides are unsigned 32-bit values, so the expected 1006 - kFar wraps to 4261413870
    // instead of going negative.
    EXPECT_EQ(C().nextSequenceNumber, k.next);
  }
}

TEST_F(StreamTest, ClientSynOfANewConnectionSetsTheNextSequenceNumber) {
  cp = std::make_unique<sniffer::tcpConnection>();
  Use(Answers(""));
  // The SYN takes number 999 itself, so the stream stands at 1000 with no bytes held. The handler
  // sees the response phase end and then a clear, but no request offer.
  EXPECT_EQ(Push({true, 999, 0, "", kNone, kSyn}), kNone);
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"P:-", "clear"}));
  EXPECT_EQ(C().nextSequenceNumber, 1000u);
  EXPECT_TRUE(C().request.packets.empty());
}

TEST_F(StreamTest, ASynOfTheStreamsPastIsDroppedANewOneStartsOver) {
  cp = std::make_unique<sniffer::tcpConnection>();
  Use(Answers(""));
  Push({true, 999, 0, "", kNone, kSyn});
  Push({true, 999, 0, "", kNone, kSyn});  // retransmitted before any data
  Push({true, 1000, 5000, "abc", kNone});
  Push({true, 999, 0, "", kNone, kSyn});  // a late duplicate
  Push({true, 1003, 5000, "def", kNone});
  // Four packets went in after the first SYN, yet there is one "P:-" and "clear" pair: neither the
  // repeat at 999 nor the late one, with the stream already at 1003, restarts anything.
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"P:-", "clear", "Q:abc", "Q:def"}));
  // A SYN far ahead is a new connection on the same endpoints.
  Push({true, 999 + (1u << 30), 0, "", kNone, kSyn});
  // The first byte follows the new SYN directly, so its three bytes end at 1003 + 2^30.
  Push({true, 1000 + (1u << 30), 5000, "ghi", kNone});
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"P:-", "clear", "Q:abc", "Q:def", "P:-", "clear", "Q:ghi"}));
  EXPECT_EQ(C().nextSequenceNumber, 1003 + (1u << 30));
}

TEST_F(StreamTest, EncryptedAndDoneLeaveNothingHeldIncompleteKeepsAnOwnedCopy) {
  Use(Answers("E"));
  EXPECT_EQ(Push({true, 1000, 5000, "abc", kStop}), kStop);
  EXPECT_TRUE(C().request.packets.empty());
  // Same connection, new script: the request list is empty by now, so the jump from 1003 to 2000
  // is accepted as it is.
  Use(Answers("I"));
  EXPECT_EQ(Push({true, 2000, 6000, "xyz", kBuffered}), kBuffered);
  ASSERT_EQ(C().request.packets.size(), 1u);
  EXPECT_TRUE(C().request.packets[0].Saved);
  // Push has already overwritten and freed the frame, so these bytes can only come from a copy.
  EXPECT_EQ(ReadableFromStart(C().request.packets), "xyz");
}

TEST_F(StreamTest, APacketReadInPlaceIsKeptWholeOnlyWhileTheHandlerLeavesItUnread) {
  // A lone packet is offered in place; what the handler leaves in the reader decides whether
  // it stays (as an owned copy of the whole packet) for the next call.
  struct InPlace {
    const char* name;
    Script script;
    PushResult want;
    // What can be read from the start of the kept packets after the push; empty means that nothing
    // was kept.
    std::string held;
  };
  // The verdict alone does not decide. Incomplete with a cleared reader keeps nothing, and done
  // drops the packet even if the script left the reader alone. Once a position is saved, the whole
  // "abcd" stays, although 2 or all 4 bytes were read, because the saved position counts from the
  // packet's start.
  const std::vector<InPlace> cases = {
      {"cleared, then incomplete", [](Call& c) { c.reader->Clear(); return sniffer::DecoderIncomplete; }, kNone, ""},
      {"done without clearing", [](Call&) { return sniffer::DecoderDone; }, kNone, ""},
      {"part read, position saved",
       [](Call& c) {
         (void)c.reader->Seek(2, 0);
         (void)c.reader->TrimAndSave();
         return sniffer::DecoderIncomplete;
       },
       kBuffered, "abcd"},
      {"all read, kept at its end",
       [](Call& c) {
         (void)c.reader->Seek(4, 0);
         (void)c.reader->TrimAndSave();
         return sniffer::DecoderIncomplete;
       },
       kBuffered, "abcd"},
  };
  for (const InPlace& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool req : {true, false}) {
      Fresh();
      Use(Answers(""));
      // One finished request first moves the stream to 1001, so that the response tried below
      // acknowledges exactly what was seen.
      Push({true, 1000, 5000, "q", kNone});
      Use(k.script);
      // The same four bytes go in once per direction: as a request continuing at 1001, or as a
      // response at 5000 acknowledging 1001.
      const Step s = req ? Step{true, 1001, 5000, "abcd", k.want} : Step{false, 5000, 1001, "abcd", k.want};
      EXPECT_EQ(Push(s), k.want);
      ExpectOwned();
      sniffer::PacketList& l = req ? C().request.packets : C().response.packets;
      EXPECT_EQ(ReadableFromStart(l), k.held);
      EXPECT_EQ(C().processingResponse, !req);
    }
  }
}

TEST_F(StreamTest, AMessageLeftPartlyUnreadInPlaceIsReadOnWithTheNextPacket) {
  auto msgs = std::make_shared<Messages>();
  C().handler = std::make_unique<FramingHandler>(msgs);
  // Nine bytes: the whole of "hello" with its length byte, then the length byte and first two
  // letters of "world".
  const std::string first = Msg("hello") + Msg("world").substr(0, 3);
  EXPECT_EQ(Push({true, 1000, 5000, first, kBuffered}), kBuffered);
  ASSERT_EQ(C().request.packets.size(), 1u);
  EXPECT_EQ(ReadableFromStart(C().request.packets), first);  // the whole packet, not its unread rest
  ExpectOwned();
  // The remaining "rld" completes the cut message, and a whole one-letter message follows, so this
  // packet ends on a message boundary and nothing needs to stay held.
  const std::string rest = Msg("world").substr(3) + Msg("!");
  EXPECT_EQ(Push({true, uint32_t(1000 + first.size()), 5000, rest, kNone}), kNone);
  EXPECT_TRUE(C().request.packets.empty());
  EXPECT_EQ(msgs->request, (std::vector<std::string>{"hello", "world", "!"}));
  // The next lone packet is read in place again.
  EXPECT_EQ(Push({true, uint32_t(1000 + first.size() + rest.size()), 5000, Msg("again"), kNone}), kNone);
  EXPECT_EQ(msgs->request, (std::vector<std::string>{"hello", "world", "!", "again"}));
  // 9, 5 and 6 bytes after 1000 put the stream at 1020.
  EXPECT_EQ(C().nextSequenceNumber, uint32_t(1000 + first.size() + rest.size() + 6));
}

TEST_F(StreamTest, ResponseKeptUnlessDoneAndProcessingFlagFollowsTheSide) {
  // The first answer finishes the request; the other two leave both response packets held.
  Use(Answers("DII"));
  Push({true, 1000, 5000, "q", kNone});
  EXPECT_FALSE(C().processingResponse);
  EXPECT_EQ(Push({false, 5000, 1001, "r1", kBuffered}), kBuffered);
  EXPECT_TRUE(C().processingResponse);
  EXPECT_EQ(Push({false, 5002, 1001, "r2", kBuffered}), kBuffered);
  // The second response offer starts again from "r1", since an incomplete answer keeps earlier
  // packets in front of the new one.
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:q", "P:r1", "P:r1r2"}));
  EXPECT_EQ(C().response.packets.size(), 2u);
  ExpectOwned();
}

TEST_F(StreamTest, DiscardedResponseLogsOnlyWhenSomethingWasBuffered) {
  Use(Answers("DI"));
  // A response held for ack 1001 while the requests seen end far from it.
  Push({true, 1000, 5000, "q", kNone});
  Push({false, 5000, 1001, "r1", kBuffered});
  const uint32_t far = 1001 + (1u << 25);
  // Set by hand, which imitates requests that have run 2^25 bytes past the held response without
  // pushing them.
  C().nextSequenceNumber = far;
  StderrCapture cap;
  EXPECT_EQ(Push({false, 5002, 1001, "r2", kNone}), kNone);
  std::string log = cap.Text();
  EXPECT_NE(log.find("pushPacket discarded this.nextSequenceNumber=" + std::to_string(far) +
                     " packet.AckSeq=1001 i=1 cntPackets=1 cntOtherPackets=0"),
            std::string::npos)
      << log;
  EXPECT_TRUE(C().response.packets.empty());
  // Discarding also forgets where the requests stood, which is why the number is set again before
  // the second half.
  EXPECT_EQ(C().nextSequenceNumber, 0u);

  // Nothing buffered: the same discard is silent.
  StderrCapture quiet;
  C().nextSequenceNumber = far;
  Push({false, 6000, 1001, "r3", kNone});
  EXPECT_EQ(quiet.Text().find("pushPacket discarded"), std::string::npos);
}

TEST_F(StreamTest, LengthLimitForcesAPartialSendThatDropsTheBeginning) {
  sniffer::StreamLengthLimit = 4;
  Use(Incomplete);
  // Four packets of two bytes, at 1000, 1002, 1004 and 1006, fill the direction up to its limit of
  // 4 packets.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Push({true, 1000 + 2 * i, 5000, "a" + std::to_string(i + 1), kBuffered}), kBuffered);
  }
  EXPECT_EQ(Push({true, 1008, 5000, "a5", kBuffered}), kBuffered);
  // The fifth push first offers the four held packets once more. That is refused, so they are
  // dropped, announced by "Q:-", and "a5" starts over alone.
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:a1", "Q:a1a2", "Q:a1a2a3", "Q:a1a2a3a4", "Q:a1a2a3a4",
                                                    "Q:-", "Q:a5"}));
  EXPECT_EQ(C().request.packets.size(), 1u);
  ExpectOwned();
}

TEST_F(StreamTest, NoLengthLimitLetsADirectionGrow) {
  // Zero switches the limit off. With 1000 packets, each push causes exactly one offer and no
  // dropping call appears.
  sniffer::StreamLengthLimit = 0;
  Use(Incomplete);
  for (uint32_t i = 0; i < 1000; ++i) Push({true, 1000 + i, 5000, "x", kBuffered});
  EXPECT_EQ(C().request.packets.size(), 1000u);
  EXPECT_EQ(trace->Get().size(), 1000u);
  EXPECT_EQ(trace->Get().back(), "Q:" + std::string(1000, 'x'));
}

TEST_F(StreamTest, AGapIsGivenUpOnceMoreThan16PacketsWaitBehindIt) {
  Use(Incomplete);
  // Held at 1000 and one byte long, so the stream can go on only at 1001.
  Push({true, 1000, 5000, "h", kBuffered});
  std::string tail;
  for (size_t i = 0; i < sniffer::kGapPatience; ++i) {
    Push({true, uint32_t(2000 + i), 5000, "t", kBuffered});  // behind a gap at 1001..1999
    tail += "t";
  }
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:h"})) << "waiting packets are not offered";
  // A non-forced partial send still waits for the gap.
  EXPECT_EQ(sniffer::sendPartialPayload(C(), true, false, true), sniffer::partialSendFail);
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:h", "Q:h"}));
  // One more behind it: the beginning is dropped, decoding goes on behind the gap.
  EXPECT_EQ(Push({true, uint32_t(2000 + sniffer::kGapPatience), 5000, "t", kBuffered}), kBuffered);
  tail += "t";
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:h", "Q:h", "Q:-", "Q:" + tail}));
  // "h" is gone, and all packets behind the gap are held, including the one that broke the
  // patience.
  EXPECT_EQ(C().request.packets.size(), sniffer::kGapPatience + 1);
  // Forced sends drop everything in pieces, each followed by the no-reader call.
  Push({true, 3000, 5000, "z", kBuffered});
  int calls = 0;
  // Repeats until the direction is reported cleared; the counter turns a send that makes no
  // progress into a failure instead of a hang.
  while (sniffer::sendPartialPayload(C(), true, true, false) != sniffer::partialSendCleared) {
    ASSERT_LT(++calls, 5);
  }
  EXPECT_TRUE(C().request.packets.empty());
  const auto t = trace->Get();
  EXPECT_EQ(std::vector<std::string>(t.end() - 5, t.end()),
            (std::vector<std::string>{"Q:" + tail, "Q:-", "Q:z", "Q:z", "Q:-"}));
  ExpectOwned();
}

TEST_F(StreamTest, PushFinOffersBothHeldStreamsThenEndsTheResponsePhase) {
  // The first answer holds the request, the second refuses the forced offer made by pushFIN.
  Use(Answers("II"));
  Push({true, 1000, 5000, "abc", kBuffered});
  sniffer::pushFIN(C(), true);
  // The forced send is refused, so the request is dropped; then the response phase ends.
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:abc", "Q:abc", "Q:-", "P:-"}));

  // The old handler keeps its own pointer to the old trace, so tearing down the old connection
  // cannot write into the new log.
  trace = std::make_shared<Trace>();
  Fresh();
  Use(Answers("DI"));
  Push({true, 1000, 5000, "q", kNone});
  Push({false, 5000, 1001, "r1", kBuffered});
  sniffer::pushFIN(C(), true);
  // The list of answers is used up, so the forced offer of "r1" counts as done. The single "P:-"
  // therefore ends the phase and is not a drop.
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:q", "P:r1", "P:r1", "P:-"}));
  EXPECT_TRUE(C().request.packets.empty() && C().response.packets.empty());

  // Both sides hold a partial message: both are offered (a held response is not dropped unseen).
  trace = std::make_shared<Trace>();
  Fresh();
  Use(Answers("IIDD"));
  Push({true, 1000, 5000, "qa", kBuffered});
  // Acknowledges 1000, the start of "qa", so the held request is not yet confirmed by the server
  // and both sides stay partial.
  Push({false, 5000, 1000, "r1", kBuffered});
  sniffer::pushFIN(C(), true);
  EXPECT_EQ(trace->Get(), (std::vector<std::string>{"Q:qa", "P:r1", "Q:qa", "P:r1", "P:-"}));
  EXPECT_TRUE(C().request.packets.empty() && C().response.packets.empty());
}

}  // namespace
}  // namespace qz::sniffertest
