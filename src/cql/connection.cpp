#include "cql/connection.h"

#include <algorithm>
#include <iterator>

#include "capture/handoff.h"
#include "core/log/log.h"
#include "cql/errors.h"
#include "cql/event.h"

namespace qz::cstar {

namespace {

std::string OffsetText(const sniffer::Offset& o) {
  return core::Sprintf("{%d %d}", o.packetIx, o.packetOffset);
}

std::string OffsetDetail(const sniffer::Offset& o) {
  return core::Sprintf("sniffer.Offset{packetIx:0x%x, packetOffset:0x%x}", o.packetIx, o.packetOffset);
}

bool DebugOn() { return log::Enabled(log::DEBUG); }

}  // namespace

sniffer::DecoderResponse CassaConnectionState::OnRequest(core::WallTime, sniffer::TcpReader* r) {
  if (origin.empty() && r && !r->Packets().empty()) origin = r->GetOrigin();
  if (state == stateInit) {
    if (DebugOn()) {
      log::Debugf("{%s} #### OnRequest state %d ofs=%v INIT->RESET reader=%t", origin, state,
                  OffsetText(reqOffset), r != nullptr);
    }
    state = stateReset;
  } else if (DebugOn()) {
    log::Debugf("{%s} #### OnRequest state %d ofs=%v reader=%t", origin, state, OffsetText(reqOffset),
                r != nullptr);
  }
  if (r) {
    r->Load(reqOffset);
    return processLoop(*r, reqOffset, reqSkip, reqResync, true);
  }
  log::Debugln("$$$$ OnRequest sniffer signals incomplete payload; reset");
  reqOffset.Reset();
  reqSkip = 0;
  reqResync = Resync{true, 0};
  return sniffer::DecoderDone;
}

sniffer::DecoderResponse CassaConnectionState::OnResponse(core::WallTime, sniffer::TcpReader* r) {
  if (DebugOn()) {
    log::Debugf("{%s} #### OnResponse state %d ofs=%v reader=%t", origin, state, OffsetText(rspOffset),
                r != nullptr);
  }
  if (r) {
    r->Load(rspOffset);
    return processLoop(*r, rspOffset, rspSkip, rspResync, false);
  }
  // Lost response bytes: the requests they answered stay pending until their stream id is
  // reused or the connection ends; later responses still pair with the others.
  log::Debugln("$$$$ OnResponse sniffer signals incomplete payload; reset");
  rspOffset.Reset();
  rspSkip = 0;
  rspResync = Resync{true, 0};
  return sniffer::DecoderDone;
}

void CassaConnectionState::OnClear() {
  reqOffset.Reset();
  rspOffset.Reset();
  reqSkip = rspSkip = 0;
  reqResync = rspResync = Resync{};
  sendEvents();
}

sniffer::DecoderResponse CassaConnectionState::processLoop(sniffer::TcpReader& r, sniffer::Offset& saved,
                                                           uint64_t& skip, Resync& resync, bool isRequest) {
  int frames = 0;
  for (;;) {
    if (resync.on) {
      const ResyncResult rr = resyncFrame(r, isRequest, version, resync.scanned);
      if (rr == ResyncResult::kMore) {
        if (r.RemainingBytes() > 0) {
          saved = r.TrimAndSave();
          return sniffer::DecoderIncomplete;
        }
        saved.Reset();
        r.Clear();
        return sniffer::DecoderDone;
      }
      resync.on = false;
      log::Debugf("{%s} req=%v resynchronised after %d bytes (%s)", origin, isRequest, resync.scanned,
                  rr == ResyncResult::kFound ? "header found" : "gave up");
    }
    if (skip > 0) {
      // The rest of an over-long frame: drop what is here, and the remainder when it comes.
      const uint64_t n = std::min<uint64_t>(skip, r.RemainingBytes());
      auto sk = r.Seek(static_cast<int64_t>(n), 1);
      skip -= static_cast<uint64_t>(sk.n);
      if (skip > 0) {
        saved.Reset();
        r.Clear();
        return sniffer::DecoderDone;
      }
    }
    if (r.RemainingBytes() == 0) {
      // Everything read: what getFrame would answer ("EOF" with nothing left), without it.
      if (DebugOn()) {
        log::Debugf("{%s} req=%v consumed packets containing %d msg; %d bytes left: %v", origin, isRequest, frames,
                    r.RemainingBytes(), ErrEOF());
      }
      saved.Reset();
      r.Clear();
      return sniffer::DecoderDone;
    }
    FrameResult& fr = frame_;
    getFrame(fr, r, compressAlgo, isRequest, FrameBody::kTransient);
    if (!fr.ok()) {
      if (IsEOF(fr.err) && r.RemainingBytes() > 0) {
        saved = r.TrimAndSave();
        if (DebugOn()) log::Debugf("##### setting new offset %#v", OffsetDetail(saved));
        return sniffer::DecoderIncomplete;
      }
      log::Debugf("{%s} req=%v consumed packets containing %d msg; %d bytes left: %v", origin, isRequest,
                  frames, r.RemainingBytes(), fr.err);
      if (fr.skip > 0) {
        skip = fr.skip;
        continue;
      }
      saved.Reset();
      r.Clear();
      return sniffer::DecoderDone;
    }
    cassaFrame& frm = *fr.frame;
    const opcodeDesc& row = *fr.row;
    version = frm.version;
    const uint16_t stream = frm.stream;
    const size_t bodyLen = frm.body.size();
    if (row.isRequest) {
      // A request on a stream id still pending ends that entry (no response will pair with it).
      if (pendingPtr old = pendingEvents.Take(stream)) sendEvent(std::move(old), stream);
      if (row.procReq) {
        if (pendingPtr p = row.procReq(frm)) {
          if (DebugOn()) log::Debugln(">>>>> ADDING STREAM", stream, "with a", row.name, "(request)");
          pendingEvents.File(stream, std::move(p));
        }
      }
    } else {
      pendingState* entry = pendingEvents.Find(stream);
      if (entry == nullptr) {
        log::Debugln("!!! response", stream, "does not match a request; len pendingEvents =",
                     pendingEvents.size());
      } else if (!row.procRsp) {
        log::Debugln("!!! procRsp not avail for", row.name, "->", row.name, "for stream", stream);
      } else {
        responsePtr rsp = row.procRsp(frm);
        switch (entry->processResponse(rsp.get(), *this)) {
          case actionSendEvents:
            if (DebugOn()) log::Debugln("!!! procRsp", row.name, "caused a sendEvent for stream", stream);
            sendEvent(pendingEvents.Take(stream), stream);  // processResponse leaves the table alone
            break;
          case actionDrop:
            log::Debugln("!!! procRsp", row.name, "remove request for stream", stream);
            (void)pendingEvents.Take(stream);
            break;
          case actionKeep:
            log::Debugln("!!! procRsp", row.name, "ignored for stream", stream);
            break;
        }
      }
    }
    if (DebugOn()) {
      log::Debugf("{%s} got request=%v %s streamId=%d bodyLen=%d", origin, isRequest, row.name, stream, bodyLen);
    }
    ++frames;
  }
}

void CassaConnectionState::put(std::vector<query::EventPtr>& evts) {
  if (!Events) return;
  // One lock for the entry's events (each waits for room as a single put does), or, while the
  // capture thread delivers a batch of file records, for the events of many entries.
  static thread_local sniffer::DeferredSends<query::EventPtr> sends;
  sends.Send(Events, evts);
}

void CassaConnectionState::sendEvent(pendingPtr p, uint16_t stream) {
  std::vector<query::EventPtr>& evts = out_;
  evts.clear();
  p->getQueryEvents(*this, evts);
  p.reset();
  if (evts.empty()) {
    if (DebugOn()) log::Debugln(">>>>> DELETING STREAM", stream, "from sendEvent [nil]");
    return;
  }
  if (DebugOn()) {
    std::string detail = "[";
    for (const auto& e : evts) {
      if (detail.size() > 1) detail += " ";
      if (auto c = dynamic_cast<const QueryEvent*>(e.get())) {
        detail += c->GoString();
      } else {
        detail += core::HexID(e->QueryID());
      }
    }
    detail += "]";
    log::Debugf("DELETING STREAM %d from sendEvent; new evt: %s", stream, detail);
  }
  put(evts);
  evts.clear();
}

void CassaConnectionState::sendEvents() {
  size_t streams = pendingEvents.size();
  size_t sent = 0;
  PendingMap pending = pendingEvents.TakeAll();
  std::vector<query::EventPtr>& evts = out_;
  for (auto& [id, p] : pending) {
    evts.clear();
    p->getQueryEvents(*this, evts);
    sent += evts.size();
    put(evts);
  }
  evts.clear();
  log::Debugf(">>>>> DELETED %d streams, sent %d events", streams, sent);
}

}  // namespace qz::cstar
