#include "capture/stream.h"

#include <algorithm>

#include "capture/tcpreader.h"
#include "core/log/log.h"

namespace qz::sniffer {

int StreamLengthLimit = kDefaultStreamLengthLimit;

namespace {

constexpr size_t kNone = size_t(-1);

size_t EffectiveLimit() {
  int v = StreamLengthLimit;
  if (v < 0) v = kDefaultStreamLengthLimit;
  return size_t(v);
}

uint32_t End(const pkt::TcpPacket& p) { return p.Seq + uint32_t(p.Payload.size()); }

// Whether two sequence numbers lie within one window of each other.
bool Near(uint32_t a, uint32_t b) { return uint32_t(a - b) < kSeqWindow || uint32_t(b - a) < kSeqWindow; }

DecoderResponse CallHandler(tcpConnection& c, bool request, core::WallTime t, TcpReader* r) {
  if (!c.handler) return DecoderDone;
  return request ? c.handler->OnRequest(t, r) : c.handler->OnResponse(t, r);
}

void Reset(tcpConnection& c) {
  if (c.handler) c.handler->OnReset();
}

void Clear(tcpConnection& c) {
  if (c.handler) c.handler->OnClear();
}

// Forgets everything of a stream: its packets and where it stands.
void ResetStream(tcpStream& s) {
  s.packets.clear();
  s.run.Reset();
  s.haveNext = false;
  s.havePeerAck = false;
}

// Drops the readable run; the stream goes on after its last byte (nextSeq).
void DropRun(tcpStream& s) {
  if (s.run.packets == 0) return;
  const size_t n = std::min<size_t>(s.run.packets, s.packets.size());
  s.packets.erase(s.packets.begin(), s.packets.begin() + long(n));
  s.run.Reset();
}

// Takes the waiting packets that now continue the run into it. A waiting packet that overlaps
// what the run holds (a retransmission cut differently) is cut to its new bytes, or dropped.
void GrowRun(tcpStream& s) {
  for (;;) {
    const size_t k = s.run.packets;
    if (k >= s.packets.size()) return;
    pkt::TcpPacket& q = s.packets[k];
    const uint32_t over = s.nextSeq - q.Seq;
    if (over != 0 && over < kSeqWindow) {
      if (over >= q.Payload.size()) {
        s.packets.erase(s.packets.begin() + long(k));
        continue;
      }
      q.Seq += over;
      q.Payload = q.Payload.subspan(over);
    }
    if (q.Seq != s.nextSeq) return;
    s.run.packets++;
    s.run.bytes += q.Payload.size();
    s.nextSeq = End(q);
  }
}

// Packets wait behind a gap.
bool Waiting(const tcpStream& s) { return !s.packets.empty() && s.run.packets < s.packets.size(); }

// A request's bytes move the sequence number a response must acknowledge.
void NoteRequestEnd(tcpConnection& c, bool req, const pkt::TcpPacket& p) {
  if (!req) return;
  const uint32_t end = End(p);
  if (c.nextSequenceNumber == 0 || SeqAfter(end, c.nextSequenceNumber)) c.nextSequenceNumber = end;
}

// The gap before the first waiting packet will not fill: the peer acknowledged bytes of it
// (they passed the capture point before that acknowledgement and were not seen), or more than
// kGapPatience packets wait behind it.
bool GapIsLost(const tcpStream& s) {
  if (!Waiting(s)) return false;
  if (s.packets.size() - s.run.packets > kGapPatience) return true;
  return s.havePeerAck && SeqAfter(s.peerAck, s.nextSeq) && uint32_t(s.peerAck - s.nextSeq) < kSeqWindow;
}

// Every packet left in the list owns its payload.
[[gnu::noinline]] void OwnAll(PacketList& l) {
  for (pkt::TcpPacket& p : l) {
    if (!p.Saved) p = p.OwnedCopy();
  }
}

struct Offered {
  DecoderResponse ans = DecoderDone;
  bool freshHeld = false;  // the packet at `fresh` stays in the list
};

// Offers the readable run to the handler. `fresh` is the index of the caller's record (not yet
// owned) in the list, or kNone; when it stays, it is replaced by its owned copy. The handler
// shortens the list only at the front (TrimAndSave, Clear), so the record's index is known.
Offered Offer(tcpConnection& c, tcpStream& s, bool request, core::WallTime t, size_t fresh) {
  const size_t before = s.packets.size();
  const uint8_t* freshData = fresh != kNone ? s.packets[fresh].Payload.data() : nullptr;
  Offered o;
  {
    TcpReader r(s.packets, s.run);
    try {
      o.ans = CallHandler(c, request, t, &r);
    } catch (...) {
      OwnAll(s.packets);  // never leave a view into the capture buffer behind
      throw;
    }
  }
  if (o.ans == DecoderDone || (request && o.ans == DecoderEncrypted)) DropRun(s);
  if (fresh == kNone) return o;
  const size_t removed = before - s.packets.size();
  if (fresh < removed) return o;
  pkt::TcpPacket& p = s.packets[fresh - removed];
  if (p.Payload.data() == freshData && !p.Saved) {
    p = p.OwnedCopy();
  } else {
    OwnAll(s.packets);
  }
  o.freshHeld = true;
  return o;
}

// Gives up lost gaps: the run before the gap is dropped (its message cannot complete), the
// handler hears that bytes were lost, and decoding goes on from the first waiting packet.
// Answers true when the handler asked to stop (a request answered DecoderEncrypted).
[[gnu::noinline]] bool GiveUpLostGaps(tcpConnection& c, tcpStream& s, bool request) {
  while (GapIsLost(s)) {
    DropRun(s);
    (void)CallHandler(c, request, core::WallTime{}, nullptr);
    s.nextSeq = s.packets.front().Seq;
    GrowRun(s);
    const Offered o = Offer(c, s, request, s.packets[s.run.packets - 1].Timestamp, kNone);
    if (request && o.ans == DecoderEncrypted) return true;
  }
  return false;
}

// Notes how far the peer acknowledged stream s (the other direction of the packet carrying the
// acknowledgement) and gives up the gaps that this shows lost.
bool NotePeerAck(tcpConnection& c, tcpStream& s, bool sIsRequest, uint32_t ack) {
  if (!s.haveNext || !Near(ack, s.nextSeq)) return false;
  if (!s.havePeerAck || SeqAfter(ack, s.peerAck)) {
    s.peerAck = ack;
    s.havePeerAck = true;
  }
  return Waiting(s) && GiveUpLostGaps(c, s, sIsRequest);
}

}  // namespace

partialSendStatus sendPartialPayload(tcpConnection& c, bool request, bool force, bool withTime) {
  tcpStream& s = request ? c.request : c.response;
  if (s.packets.empty()) return partialSendCleared;
  bool dropped = false;
  for (;;) {
    if (s.run.packets == 0) {
      // The first packet waits behind a gap.
      if (!force && s.packets.size() <= kGapPatience) return dropped ? partialSendSent : partialSendFail;
      (void)CallHandler(c, request, core::WallTime{}, nullptr);
      dropped = true;
      s.nextSeq = s.packets.front().Seq;
      GrowRun(s);
    }
    const size_t total = s.packets.size();
    const size_t readable = s.run.packets;
    core::WallTime t{};
    if (withTime) t = s.packets[readable - 1].Timestamp;
    {
      TcpReader r(s.packets, s.run);
      (void)CallHandler(c, request, t, &r);
    }
    c.processingResponse = !request;
    if (s.packets.size() != total) return s.packets.empty() ? partialSendCleared : partialSendSent;
    if (!force && total - readable <= kGapPatience) return dropped ? partialSendSent : partialSendFail;
    // The readable beginning cannot be decoded: drop it and tell the handler.
    DropRun(s);
    (void)CallHandler(c, request, t, nullptr);
    dropped = true;
    if (s.packets.empty()) return partialSendCleared;
    s.nextSeq = s.packets.front().Seq;
    GrowRun(s);
    force = false;
    withTime = false;
  }
}

void pushFIN(tcpConnection& c, bool firstResponseTime) {
  if (!c.request.packets.empty()) {
    bool withTime = true;
    while (sendPartialPayload(c, true, true, withTime) != partialSendCleared) withTime = false;
  }
  if (!c.response.packets.empty()) {
    bool withTime = firstResponseTime;
    while (sendPartialPayload(c, false, true, withTime) != partialSendCleared) withTime = false;
  }
  (void)CallHandler(c, false, core::WallTime{}, nullptr);
  c.request.packets.clear();
  c.request.run.Reset();
  c.response.packets.clear();
  c.response.run.Reset();
}

namespace {

// Places a packet of this stream that does not start before its expected byte.
[[gnu::noinline]] PushResult Place(tcpConnection& c, tcpStream& th, bool req, pkt::TcpPacket& p, core::WallTime t) {
  PushResult res;
  if (!th.haveNext) {
    // Picked up here (mid-stream, or after starting over).
    th.haveNext = true;
    th.nextSeq = p.Seq;
  }
  NoteRequestEnd(c, req, p);
  if (p.Seq == th.nextSeq) {
    // Continues the readable run: offered at once, without a copy.
    const size_t pos = th.run.packets;
    if (pos == th.packets.size()) {
      th.packets.push_back(p);
      th.run.packets++;
      th.run.bytes += p.Payload.size();
      th.nextSeq = End(p);
    } else {
      th.packets.insert(th.packets.begin() + long(pos), p);
      GrowRun(th);
    }
    const Offered o = Offer(c, th, req, t, pos);
    res.buffered = o.freshHeld;
    res.stop = req && o.ans == DecoderEncrypted;
  } else {
    // Behind a gap: waits for the bytes before it.
    const auto first = th.packets.begin() + long(th.run.packets);
    const auto it = std::lower_bound(first, th.packets.end(), p.Seq,
                                     [](const pkt::TcpPacket& h, uint32_t seq) { return SeqBefore(h.Seq, seq); });
    if (it != th.packets.end() && it->Seq == p.Seq) {
      // A duplicate, or a retransmission cut longer: the longer one stays.
      if (p.Payload.size() <= it->Payload.size()) return res;
      *it = p.OwnedCopy();
    } else {
      th.packets.insert(it, p.OwnedCopy());
    }
    res.buffered = true;
    if (GiveUpLostGaps(c, th, req)) res.stop = req;
    if (res.stop) res.buffered = false;
  }
  c.processingResponse = !req;
  return res;
}

}  // namespace

namespace {

// The rarer ways through pushPacket, kept out of its common path.

[[gnu::noinline]] PushResult OnSyn(tcpConnection& c, tcpStream& th, tcpStream& ot, bool req,
                                   const pkt::TcpPacket& pin) {
  // A SYN of this stream's own past (retransmitted, or a late duplicate) changes nothing.
  if (th.haveNext && uint32_t(th.nextSeq - (pin.Seq + 1)) < kSeqWindow) return {};
  pushFIN(c, false);
  Clear(c);
  c.processingResponse = false;
  if (req) {
    ResetStream(ot);
    c.nextSequenceNumber = pin.Seq + 1;
  }
  ResetStream(th);
  th.haveNext = true;
  th.nextSeq = pin.Seq + 1;
  return {};
}

// The response does not answer the requests seen.
[[gnu::noinline]] void DiscardResponse(tcpConnection& c, tcpStream& th, tcpStream& ot, const pkt::TcpPacket& pin) {
  if (!th.packets.empty() || !ot.packets.empty()) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
        "cntOtherPackets=%d",
        c.nextSequenceNumber, pin.AckSeq, th.packets.size(), th.packets.size(), ot.packets.size());
  }
  pushFIN(c, true);
  Reset(c);
  c.processingResponse = false;
  c.nextSequenceNumber = 0;
}

