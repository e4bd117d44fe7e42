// Writes a capture file of CQL v4 traffic for benchmarks: `conns` client connections to
// 10.0.0.5:9042, each opened by a handshake, OPTIONS/SUPPORTED, STARTUP/READY and USE, then
// `pairs` QUERY/RESULT exchanges, then closed by FIN. With --prepared each connection prepares
// the four statements first and the pairs are EXECUTEs of them with bound values. The
// connections' exchanges interleave round-robin; the frame bodies after STARTUP are compressed
// as asked (LZ4 or Snappy, with the reference libraries).
//
// Usage: qz_gen_cql_pcap --out FILE [--compression none|lz4|snappy] [--conns N] [--pairs N]
//                        [--prepared]
// Prints "packets=N bytes=N requests=N" on success.
#include <lz4.h>
#include <snappy-c.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/capture/sniffer/pcap_builder.h"

namespace {

using qz::testpcap::Conversation;
using qz::testpcap::Endpoint;

enum class Compression { kNone, kLz4, kSnappy };

void Put16(std::string& b, uint16_t v) {
  b.push_back(char(v >> 8));
  b.push_back(char(v));
}
void Put32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
}
void PutString(std::string& b, const std::string& s) {
  Put16(b, uint16_t(s.size()));
  b += s;
}
void PutLongString(std::string& b, const std::string& s) {
  Put32(b, uint32_t(s.size()));
  b += s;
}

std::string Compress(Compression c, const std::string& raw) {
  if (c == Compression::kLz4) {
    std::string out;
    Put32(out, uint32_t(raw.size()));
    std::string block(size_t(LZ4_compressBound(int(raw.size()))), '\0');
    const int n = LZ4_compress_default(raw.data(), block.data(), int(raw.size()), int(block.size()));
    out.append(block.data(), size_t(n));
    return out;
  }
  if (c == Compression::kSnappy) {
    size_t cap = snappy_max_compressed_length(raw.size());
    std::string out(cap, '\0');
    snappy_compress(raw.data(), raw.size(), out.data(), &cap);
    out.resize(cap);
    return out;
  }
  return raw;
}

// A v4 frame; the body is compressed when `compress` is set and the connection compresses.
std::string Frame(bool response, uint16_t stream, uint8_t opcode, const std::string& body, Compression c,
                  bool compress) {
  const bool z = compress && c != Compression::kNone && !body.empty();
  const std::string b = z ? Compress(c, body) : body;
  std::string f;
  f.push_back(char(response ? 0x84 : 0x04));
  f.push_back(char(z ? 0x01 : 0x00));
  Put16(f, stream);
  f.push_back(char(opcode));
  Put32(f, uint32_t(b.size()));
  return f + b;
}

std::string QueryBody(const std::string& text) {
  std::string b;
  PutLongString(b, text);
  Put16(b, 0x0001);  // ONE
  b.push_back(0);    // flags
  return b;
}

// Four statement shapes with varying literals, as an application's traffic looks.
std::string Statement(int conn, int k, bool* rows) {
  const int id = conn * 100000 + k;
  char buf[256];
  switch (k % 4) {
    case 0:
      std::snprintf(buf, sizeof buf, "SELECT id, name, email FROM users WHERE id = %d", id);
      *rows = true;
      break;
    case 1:
      std::snprintf(buf, sizeof buf,
                    "INSERT INTO events (id, kind, payload, ts) VALUES (%d, 'click', 'p-%d', %d)", id, k,
                    1700000000 + k);
      *rows = false;
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "UPDATE users SET last_seen = %d WHERE id = %d", 1700000000 + k, id);
      *rows = false;
      break;
    default:
      std::snprintf(buf, sizeof buf,
                    "SELECT * FROM orders WHERE user_id = %d AND created_at > '2024-01-01' LIMIT 20", id);
      *rows = true;
      break;
  }
  return buf;
}

// The four shapes with bind markers, the types of their variables and values for the k-th run.
struct Prepared {
  std::string text;
  std::vector<uint16_t> types;
};
const Prepared kPrepared[4] = {
    {"SELECT id, name, email FROM users WHERE id = ?", {0x0009}},
    {"INSERT INTO events (id, kind, payload, ts) VALUES (?, ?, ?, ?)", {0x0009, 0x000D, 0x000D, 0x0002}},
    {"UPDATE users SET last_seen = ? WHERE id = ?", {0x0002, 0x0009}},
    {"SELECT * FROM orders WHERE user_id = ? AND created_at > ? LIMIT 20", {0x0009, 0x000B}},
};

std::string PreparedId(int shape) {
  char id[17];
  std::snprintf(id, sizeof id, "qzbench-stmt-%03d", shape);
  return std::string(id, 16);
}

std::string PreparedResult(int shape) {
  std::string b;
  Put32(b, 4);  // Prepared
  Put16(b, 16);
  b += PreparedId(shape);
  const auto& types = kPrepared[shape].types;
  Put32(b, 1);  // global table spec
  Put32(b, uint32_t(types.size()));
  Put32(b, 1);  // partition key count
  Put16(b, 0);
  PutString(b, "bench");
  PutString(b, "users");
  for (size_t i = 0; i < types.size(); ++i) {
    PutString(b, "c" + std::to_string(i));
    Put16(b, types[i]);
  }
  Put32(b, 0x0004);  // result metadata: none
  Put32(b, 0);
  return b;
}

