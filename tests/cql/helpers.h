// Test helpers: CQL frame and body builders, packet lists, a scripted sniffer side.
#pragma once

#include "common/stderr_capture.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/pkt.h"
#include "capture/tcpreader.h"
#include "core/kit/clock.h"
#include "cql/connection.h"
#include "cql/event.h"
#include "cql/prepare.h"

namespace qz::cqltest {

using Bytes = std::vector<uint8_t>;

// Frame version bytes: a v4 request and its response.
inline constexpr uint8_t kReq = 0x04;
inline constexpr uint8_t kRsp = 0x84;

// Big-endian body writer.
class Body {
 public:
  Body& Byte(uint8_t v);
  Body& Short(uint16_t v);
  Body& Int(int32_t v);
  Body& Long(int64_t v);
  Body& Raw(std::string_view s);
  Body& Raw(const Bytes& b);
  Body& String(std::string_view s);      // [string]
  Body& LongString(std::string_view s);  // [long string]
  Body& BytesV(std::string_view s);      // [bytes]
  Body& StringList(const std::vector<std::string>& l);
  const Bytes& bytes() const { return b_; }
  operator const Bytes&() const { return b_; }  // NOLINT

 private:
  Bytes b_;
};

// A whole frame: header (8 bytes for versions 1 and 2, else 9) and body. The version byte is
// given as on the wire (0x84 for a v4 response).
Bytes Frame(uint8_t versionByte, uint8_t flags, uint16_t stream, uint8_t opcode, const Bytes& body);
// The same with an explicit length field (for over-long or lying headers).
Bytes FrameWithLength(uint8_t versionByte, uint8_t flags, uint16_t stream, uint8_t opcode, uint32_t length,
                      const Bytes& body);

Bytes Concat(const std::vector<Bytes>& parts);

// Common bodies.
Bytes QueryBody(std::string_view text, uint16_t consistency = 1);
Bytes ErrorBody(int32_t code, std::string_view msg);
Bytes VoidResult();
Bytes SetKeyspaceResult(std::string_view ks);
// Rows result with a global table spec of (ks, "t") when ks is given, one varchar column.
Bytes RowsResult(int32_t rows, const std::string* ks);

inline core::WallTime T(int64_t ns) { return core::WallTime(std::chrono::nanoseconds(ns)); }

// One direction's packets as the sniffer holds them: contiguous, same acknowledgement.
class Direction {
 public:
  explicit Direction(bool request, uint32_t seq = 1000) : request_(request), seq_(seq) {}
  void Add(const Bytes& payload, core::WallTime ts);
  sniffer::PacketList& packets() { return packets_; }
  sniffer::ReadableRun& run() { return run_; }

 private:
  bool request_;
  uint32_t seq_;
  sniffer::PacketList packets_;
  sniffer::ReadableRun run_;
};

// Drives a CassaConnectionState as the sniffer does, collecting its events.
class Conn {
 public:
  explicit Conn(size_t queueCap = 4096);
  // Appends a packet and calls the handler; on Done the list is emptied as the sniffer does.
  sniffer::DecoderResponse Request(const Bytes& payload, core::WallTime ts);
  sniffer::DecoderResponse Response(const Bytes& payload, core::WallTime ts);
  // The sniffer drops what it held of one direction (lost bytes).
  void GiveUpResponses() { (void)state.OnResponse(core::WallTime{}, nullptr); }
  void GiveUpRequests() { (void)state.OnRequest(core::WallTime{}, nullptr); }
  // The connection ends.
  void Close() { state.OnClear(); }
  // Events sent so far (taken out of the queue).
  std::vector<std::shared_ptr<const cstar::QueryEvent>> Take();

  std::shared_ptr<cstar::EventQueue> queue;
  cstar::CassaConnectionState state;
  Direction req{true, 5000};
  Direction rsp{false, 9000};
  size_t reqHeld() const { return req_held_; }

 private:
  sniffer::DecoderResponse Call(Direction& d, bool request);
  size_t req_held_ = 0;
};

// Which bind markers of a statement stand as passwords, as PREPARE reads them (empty: none).
inline std::vector<uint8_t> PasswordMarkers(std::string_view statement) {
  std::string text;
  cstar::MarkerCut cut;
  cstar::MaskAndCut(statement, &text, &cut);
  return cut.secret;
}

// Captures what the process writes to standard error (the log) while alive.
using ::qz::testutil::StderrCapture;

}  // namespace qz::cqltest

namespace qz::cqltest {

// Compressed bodies made of literals only (valid blocks of either format, no library needed).
Bytes LiteralLz4(const Bytes& raw);
Bytes LiteralSnappy(const Bytes& raw);

}  // namespace qz::cqltest