// Far from where the stream stands: it started over.
[[gnu::noinline]] void StartOver(tcpConnection& c, tcpStream& th, tcpStream& ot) {
  pushFIN(c, false);
  Clear(c);
  c.processingResponse = false;
  ResetStream(ot);
  ResetStream(th);
  c.nextSequenceNumber = 0;
}

// A packet that continues an empty stream is read in place, as the list it would head: most
// are read to their end at once and never enter the list. One the handler leaves (partly)
// unread is kept whole, as an owned copy, for the next call.
PushResult OfferAlone(tcpConnection& c, tcpStream& th, bool req, pkt::TcpPacket& pin) {
  DecoderResponse ans;
  bool held;
  {
    TcpReader r(pin);
    ans = CallHandler(c, req, pin.Timestamp, &r);
    held = !r.Packets().empty();
  }
  c.processingResponse = !req;
  if (ans == DecoderDone || (req && ans == DecoderEncrypted)) return {false, req && ans == DecoderEncrypted};
  if (!held) return {};
  th.packets.push_back(pin.OwnedCopy());
  th.run.packets = 1;
  th.run.bytes = pin.Payload.size();
  return {true, false};
}

// A retransmission that also carries new bytes: only those are placed.
[[gnu::noinline]] PushResult PlaceCut(tcpConnection& c, tcpStream& th, bool req, const pkt::TcpPacket& pin,
                                      uint32_t behind) {
  pkt::TcpPacket cut = pin;
  cut.Seq += behind;
  cut.Payload = cut.Payload.subspan(behind);
  return Place(c, th, req, cut, pin.Timestamp);
}

}  // namespace

