#include "cql/frame.h"

#include <array>
#include <exception>

#include "core/fault.h"
#include "core/log.h"
#include "cql/compression.h"
#include "cql/errors.h"
#include "cql/processors.h"

namespace qz::cstar {

namespace {

struct OpcodeTable {
  std::array<opcodeDesc, 17> rows{};
  std::array<bool, 17> present{};
  void Set(uint8_t op, opcodeDesc d) {
    rows[op] = d;
    present[op] = true;
  }
};

const OpcodeTable& Table() {
  static const OpcodeTable t = [] {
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
  }();
  return t;
}

// v1 and v2 frames carry a one-byte signed stream id: 8 header bytes; v3 on: 9.
size_t HeaderLen(uint8_t version) { return version <= 2 ? 8 : 9; }

FrameResult Fail(const core::Error& e) {
  FrameResult f;
  f.err = e;
  return f;
}

// Inflates a compressed body, detecting the connection's compression on its first such body.
core::Result<std::vector<uint8_t>> Inflate(std::span<const uint8_t> body, compressionType& algo) {
  switch (algo) {
    case compressionSnappy: {
      auto s = decodeSnappy(body);
      if (!s) return ErrCorruptFrame();
      return std::move(*s);
    }
    case compressionLz4: {
      auto l = decodeLz4(body);
      if (!l.ok()) return ErrCorruptFrame();
      return std::move(*l);
    }
    default: {
      if (auto s = decodeSnappy(body)) {
        algo = compressionSnappy;
        return std::move(*s);
      }
      auto l = decodeLz4(body);
      if (!l.ok()) {
        log::Debugln("Unsupported compression method", 0, l.error());
        return l.error();
      }
      if (!l->empty()) algo = compressionLz4;
      return std::move(*l);
    }
  }
}

// The frame after the header checks; errors here are final except an incomplete body.
FrameResult Read(sniffer::TcpReader& r, compressionType& algo, bool isRequest, bool& incomplete) {
  const uint32_t remaining = r.RemainingBytes();
  FrameResult out;
  cassaFrame frm;
  frm.ts = r.GetTimestamp();

  auto vb = r.ReadByte();
  if (!vb.ok()) return Fail(vb.error());
  const uint8_t vbyte = *vb;
  const bool fromServer = (vbyte & 0x80) != 0;
  if (fromServer == isRequest) {
    log::Debugf("frm.version=%d and expected isRequest=%v", vbyte, isRequest);
    return Fail(ErrCorruptFrame());
  }
  frm.version = vbyte & 0x7F;
  if (frm.version > kMaxVersion) {
    log::Debugf("expected version <= %d, and it's %d", kMaxVersion, frm.version);
    return Fail(ErrCorruptFrame());
  }
  const size_t hlen = HeaderLen(frm.version);
  if (remaining < hlen) {
    incomplete = true;
    return Fail(ErrEOF());
  }

  auto fb = r.ReadByte();
  if (!fb.ok()) return Fail(fb.error());
  frm.flags = *fb;
  const bool compressed = (frm.flags & kFlagCompressed) != 0;
  const bool tracing = !isRequest && (frm.flags & kFlagTracing) != 0;
  const bool warning = !isRequest && (frm.flags & kFlagWarning) != 0;
  const bool payload = frm.version >= 4 && (frm.flags & kFlagCustomPayload) != 0;
  if (compressed || tracing || warning) {
    log::Debugf("compressed=%v tracing=%v warnings=%v", compressed, tracing, warning);
  }

  if (hlen == 8) {
    auto sb = r.ReadByte();
    if (!sb.ok()) return Fail(sb.error());
    frm.stream = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(*sb)));
  } else {
    auto sid = r.ReadUnsignedInt_be(2);
    if (!sid.ok()) return Fail(sid.error());
    frm.stream = static_cast<uint16_t>(*sid);
  }
  if (isRequest && frm.stream >= 0x8000) {
    log::Debugf("invalid stream id %d for a request", frm.stream);
    return Fail(ErrCorruptFrame());
  }

  auto ob = r.ReadByte();
  if (!ob.ok()) return Fail(ob.error());
  const opcodeDesc* row = LookupOpcode(*ob);
  if (!row) {
    log::Debugf("unknown opcode %d", *ob);
    return Fail(ErrCorruptFrame());
  }
  if (row->isRequest != isRequest) {
    log::Debugf("invalid direction for opcode %d", *ob);
    return Fail(ErrCorruptFrame());
  }
  frm.opcode = static_cast<opcodeType>(*ob);

  auto lb = r.ReadUnsignedInt_be(4);
  if (!lb.ok()) {
    log::Debugf("couldn't read body length for opcode %d: %v", *ob, lb.error());
    return Fail(lb.error());
  }
  const uint64_t length = *lb;
  if (length > kMaxBodyLen) {
    log::Debugf("invalid body length %d > %d", length, kMaxBodyLen);
    FrameResult f = Fail(ErrCorruptFrame());
    f.skip = hlen + length;
    return f;
  }
  if (uint64_t{remaining} < hlen + length) {
    incomplete = true;
    return Fail(ErrEOF());
  }

  auto data = std::make_shared<std::vector<uint8_t>>();
  if (length > 0) {
    std::vector<uint8_t> raw(length);
    auto n = r.Read(raw);
    if (!n.ok()) return Fail(n.err.error());
    if (static_cast<uint64_t>(n.n) != length) return Fail(ErrUnexpectedEOF());
    if (compressed) {
      auto inflated = Inflate(raw, algo);
      if (!inflated.ok()) return Fail(inflated.error());
      *data = std::move(*inflated);
    } else {
      *data = std::move(raw);
    }
    ByteView body(*data);
    if (tracing) {
      if (body.size() < 16) return Fail(ErrUnexpectedEOF());
      body = body.subspan(16);
    }
    if (warning && !(tracing && body.empty())) {
      auto list = readStringList(body);
      if (!list.ok()) return Fail(list.error());
      frm.warnings = static_cast<uint32_t>(list->items.size());
      body = body.subspan(list->used);
    }
    if (payload && !body.empty()) {
      BodyReader br(body);
      auto st = br.SkipBytesMap();
      if (!st.ok()) return Fail(st.error());
      body = br.Rest();
    }
    frm.body = body;
  }
  frm.data = std::move(data);
  out.frame = std::move(frm);
  out.row = row;
  return out;
}

}  // namespace

std::string_view String(opcodeType op) {
  const opcodeDesc* row = LookupOpcode(op);
  return row ? row->name : "unknown";
}

const opcodeDesc* LookupOpcode(uint8_t op) {
  const auto& t = Table();
  if (op >= t.rows.size() || !t.present[op]) return nullptr;
  return &t.rows[op];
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

FrameResult getFrame(sniffer::TcpReader& r, compressionType& algo, bool isRequest) {
  if (r.RemainingBytes() < 8) return Fail(ErrEOF());
  const sniffer::Offset start = r.Position();
  bool incomplete = false;
  FrameResult res;
  try {
    res = Read(r, algo, isRequest, incomplete);
  } catch (...) {
    std::string stack;
    const std::string what = core::DescribeException(std::current_exception(), &stack);
    log::Warn("Recovered from panic:", what, stack);
    return Fail(ErrCorruptFrame());
  }
  if (res.ok()) return res;
  if (IsEOF(res.err) && !incomplete) res.err = ErrUnexpectedEOF();
  r.Load(start);
  return res;
}

}  // namespace qz::cstar
