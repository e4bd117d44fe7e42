#include "capture/stream.h"

#include <algorithm>

#include "capture/tcpreader.h"
#include "core/log.h"

namespace qz::sniffer {

int StreamLengthLimit = kDefaultStreamLengthLimit;

namespace {

size_t EffectiveLimit() {
  int v = StreamLengthLimit;
  if (v < 0) v = kDefaultStreamLengthLimit;
  return size_t(v);
}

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

// Every packet left in the list owns its payload (the caller's record may sit at the position
// of the new packet during a handler call).
void OwnAll(PacketList& l) {
  for (pkt::TcpPacket& p : l) {
    if (!p.Saved) p = p.OwnedCopy();
  }
}

// Offers a packet that lands at the head of an empty list; answers whether it stays buffered.
DecoderResponse OfferAtHead(tcpConnection& c, tcpStream& s, bool request, pkt::TcpPacket& p,
                            bool* buffered) {
  s.packets.push_back(p);  // the record itself: no payload copy for the call
  TcpReader r(s.packets);
  DecoderResponse ans;
  try {
    ans = CallHandler(c, request, p.Timestamp, &r);
  } catch (...) {
    OwnAll(s.packets);  // never leave a view into the capture buffer behind
    throw;
  }
  if (ans == DecoderDone || (request && ans == DecoderEncrypted)) {
    s.packets.clear();
    *buffered = false;
  } else {
    OwnAll(s.packets);
    *buffered = !s.packets.empty();
  }
  return ans;
}

}  // namespace

partialSendStatus sendPartialPayload(tcpConnection& c, bool request, bool force, bool withTime) {
  tcpStream& s = request ? c.request : c.response;
  if (s.packets.empty()) return partialSendCleared;
  bool dropped = false;
  for (;;) {
    TcpReader r(s.packets);
    const PayloadStatsResult st = r.PayloadStats();
    const uint32_t total = st.unreadPackets, readable = st.readablePackets;
    core::WallTime t{};
    if (withTime && readable > 0) t = s.packets[readable - 1].Timestamp;
    (void)CallHandler(c, request, t, &r);
    c.processingResponse = !request;
    if (s.packets.size() != total) return s.packets.empty() ? partialSendCleared : partialSendSent;
    if (!force && total - readable <= 16) return dropped ? partialSendSent : partialSendFail;
    // The readable beginning cannot be decoded: drop it and tell the handler.
    const size_t n = std::min<size_t>(std::max<uint32_t>(readable, 1), s.packets.size());
    s.packets.erase(s.packets.begin(), s.packets.begin() + n);
    (void)CallHandler(c, request, t, nullptr);
    dropped = true;
    if (s.packets.empty()) return partialSendCleared;
    force = false;
    withTime = false;
  }
}

void pushFIN(tcpConnection& c, bool firstResponseTime, bool requestOnly) {
  const bool requestHeld = !c.request.packets.empty();
  if (requestHeld) {
    bool withTime = true;
    while (sendPartialPayload(c, true, true, withTime) != partialSendCleared) withTime = false;
  }
  c.request.packets.clear();
  if (requestOnly) {
    c.response.packets.clear();
    return;
  }
  if (!requestHeld && !c.response.packets.empty()) {
    bool withTime = firstResponseTime;
    while (sendPartialPayload(c, false, true, withTime) != partialSendCleared) withTime = false;
  }
  (void)CallHandler(c, false, core::WallTime{}, nullptr);
  c.response.packets.clear();
}

PushResult pushPacket(tcpConnection& c, pkt::TcpPacket& p) {
  const bool req = p.IsRequest;
  tcpStream& th = req ? c.request : c.response;
  tcpStream& ot = req ? c.response : c.request;
  size_t thisLen = th.packets.size();
  const size_t otherLen = ot.packets.size();
  size_t pos = 0;

  if (otherLen > 0 || p.AckSeq != th.lastAck || (req && c.processingResponse)) {
    // A new run: flush what the exchange held so far.
    if (thisLen == 0 && otherLen == 0) {
      if (req || c.processingResponse) {
        if (req != c.processingResponse && p.AckSeq != th.lastAck) pushFIN(c, true, false);
        Reset(c);
        c.processingResponse = false;
      }
    } else {
      bool requestOnly = false;
      if (!req && thisLen == 0 && !c.processingResponse) {
        if (th.lastAck == 0) {
          requestOnly = true;
        } else if (SeqAfter(p.AckSeq, th.lastAck)) {
          TcpReader r(c.request.packets);
          requestOnly = uint32_t(p.AckSeq - th.lastAck) == r.RemainingBytes();
        }
      }
      pushFIN(c, true, requestOnly);
      if (req) {
        Reset(c);
        c.processingResponse = false;
        c.nextSequenceNumber = 0;
      } else if (thisLen > 0 || c.processingResponse) {
        Reset(c);
        c.processingResponse = false;
      }
    }
    ot.packets.clear();
    th.packets.clear();
    th.lastAck = p.AckSeq;
    th.lastSeq = p.Seq;
    pos = 0;
  } else {
    // The same run of this direction.
    const size_t limit = EffectiveLimit();
    if (limit > 0 && thisLen >= limit) {
      (void)sendPartialPayload(c, req, true, true);
      thisLen = th.packets.size();
    }
    if (thisLen == 0) {
      if (th.lastSeq != 0 && th.lastSeq == p.Seq) return {};  // retransmission
      th.lastSeq = p.Seq;
      pos = 0;
    } else if (SeqAfter(p.Seq, th.packets.back().Seq)) {
      th.lastSeq = p.Seq;
      pos = thisLen;
    } else {
      auto it = std::lower_bound(th.packets.begin(), th.packets.end(), p.Seq,
                                 [](const pkt::TcpPacket& h, uint32_t seq) { return SeqBefore(h.Seq, seq); });
      pos = size_t(it - th.packets.begin());
      if (it != th.packets.end() && it->Seq == p.Seq) return {};  // duplicate
      if (pos == 0) {
        // Older than everything held: start over from this packet.
        pushFIN(c, false, false);
        Clear(c);
        c.processingResponse = false;
        ot.packets.clear();
        th.packets.clear();
        c.nextSequenceNumber = 0;
      }
    }
  }

  if (p.Flags & pkt::kFlagSYN) {
    pushFIN(c, false, false);
    Clear(c);
    c.processingResponse = false;
    if (req) c.nextSequenceNumber = p.Seq + 1;
    return {};
  }

  PushResult res;
  if (req) {
    if (pos > 0) {
      th.packets.insert(th.packets.begin() + long(pos), p.OwnedCopy());
      res.buffered = true;
    } else {
      DecoderResponse ans = OfferAtHead(c, th, true, p, &res.buffered);
      res.stop = ans == DecoderEncrypted;
    }
    ot.packets.clear();
    c.processingResponse = false;
    const uint32_t end = p.Seq + uint32_t(p.Payload.size());
    if (c.nextSequenceNumber == 0 || SeqAfter(end, c.nextSequenceNumber)) c.nextSequenceNumber = end;
    return res;
  }

  if (p.AckSeq != c.nextSequenceNumber) {
    // The response does not answer the requests seen.
    if (!th.packets.empty() || !ot.packets.empty()) {
      log::Printf(
          "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d "
          "cntOtherPackets=%d",
          c.nextSequenceNumber, p.AckSeq, pos, thisLen, otherLen);
    }
    pushFIN(c, true, false);
    Reset(c);
    c.processingResponse = false;
    c.nextSequenceNumber = 0;
    return {};
  }
  if (pos > 0) {
    th.packets.insert(th.packets.begin() + long(pos), p.OwnedCopy());
    res.buffered = true;
  } else {
    (void)OfferAtHead(c, th, false, p, &res.buffered);
  }
  ot.packets.clear();
  c.processingResponse = true;
  return res;
}

}  // namespace qz::sniffer
