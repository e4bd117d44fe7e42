#include "cql/frame.h"

#include <array>
#include <exception>

#include "core/kit/fault.h"
#include "core/log/log.h"
#include "cql/compression.h"
#include "cql/errors.h"
#include "cql/processors.h"

namespace qz::cstar {

namespace {

struct OpcodeTable {
  std::array<opcodeDesc, 17> rows{};
  std::array<bool, 17> present{};
  constexpr void Set(uint8_t op, opcodeDesc d) {
    rows[op] = d;
    present[op] = true;
  }
};

constexpr OpcodeTable MakeTable() {
  OpcodeTable t;
  t.Set(opError, {false, "ERROR", nullptr, procError});
  t.Set(opStartup, {true, "STARTUP", procStartup, nullptr});
  t.Set(opReady, {false, "READY", nullptr, procReady});
  t.Set(opAuthenticate, {false, "AUTHENTICATE", nullptr, procAuthenticate});
  t.Set(opOptions, {true, "OPTIONS", procOptions, nullptr});
  t.Set(opSupported, {false, "SUPPORTED", nullptr, procSupported});
  t.Set(opQuery, {true, "QUERY", procQuery, nullptr});
  t.Set(opResult, {false, "RESULT", nullptr, procResult});
  t.Set(opPrepare, {true, "PREPARE", procPrepare, nullptr});
  t.Set(opExecute, {true, "EXECUTE", procExecute, nullptr});
  t.Set(opRegister, {true, "REGISTER", nullptr, nullptr});
  t.Set(opEvent, {false, "EVENT", nullptr, nullptr});
  t.Set(opBatch, {true, "BATCH", procBatch, nullptr});
  t.Set(opAuthChallenge, {false, "AUTH_CHALLENGE", nullptr, procAuthChallenge});
  t.Set(opAuthResponse, {true, "AUTH_RESPONSE", procAuthResponse, nullptr});
  t.Set(opAuthSuccess, {false, "AUTH_SUCCESS", nullptr, procAuthSuccess});
  return t;
}

// Built at compile time: a lookup is an index, without a guard for a first use.
constexpr OpcodeTable kTable = MakeTable();

// v1 and v2 frames carry a one-byte signed stream id: 8 header bytes; v3 on: 9.
size_t HeaderLen(uint8_t version) { return version <= 2 ? 8 : 9; }

// Turns the result being built into a failure.
void Fail(FrameResult& out, const core::Error& e) {
  out.frame.reset();
  out.err = e;
}

// This thread's buffers of transient frame bodies: one for bodies split over packets, one for
// inflated ones. A buffer grown past kKeptBufferBytes is given back after its frame.
struct FrameBuffers {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> inflated;
};
constexpr size_t kKeptBufferBytes = 64 << 10;

FrameBuffers& ThreadBuffers() {
  thread_local FrameBuffers b;
  if (b.raw.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(b.raw);
  if (b.inflated.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(b.inflated);
  return b;
}

// Inflates a compressed body into buf, detecting the connection's compression on its first such
// body.
core::Result<ByteView> Inflate(ByteView body, compressionType& algo, std::vector<uint8_t>& buf) {
  switch (algo) {
    case compressionSnappy: {
      auto s = decodeSnappyInto(body, buf);
      if (!s) return ErrCorruptFrame();
      return *s;
    }
    case compressionLz4: {
      auto l = decodeLz4Into(body, buf);
      if (!l.ok()) return ErrCorruptFrame();
      return *l;
    }
    default: {
      if (auto s = decodeSnappyInto(body, buf)) {
        algo = compressionSnappy;
        return *s;
      }
      auto l = decodeLz4Into(body, buf);
      if (!l.ok()) {
        log::Debugln("Unsupported compression method", 0, l.error());
        return l.error();
      }
      if (!l->empty()) algo = compressionLz4;
      return *l;
    }
  }
}

// The frame after the header checks; errors here are final except an incomplete body.
// Fills `out` in place (frame and result are never copied on the way out).
void Read(FrameResult& out, sniffer::TcpReader& r, uint32_t remaining, compressionType& algo, bool isRequest,
          bool& incomplete, FrameBody where) {
  cassaFrame& frm = out.frame.emplace();
  frm.ts = r.GetTimestamp();

  // The header is read in place when its longest form lies in the current packet (nearly
  // always), else byte-wise; either way the same checks run in the same order.
  ByteView inPlace;
  const bool viewed = remaining >= 9 && r.ViewAhead(9, &inPlace);
  uint8_t vbyte = 0;
  if (viewed) {
    vbyte = inPlace[0];
  } else {
    auto vb = r.ReadByte();
    if (!vb.ok()) return Fail(out, vb.error());
    vbyte = *vb;
  }
  const bool fromServer = (vbyte & 0x80) != 0;
  if (fromServer == isRequest) {
    log::Debugf("frm.version=%d and expected isRequest=%v", vbyte, isRequest);
    return Fail(out, ErrCorruptFrame());
  }
  frm.version = vbyte & 0x7F;
  if (frm.version > kMaxVersion) {
    log::Debugf("expected version <= %d, and it's %d", kMaxVersion, frm.version);
    return Fail(out, ErrCorruptFrame());
  }
  const size_t hlen = HeaderLen(frm.version);
  if (remaining < hlen) {
    incomplete = true;
    return Fail(out, ErrEOF());
  }

  // The rest of the header in one read (it is all there). Viewed in place, the reader moves
  // past it only with the body, in one step when both lie in the packet.
  uint8_t buf[9];
  const uint8_t* h = buf;
  if (viewed) {
    h = inPlace.data() + 1;
  } else if (!r.Read(std::span<uint8_t>(buf, hlen - 1)).ok()) {
    return Fail(out, ErrEOF());
  }
  frm.flags = h[0];
  // Most frames carry no flag: one test then stands for the four.
  bool compressed = false, tracing = false, warning = false, payload = false;
  if (frm.flags != 0) [[unlikely]] {
    compressed = (frm.flags & kFlagCompressed) != 0;
    tracing = !isRequest && (frm.flags & kFlagTracing) != 0;
    warning = !isRequest && (frm.flags & kFlagWarning) != 0;
    payload = frm.version >= 4 && (frm.flags & kFlagCustomPayload) != 0;
    if ((compressed || tracing || warning) && log::Enabled(log::DEBUG)) {
      log::Debugf("compressed=%v tracing=%v warnings=%v", compressed, tracing, warning);
    }
  }

  size_t at = 1;
  if (hlen == 8) {
    frm.stream = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(h[at])));
    at += 1;
  } else {
    frm.stream = static_cast<uint16_t>(h[at] << 8 | h[at + 1]);
    at += 2;
  }
  if (isRequest && frm.stream >= 0x8000) {
    log::Debugf("invalid stream id %d for a request", frm.stream);
    return Fail(out, ErrCorruptFrame());
  }

  const uint8_t op = h[at++];
  const opcodeDesc* row = LookupOpcode(op);
  if (!row) {
    log::Debugf("unknown opcode %d", op);
    return Fail(out, ErrCorruptFrame());
  }
  if (row->isRequest != isRequest) {
    log::Debugf("invalid direction for opcode %d", op);
    return Fail(out, ErrCorruptFrame());
  }
  frm.opcode = static_cast<opcodeType>(op);

  // One 32-bit shape the compiler turns into a single byte-swapping load.
  const uint64_t length = uint32_t{h[at]} << 24 | uint32_t{h[at + 1]} << 16 | uint32_t{h[at + 2]} << 8 | h[at + 3];
  if (length > kMaxBodyLen) {
    log::Debugf("invalid body length %d > %d", length, kMaxBodyLen);
    Fail(out, ErrCorruptFrame());
    out.skip = hlen + length;
    return;
  }
  if (uint64_t{remaining} < hlen + length) {
    incomplete = true;
    return Fail(out, ErrEOF());
  }

  ByteView raw;
  bool rawViewed = false;
  if (viewed) {
    ByteView whole;
    if (length > 0 && r.View(static_cast<uint32_t>(hlen + length), &whole)) {
      raw = whole.subspan(hlen);
      rawViewed = true;
    } else {
      (void)r.View(static_cast<uint32_t>(hlen), &inPlace);  // the bytes viewed above
    }
  }
  if (length > 0) {
    FrameBuffers& bufs = ThreadBuffers();
    if (!rawViewed && !r.View(static_cast<uint32_t>(length), &raw)) {
      // Split over packets: gathered once.
      if (bufs.raw.size() < length) bufs.raw.resize(length);
      const std::span<uint8_t> into(bufs.raw.data(), length);
      auto n = r.Read(into);
      if (!n.ok()) return Fail(out, n.err.error());
      if (static_cast<uint64_t>(n.n) != length) return Fail(out, ErrUnexpectedEOF());
      raw = into;
    }
    ByteView body = raw;
    if (compressed) {
      auto inflated = Inflate(raw, algo, bufs.inflated);
      if (!inflated.ok()) return Fail(out, inflated.error());
      body = *inflated;
    }
    if (tracing) {
      if (body.size() < 16) return Fail(out, ErrUnexpectedEOF());
      body = body.subspan(16);
    }
    if (warning && !(tracing && body.empty())) {
      auto list = readStringList(body);
      if (!list.ok()) return Fail(out, list.error());
      frm.warnings = static_cast<uint32_t>(list->items.size());
      body = body.subspan(list->used);
    }
    if (payload && !body.empty()) {
      BodyReader br(body);
      auto st = br.SkipBytesMap();
      if (!st.ok()) return Fail(out, st.error());
      body = br.Rest();
    }
    if (where == FrameBody::kOwned) {
      out.owned.assign(body.begin(), body.end());
      body = ByteView(out.owned);
    }
    frm.body = body;
  }
  out.row = row;
}

}  // namespace

std::string_view String(opcodeType op) {
  const opcodeDesc* row = LookupOpcode(op);
  return row ? row->name : "unknown";
}

const opcodeDesc* LookupOpcode(uint8_t op) {
  if (op >= kTable.rows.size() || !kTable.present[op]) return nullptr;
  return &kTable.rows[op];
}

bool ValidHeader(const uint8_t* h, size_t n, bool isRequest, uint8_t version) {
  if (n < 1) return false;
  const bool fromServer = (h[0] & 0x80) != 0;
  const uint8_t v = h[0] & 0x7F;
  if (fromServer == isRequest || v < 1 || v > kMaxVersion || (version != 0 && v != version)) return false;
  const size_t hlen = HeaderLen(v);
  if (n < hlen) return false;
  const uint8_t known = v >= 4 ? (kFlagCompressed | kFlagTracing | kFlagCustomPayload | kFlagWarning)
                               : (kFlagCompressed | kFlagTracing);
  if ((h[1] & ~known) != 0) return false;
  size_t at = 2;
  if (hlen == 8) {
    if (isRequest && (h[2] & 0x80) != 0) return false;
    at = 3;
  } else {
    if (isRequest && (h[2] & 0x80) != 0) return false;
    at = 4;
  }
  const opcodeDesc* row = LookupOpcode(h[at]);
  if (row == nullptr || row->isRequest != isRequest) return false;
  const uint32_t length = uint32_t(h[at + 1]) << 24 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 3]) << 8 | h[at + 4];
  return length <= kMaxBodyLen;
}