PushResult pushPacket(tcpConnection& c, pkt::TcpPacket& pin) {
  const bool req = pin.IsRequest;
  tcpStream& th = req ? c.request : c.response;
  tcpStream& ot = req ? c.response : c.request;

  // What the packet acknowledges of the other direction may show a gap there lost.
  if ((pin.Flags & pkt::kFlagACK) && NotePeerAck(c, ot, !req, pin.AckSeq)) return {false, true};
  if (pin.Flags & pkt::kFlagSYN) return OnSyn(c, th, ot, req, pin);
  if (pin.Payload.empty()) return {};
  if (!req && (c.nextSequenceNumber == 0 || !Near(pin.AckSeq, c.nextSequenceNumber))) {
    DiscardResponse(c, th, ot, pin);
    return {};
  }
  if (th.packets.empty() && th.haveNext && pin.Seq == th.nextSeq) {
    // The usual case: the packet continues a stream that holds nothing.
    NoteRequestEnd(c, req, pin);
    th.nextSeq = End(pin);
    return OfferAlone(c, th, req, pin);
  }
  const size_t limit = EffectiveLimit();
  if (limit > 0 && th.packets.size() >= limit) (void)sendPartialPayload(c, req, true, true);

  if (th.haveNext) {
    const uint32_t behind = th.nextSeq - pin.Seq;
    if (behind == 0 && th.run.packets == th.packets.size()) {
      // The packet continues the readable run and nothing waits behind a gap.
      NoteRequestEnd(c, req, pin);
      th.nextSeq = End(pin);
      th.packets.push_back(pin);  // the record itself: no copy for the call
      th.run.packets++;
      th.run.bytes += pin.Payload.size();
      DecoderResponse ans;
      {
        TcpReader r(th.packets, th.run);
        try {
          ans = CallHandler(c, req, pin.Timestamp, &r);
        } catch (...) {
          OwnAll(th.packets);  // never leave a view into the capture buffer behind
          throw;
        }
      }
      c.processingResponse = !req;
      if (ans == DecoderDone || (req && ans == DecoderEncrypted)) {
        DropRun(th);
        return {false, req && ans == DecoderEncrypted};
      }
      // The handler drops packets only at the front: the record, if it stays, is the last one.
      if (th.packets.empty()) return {};
      pkt::TcpPacket& last = th.packets.back();
      if (last.Payload.data() == pin.Payload.data() && !last.Saved) {
        last = last.OwnedCopy();
      } else {
        OwnAll(th.packets);
      }
      return {true, false};
    }
    if (behind != 0 && behind < kSeqWindow) {
      if (behind >= pin.Payload.size()) return {};  // bytes placed already: a retransmission
      return PlaceCut(c, th, req, pin, behind);
    }
    if (behind != 0 && uint32_t(pin.Seq - th.nextSeq) >= kSeqWindow) StartOver(c, th, ot);
  }
  return Place(c, th, req, pin, pin.Timestamp);
}

}  // namespace qz::sniffer
