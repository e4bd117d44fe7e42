// CQL native-protocol frames: header checks, body inflation, the opcode table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/tcpreader.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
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

// One decoded frame. The body (inflated, tracing id, warnings and custom payload taken off) is
// a view that lives only while the frame is handled: processors copy what they keep.
struct cassaFrame {
  core::WallTime ts{};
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
  // The kinds pending entries ask for, told apart without a cast through the type info.
  enum class Kind : uint8_t { kOther, kResult, kError };

  response() = default;
  virtual ~response() = default;
  Kind ResponseKind() const { return kind_; }
  virtual std::string TypeName() const = 0;  // "*cstar.dtResult"
  virtual std::string GoString() const = 0;  // detailed form for debug lines
  // Called instead of delete by the owning pointer: a kind that recycles its objects keeps it.
  virtual void Release() noexcept { delete this; }

 protected:
  explicit response(Kind k) : kind_(k) {}

 private:
  Kind kind_ = Kind::kOther;
};

// Owning pointers of responses and pending entries that let each kind recycle its objects.
// Converts from the std::unique_ptr of a kind (those are released by delete).
template <class Base>
struct ReleaseDeleter {
  ReleaseDeleter() = default;
  template <class U>
  ReleaseDeleter(const std::default_delete<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  void operator()(Base* p) const noexcept { p->Release(); }
};
using responsePtr = std::unique_ptr<response, ReleaseDeleter<response>>;

class pendingState;
using pendingPtr = std::unique_ptr<pendingState, ReleaseDeleter<pendingState>>;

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
  // The body's bytes, for a frame taken with FrameBody::kOwned.
  std::vector<uint8_t> owned;
  bool ok() const { return frame.has_value(); }
};

// Where a frame's body lives. kOwned: in the result (valid as long as it). kTransient: in place
// in the reader's packet when it lies in one, else in this thread's frame buffers; valid until
// the next transient getFrame on this thread and while the reader's packets are. Whole bodies
// are never copied in place; split or compressed ones once into buffers that are reused.
enum class FrameBody : uint8_t { kOwned, kTransient };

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

// Cuts the next frame out of the reader into `out`. On an error the reader stands where the
// frame began (except after a caught fault). "EOF" asks for more bytes; any other error is a bad
// frame. A loop over many frames keeps one result and passes it each time: only what an earlier
// frame left is reset, so no result is built and torn down per frame.
void getFrame(FrameResult& out, sniffer::TcpReader& r, compressionType& algo, bool isRequest,
              FrameBody where = FrameBody::kOwned);
// The same into a new result.
inline FrameResult getFrame(sniffer::TcpReader& r, compressionType& algo, bool isRequest,
                            FrameBody where = FrameBody::kOwned) {
  FrameResult res;
  getFrame(res, r, algo, isRequest, where);
  return res;
}

}  // namespace qz::cstar