ResyncResult resyncFrame(sniffer::TcpReader& r, bool isRequest, uint8_t version, uint64_t& scanned) {
  // Bytes that can begin a header of this direction.
  bool stop[256] = {};
  for (uint8_t v = 1; v <= kMaxVersion; ++v) {
    if (version == 0 || v == version) stop[isRequest ? v : (0x80 | v)] = true;
  }
  for (;;) {
    if (scanned >= kMaxResyncScan) return ResyncResult::kGiveUp;
    const sniffer::CountResult sk = r.SkipUntil(stop, uint32_t(kMaxResyncScan - scanned));
    scanned += uint64_t(sk.n);
    if (!sk.ok()) return scanned >= kMaxResyncScan ? ResyncResult::kGiveUp : ResyncResult::kMore;
    uint8_t h[9];
    const size_t n = size_t(r.Peek(std::span<uint8_t>(h, 9)).n);
    if (n < HeaderLen(h[0] & 0x7F)) return ResyncResult::kMore;  // wait for the rest of it
    if (ValidHeader(h, n, isRequest, version)) return ResyncResult::kFound;
    (void)r.ReadByte();
    ++scanned;
  }
}

void getFrame(FrameResult& res, sniffer::TcpReader& r, compressionType& algo, bool isRequest, FrameBody where) {
  // A reused result: row, skip and owned bytes are cheap to clear; the error only holds text
  // after a failure. Read emplaces the frame afresh.
  res.row = nullptr;
  res.skip = 0;
  res.owned.clear();
  if (!res.err.Text().empty()) [[unlikely]] res.err = core::Error();
  const uint32_t remaining = r.RemainingBytes();
  if (remaining < 8) {
    res.frame.reset();
    res.err = ErrEOF();
    return;
  }
  const sniffer::Offset start = r.Position();
  bool incomplete = false;
  try {
    Read(res, r, remaining, algo, isRequest, incomplete, where);
  } catch (...) {
    std::string stack;
    const std::string what = core::DescribeException(std::current_exception(), &stack);
    log::Warn("Recovered from panic:", what, stack);
    res.frame.reset();
    res.row = nullptr;
    res.owned.clear();
    res.skip = 0;
    res.err = ErrCorruptFrame();
    return;
  }
  if (res.ok()) return;
  if (IsEOF(res.err) && !incomplete) res.err = ErrUnexpectedEOF();
  r.Load(start);
}

}  // namespace qz::cstar
