// CQL decoding throughput: QUERY/RESULT pairs through the connection decoder (uncompressed,
// LZ4, Snappy), next to the bare cost of reading the same bytes through the TcpReader, and the
// block decoders next to the reference libraries. PREPARE/Prepared pairs (statements with bind
// markers, literals and comments, a quarter of them naming a password under Arg 1) measure the
// handling of PREPARE: paired runs of this file built at two commits compare their times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/pkt.h"
#include "capture/tcpreader.h"
#include "cql/compression.h"
#include "cql/connection.h"

#if __has_include(<lz4.h>) && __has_include(<snappy-c.h>)
#include <lz4.h>
#include <snappy-c.h>
// One switch covers both libraries, so having only one of the two headers leaves it undefined. The
// block decoder benchmarks at the end are compiled only when it is set.
#define QZ_BENCH_REFERENCE 1
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using qz::cstar::CassaConnectionState;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}
void Put32(Bytes& b, uint32_t v) {
  // Big-endian, highest byte first: 12 becomes 0, 0, 0, 12. The shift counter must be signed, or
  // the test for s >= 0 would never end the loop.
  for (int s = 24; s >= 0; s -= 8) b.push_back((v >> s) & 0xFF);
}
// The length prefix has 16 bits, so a string must stay below 65536 bytes, or Put16 drops the high
// bits and the reader loses its place.
void PutString(Bytes& b, const std::string& s) {
  Put16(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

Bytes LiteralLz4(const Bytes& raw) {
  Bytes out;
  // CQL puts the uncompressed length, big-endian, in front of the LZ4 block, because a raw block
  // does not carry its own size.
  Put32(out, raw.size());
#ifdef QZ_BENCH_REFERENCE
  // Sized for the worst case so that the compressor cannot run out of room; only the n bytes it
  // really wrote are copied after the prefix.
  Bytes block(LZ4_compressBound(raw.size()));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(block.data()),
                               raw.size(), block.size());
  out.insert(out.end(), block.begin(), block.begin() + n);
#endif
  return out;
}

Bytes SnappyBody(const Bytes& raw) {
#ifdef QZ_BENCH_REFERENCE
  // cap goes in as the capacity of the buffer and comes back as the number of bytes written, so
  // the resize below trims the unused tail.
  size_t cap = snappy_max_compressed_length(raw.size());
  Bytes out(cap);
  snappy_compress(reinterpret_cast<const char*>(raw.data()), raw.size(), reinterpret_cast<char*>(out.data()), &cap);
  out.resize(cap);
  return out;
#else
  return raw;
#endif
}

// Builds the 9-byte v4 header (version, flags, stream, opcode, body length) and appends the body.
// The length is that of the body as passed, so compression has to happen before this call.
Bytes Frame(uint8_t v, uint8_t flags, uint16_t stream, uint8_t op, const Bytes& body) {
  Bytes f = {v, flags};
  Put16(f, stream);
  f.push_back(op);
  Put32(f, body.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The values double as benchmark arguments: they are passed through Arg() and cast back from
// st.range(0).
enum Mode { kNone = 0, kLz4 = 1, kSnappy = 2 };

Bytes Compress(Mode m, const Bytes& b) {
  if (m == kLz4) return LiteralLz4(b);
  if (m == kSnappy) return SnappyBody(b);
  return b;
}

constexpr int kPairs = 64;

// kPairs QUERY frames and the kPairs RESULT (rows) frames answering them.
std::pair<Bytes, Bytes> Streams(Mode m) {
  Bytes req, rsp;
  // Bit 0x01 of the frame flags marks a compressed body, so it must agree with what Compress does
  // for the same mode.
  const uint8_t flags = m == kNone ? 0 : 1;
  for (int i = 0; i < kPairs; ++i) {
    Bytes q;
    const std::string text = "SELECT id, name, email FROM users WHERE id = " + std::to_string(1000 + i) +
                             " AND region = 'eu-west' LIMIT 10";
    Put32(q, text.size());
    q.insert(q.end(), text.begin(), text.end());
    // Consistency ONE, then an empty flags byte: no bound values or paging fields follow the text.
    Put16(q, 1);
    q.push_back(0);
    // The request and its answer both carry stream id i, which is how a response is matched to its
    // query. All requests are sent before any answer, so the ids within a round must differ.
    Bytes f = Frame(0x04, flags, i, 0x07, Compress(m, q));
    req.insert(req.end(), f.begin(), f.end());

    Bytes r;
    // Result kind 2 is Rows. Metadata flag 1 says that keyspace and table are given once for all 3
    // columns, so the column loop writes only a name and a type (0x000D, varchar).
    Put32(r, 2);
    Put32(r, 1);
    Put32(r, 3);
    PutString(r, "app");
    PutString(r, "users");
    for (const char* c : {"id", "name", "email"}) {
      PutString(r, c);
      Put16(r, 0x000D);
    }
    Put32(r, 10);
    // 10 rows of 3 cells, written row after row without separators; each cell is a 32-bit length
    // and 12 bytes, 480 bytes in total.
    for (int row = 0; row < 10 * 3; ++row) {
      Put32(r, 12);
      const char* v = "value-abcdef";
      r.insert(r.end(), v, v + 12);
    }
    Bytes g = Frame(0x84, flags, i, 0x08, Compress(m, r));
    rsp.insert(rsp.end(), g.begin(), g.end());
  }
  return {req, rsp};
}

// Puts a whole stream of frames into a single packet. The ports swap with the direction, 9042
// being the server side.
qz::pkt::TcpPacket Packet(const Bytes& payload, bool request) {
  qz::pkt::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0100007F;
  p.Source = request ? 40000 : 9042;
  p.Dest = request ? 9042 : 40000;
  p.Seq = 1;
  p.AckSeq = 1;
  p.IsRequest = request;
  p.Timestamp = qz::core::WallTime(std::chrono::seconds(1'700'000'000));
  p.SetOwnedPayload(payload);
  return p;
}

// The request and response streams through one connection's decoder, each round; the events
// are drained.
void Decode(benchmark::State& st, const Bytes& req, const Bytes& rsp) {
  // Holds two events per pair, 128 in all, because nothing is taken out until both streams of a
  // round have been decoded on this same thread.
  auto q = std::make_shared<qz::cstar::EventQueue>(kPairs * 2);
  // The decoder state lives across all rounds, while lists and readers are built anew for each.
  // Stream ids 0 to 63 can repeat because each round feeds its answers before the next round's
  // requests.
  CassaConnectionState c(q);
  const auto reqPkt = Packet(req, true);
  const auto rspPkt = Packet(rsp, false);
  for (auto _ : st) {
    qz::sniffer::PacketList a{reqPkt}, b{rspPkt};
    qz::sniffer::TcpReader ra(a), rb(b);
    c.OnRequest({}, &ra);
    c.OnResponse({}, &rb);
    while (q->TryRecv().status == qz::core::RecvStatus::kItem) {
    }
  }
}

void BM_DecodePairs(benchmark::State& st) {
  const auto [req, rsp] = Streams(static_cast<Mode>(st.range(0)));
  Decode(st, req, rsp);
  // Items are frames, 128 per round, whereas BM_PreparePairs counts pairs, so their item rates
  // differ by a factor of two. Bytes are counted as sent, after compression.
  st.SetItemsProcessed(st.iterations() * kPairs * 2);
  st.SetBytesProcessed(st.iterations() * (req.size() + rsp.size()));
}
BENCHMARK(BM_DecodePairs)->Arg(kNone)->Arg(kLz4)->Arg(kSnappy);

// Statements to prepare and their bind markers; with passwords, every fourth names one.
struct Prepared {
  std::string text;
  // Must equal the real markers in the text, leaving out question marks in strings, quoted names
  // and comments, since it becomes the variable count of the Prepared result. The SELECT with
  // 'it''s ?' has four question marks but 2 markers.
  int markers;
};
std::vector<Prepared> PrepareTexts(bool passwords) {
  const std::vector<Prepared> plain = {
      {"SELECT id, name, email FROM users WHERE id = ? AND region = ? LIMIT 10", 2},
      {"INSERT INTO app.events (id, ts, kind, body, tags) VALUES (?, ?, ?, ?, ?) USING TTL 86400", 5},
      {"UPDATE users SET email = :email, name = :name WHERE id = :id /* app=web,route=/profile */", 3},
      {"SELECT * FROM t WHERE a = 'it''s ?' AND b = ? AND c IN ? -- why: the ? above\n", 2},
      {"SELECT \"Odd?\" FROM t WHERE k = :\"Key\" AND v > $$?$$ // ?\r", 1},
      {"DELETE FROM sessions WHERE user_id = ? AND started < ? IF EXISTS", 2},
  };
  const std::vector<Prepared> secret = {
      {"ALTER ROLE app WITH PASSWORD = ? AND LOGIN = ?", 2},
      {"CREATE ROLE r WITH PASSWORD 'not-bound' AND SUPERUSER = ? AND LOGIN = true", 1},
      {"UPDATE creds SET password = ?, hint = ? WHERE k = ? /* password='x' */", 3},
  };
  std::vector<Prepared> out;
  for (int i = 0; i < kPairs; ++i) {
    // Positions 3, 7, 11, 15 and so on take secret 0, 1, 2, 0, which makes 16 of the 64. The
    // others are still picked by i % 6, so they hold the same text in both runs.
    out.push_back(passwords && i % 4 == 3 ? secret[(i / 4) % secret.size()] : plain[i % plain.size()]);
  }
  return out;
}

// kPairs PREPARE frames and the Prepared results answering them (one Int variable per marker).
std::pair<Bytes, Bytes> PrepareStreams(bool passwords) {
  Bytes req, rsp;
  const std::vector<Prepared> texts = PrepareTexts(passwords);
  for (int i = 0; i < kPairs; ++i) {
    Bytes q;
    Put32(q, texts[i].text.size());
    q.insert(q.end(), texts[i].text.begin(), texts[i].text.end());
    Bytes f = Frame(0x04, 0, i, 0x09, q);
    req.insert(req.end(), f.begin(), f.end());

    Bytes r;
    // Result kind 4 is Prepared. The statement id has the same 16-bit length layout as a string,
    // so PutString can write it.
    Put32(r, 4);
    PutString(r, "id" + std::to_string(i));
    Put32(r, 1);
    Put32(r, texts[i].markers);
    // No partition key indexes; v4 expects this count between the column count and the table
    // names.
    Put32(r, 0);
    PutString(r, "app");
    PutString(r, "t");
    for (int m = 0; m < texts[i].markers; ++m) {
      PutString(r, "c" + std::to_string(m));
      Put16(r, 0x0009);
    }
    // Result metadata with flag 4, no metadata, and zero columns, so no table names or column list
    // follow.
    Put32(r, 4);
    Put32(r, 0);
    Bytes g = Frame(0x84, 0, i, 0x08, r);
    rsp.insert(rsp.end(), g.begin(), g.end());
  }
  return {req, rsp};
}

void BM_PreparePairs(benchmark::State& st) {
  const auto [req, rsp] = PrepareStreams(st.range(0) != 0);
  Decode(st, req, rsp);
  st.SetItemsProcessed(st.iterations() * kPairs);
}
BENCHMARK(BM_PreparePairs)->ArgName("passwords")->Arg(0)->Arg(1);

// Baseline: the same bytes read through the reader frame by frame, without decoding.
void BM_ReadOnlyBaseline(benchmark::State& st) {
  const auto [req, rsp] = Streams(static_cast<Mode>(st.range(0)));
  const auto reqPkt = Packet(req, true);
  const auto rspPkt = Packet(rsp, false);
  Bytes buf;
  for (auto _ : st) {
    for (const auto* p : {&reqPkt, &rspPkt}) {
      qz::sniffer::PacketList l{*p};
      qz::sniffer::TcpReader r(l);
      // 9 is the header size; the loop ends once less than a full header is left.
      while (r.RemainingBytes() >= 9) {
        uint8_t h[9];
        (void)r.Read(h);
        // The body length sits in header bytes 5 to 8, big-endian. Widening to uint32_t before
        // shifting keeps a high first byte from overflowing a signed int.
        const uint32_t len = uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8];
        // Reusing buf keeps its capacity, so later frames of the same or smaller size cost no
        // allocation.
        buf.resize(len);
        (void)r.Read(buf);
        benchmark::DoNotOptimize(buf.data());
      }
    }
  }
  st.SetItemsProcessed(st.iterations() * kPairs * 2);
}
BENCHMARK(BM_ReadOnlyBaseline)->Arg(kNone)->Arg(kLz4)->Arg(kSnappy);

#ifdef QZ_BENCH_REFERENCE
Bytes Repetitive(size_t n) {
  Bytes raw(n);
  // Repeats a 32-character text and shifts every character by 0, 1 or 2 depending on the 4096-byte
  // block: byte 0 is 'S', byte 4096 is 'T'. A 4096-byte input therefore sees only shift 0, while 1
  // << 20 cycles through all three.
  for (size_t i = 0; i < n; ++i) raw[i] = "SELECT * FROM t WHERE k = ? AND "[i % 32] + (i / 4096) % 3;
  return raw;
}

void BM_Lz4Ours(benchmark::State& st) {
  const Bytes raw = Repetitive(st.range(0));
  const Bytes body = LiteralLz4(raw);
  for (auto _ : st) benchmark::DoNotOptimize(qz::cstar::decodeLz4(body));
  st.SetBytesProcessed(st.iterations() * raw.size());
}
void BM_Lz4Reference(benchmark::State& st) {
  const Bytes raw = Repetitive(st.range(0));
  const Bytes body = LiteralLz4(raw);
  for (auto _ : st) {
    // Allocated and zeroed inside the timed loop, so that cost is part of the reference figure.
    Bytes out(raw.size());
    // Skips the 4-byte length prefix, which is not part of the LZ4 block; the output size comes
    // from raw instead.
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 4),
                                                 reinterpret_cast<char*>(out.data()), body.size() - 4, out.size()));
  }
  st.SetBytesProcessed(st.iterations() * raw.size());
}
void BM_SnappyOurs(benchmark::State& st) {
  const Bytes raw = Repetitive(st.range(0));
  const Bytes body = SnappyBody(raw);
  for (auto _ : st) benchmark::DoNotOptimize(qz::cstar::decodeSnappy(body));
  st.SetBytesProcessed(st.iterations() * raw.size());
}
void BM_SnappyReference(benchmark::State& st) {
  const Bytes raw = Repetitive(st.range(0));
  const Bytes body = SnappyBody(raw);
  for (auto _ : st) {
    // Set again each round because snappy_uncompress takes it as the capacity and overwrites it
    // with the decoded length. The body is passed whole, as Snappy data starts with its own
    // length.
    size_t n = raw.size();
    Bytes out(n);
    benchmark::DoNotOptimize(snappy_uncompress(reinterpret_cast<const char*>(body.data()), body.size(),
                                               reinterpret_cast<char*>(out.data()), &n));
  }
  // Counts uncompressed bytes, as the other block decoder benchmarks do, so their rates compare
  // directly.
  st.SetBytesProcessed(st.iterations() * raw.size());
}
BENCHMARK(BM_Lz4Ours)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Lz4Reference)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_SnappyOurs)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_SnappyReference)->Arg(4096)->Arg(1 << 20);
#endif

}  // namespace

BENCHMARK_MAIN();