std::string ExecuteBody(int conn, int k) {
  const int shape = k % 4;
  std::string b;
  Put16(b, 16);
  b += PreparedId(shape);
  Put16(b, 0x0001);  // ONE
  b.push_back(0x01);  // values
  const auto& types = kPrepared[shape].types;
  Put16(b, uint16_t(types.size()));
  const int id = conn * 100000 + k;
  for (uint16_t t : types) {
    if (t == 0x0009) {
      Put32(b, 4);
      Put32(b, uint32_t(id));
    } else if (t == 0x000D) {
      const std::string v = (k % 3 ? "click-" : "view-") + std::to_string(k);
      Put32(b, uint32_t(v.size()));
      b += v;
    } else {  // bigint, timestamp
      Put32(b, 8);
      Put32(b, 0);
      Put32(b, uint32_t(1700000000 + k));
    }
  }
  return b;
}

std::string RowsBody(int k) {
  std::string b;
  Put32(b, 2);  // Rows
  Put32(b, 1);  // global table spec
  Put32(b, 3);  // columns
  PutString(b, "bench");
  PutString(b, "users");
  for (const char* c : {"id", "name", "email"}) {
    PutString(b, c);
    Put16(b, 0x000D);  // varchar
  }
  const int n = 1 + k % 3;
  Put32(b, uint32_t(n));
  for (int r = 0; r < n; ++r) {
    for (const char* v : {"4711", "Ada Lovelace", "ada@example.com"}) {
      Put32(b, uint32_t(std::strlen(v)));
      b += v;
    }
  }
  return b;
}

std::string VoidBody() {
  std::string b;
  Put32(b, 1);
  return b;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qz_gen_cql_pcap --out FILE [--compression none|lz4|snappy] [--conns N] [--pairs N] "
               "[--prepared]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  Compression comp = Compression::kNone;
  int conns = 100, pairs = 2000;
  bool prepared = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--prepared") {
      prepared = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--out") {
      out = v;
    } else if (a == "--compression") {
      if (v == "none") {
        comp = Compression::kNone;
      } else if (v == "lz4") {
        comp = Compression::kLz4;
      } else if (v == "snappy") {
        comp = Compression::kSnappy;
      } else {
        return Usage();
      }
    } else if (a == "--conns" || a == "--pairs") {
      const int n = std::atoi(v.c_str());
      if (n <= 0 || n > 1000000) return Usage();
      (a == "--conns" ? conns : pairs) = n;
    } else {
      return Usage();
    }
  }
  if (out.empty() || conns > 60000) return Usage();

  const Endpoint server = Endpoint::V4(10, 0, 0, 5, 9042);
  std::vector<Conversation> cs;
  cs.reserve(size_t(conns));
  size_t packets = 0, requests = 0;
  try {
    qz::testpcap::PcapWriter w(out);
    int64_t now = 1'700'000'000'000'000;
    auto write = [&](Conversation& c, const qz::testpcap::Segment& s) {
      (void)c;
      qz::testpcap::Segment t = s;
      t.tsUsec = now;
      now += 7;
      w.Write(t);
      ++packets;
    };
    auto exchange = [&](Conversation& c, uint16_t stream, uint8_t reqOp, const std::string& req, uint8_t rspOp,
                        const std::string& rsp, bool compress) {
      write(c, c.Request(Frame(false, stream, reqOp, req, comp, compress)));
      write(c, c.Response(Frame(true, stream, rspOp, rsp, comp, compress)));
      ++requests;
    };
    for (int i = 0; i < conns; ++i) {
      const Endpoint client =
          Endpoint::V4(10, 1, uint8_t(i / 250), uint8_t(i % 250 + 1), uint16_t(20000 + i % 30000));
      cs.emplace_back(client, server, 1000u + 7919u * uint32_t(i), 500000u + 104729u * uint32_t(i));
      Conversation& c = cs.back();
      write(c, c.Syn());
      write(c, c.SynAck());
      write(c, c.Ack());
      std::string supported;
      Put16(supported, 1);
      PutString(supported, "COMPRESSION");
      Put16(supported, 2);
      PutString(supported, "lz4");
      PutString(supported, "snappy");
      exchange(c, 0, 0x05, "", 0x06, supported, false);
      std::string startup;
      Put16(startup, comp == Compression::kNone ? 1 : 2);
      PutString(startup, "CQL_VERSION");
      PutString(startup, "3.0.0");
      if (comp != Compression::kNone) {
        PutString(startup, "COMPRESSION");
        PutString(startup, comp == Compression::kLz4 ? "lz4" : "snappy");
      }
      exchange(c, 1, 0x01, startup, 0x02, "", false);
      std::string ks;
      Put32(ks, 3);
      PutString(ks, "bench");
      exchange(c, 2, 0x07, QueryBody("USE bench"), 0x08, ks, true);
      if (prepared) {
        for (int shape = 0; shape < 4; ++shape) {
          std::string body;
          PutLongString(body, kPrepared[shape].text);
          exchange(c, uint16_t(3 + shape), 0x09, body, 0x08, PreparedResult(shape), true);
        }
      }
    }
    for (int k = 0; k < pairs; ++k) {
      for (int i = 0; i < conns; ++i) {
        bool rows = false;
        const std::string text = Statement(i, k, &rows);
        if (prepared) {
          exchange(cs[size_t(i)], uint16_t(k % 32768), 0x0A, ExecuteBody(i, k), 0x08,
                   rows ? RowsBody(k) : VoidBody(), true);
        } else {
          exchange(cs[size_t(i)], uint16_t(k % 32768), 0x07, QueryBody(text), 0x08, rows ? RowsBody(k) : VoidBody(),
                   true);
        }
      }
    }
    for (auto& c : cs) {
      write(c, c.Fin(true));
      write(c, c.Fin(false));
      write(c, c.Ack());
    }
    w.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qz_gen_cql_pcap: %s\n", e.what());
    return 1;
  }
  struct stat st {};
  if (stat(out.c_str(), &st) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  std::printf("packets=%zu bytes=%lld requests=%zu\n", packets, static_cast<long long>(st.st_size), requests);
  return 0;
}
