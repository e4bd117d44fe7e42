// CQL native-protocol frames: header checks, body inflation, the opcode table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/tcpreader.h"
#include "core/clock.h"
#include "core/error.h"
#include "cql/primitives.h"

namespace qz::cstar {

enum opcodeType : uint8_t {
  opError = 0x00,
  opStartup = 0x01,
  opReady = 0x02,
  opAuthenticate = 0x03,
  opOptions = 0x05,
  opSupported = 0x06,
  opQuery = 0x07,
  opResult = 0x08,
  opPrepare = 0x09,
  opExecute = 0x0A,
  opRegister = 0x0B,
  opEvent = 0x0C,
  opBatch = 0x0D,
  opAuthChallenge = 0x0E,
  opAuthResponse = 0x0F,
  opAuthSuccess = 0x10,
};

// The opcode's name from the table, or "unknown".
std::string_view String(opcodeType op);

enum compressionType : uint8_t {
  compressionUnknown = 0,
  compressionSnappy = 2,
  compressionLz4 = 3,
};

inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagTracing = 0x02;
inline constexpr uint8_t kFlagCustomPayload = 0x04;
inline constexpr uint8_t kFlagWarning = 0x08;

inline constexpr uint8_t kMaxVersion = 4;
inline constexpr uint32_t kMaxBodyLen = 4194304;

// One decoded frame. The body views `data` (inflated, tracing id, warnings and custom payload
// taken off); processors may keep views as long as they hold `data`.
struct cassaFrame {
  core::WallTime ts{};
  std::shared_ptr<const std::vector<uint8_t>> data;
  ByteView body;
  uint32_t warnings = 0;
  uint16_t stream = 0;
  uint8_t version = 0;
  uint8_t flags = 0;
  opcodeType opcode = opError;
};

// A parsed response body handed to the pending request.
class response {
 public:
  virtual ~response() = default;
  virtual std::string TypeName() const = 0;  // "*cstar.dtResult"
  virtual std::string GoString() const = 0;  // detailed form for debug lines
};
using responsePtr = std::unique_ptr<response>;

class pendingState;
using pendingPtr = std::unique_ptr<pendingState>;

// Request processor: an entry to file, or none. Response processor: a value, or none.
using procReqFn = pendingPtr (*)(cassaFrame& frm);
using procRspFn = responsePtr (*)(cassaFrame& frm);

struct opcodeDesc {
  bool isRequest = false;
  std::string_view name;
  procReqFn procReq = nullptr;
  procRspFn procRsp = nullptr;
};

// The table row of an opcode, or null when the opcode has none.
const opcodeDesc* LookupOpcode(uint8_t op);

struct FrameResult {
  std::optional<cassaFrame> frame;
  const opcodeDesc* row = nullptr;
  core::Error err;
  // A frame longer than the limit with an otherwise valid header: the whole frame (header
  // included) may be skipped to stay in step with the stream.
  uint64_t skip = 0;
  bool ok() const { return frame.has_value(); }
};

// Whether a frame header (`n` bytes at h, at least 8 or 9 as its version needs) could start a
// frame of this direction: version 1 to 4 (and equal to `version` unless that is 0), known
// flags, a request stream id below 0x8000, an opcode of this direction, a body length within the
// limit.
bool ValidHeader(const uint8_t* h, size_t n, bool isRequest, uint8_t version);

// After lost bytes: moves the reader to the next position where a header validates.
// kFound: the reader stands there. kMore: no header in the readable bytes; the reader stands
// where the search goes on when more bytes come. kGiveUp: kMaxResyncScan bytes were searched in
// vain (the reader stands after them). `scanned` counts the bytes skipped over the calls.
enum class ResyncResult : uint8_t { kFound, kMore, kGiveUp };
inline constexpr uint64_t kMaxResyncScan = kMaxBodyLen + 9;
ResyncResult resyncFrame(sniffer::TcpReader& r, bool isRequest, uint8_t version, uint64_t& scanned);

// Cuts the next frame out of the reader. On an error the reader stands where the frame began
// (except after a caught fault). "EOF" asks for more bytes; any other error is a bad frame.
FrameResult getFrame(sniffer::TcpReader& r, compressionType& algo, bool isRequest);

}  // namespace qz::cstar
