// Test kit of the sniffer tests: a scripted recording handler, a fake capture source that hands
// out short-lived packet buffers, and a capture of the log output.
#pragma once

#include "common/stderr_capture.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/connection.h"
#include "capture/generator.h"
#include "capture/pkt.h"
#include "capture/sniffer.h"
#include "capture/tcpreader.h"
#include "core/kit/signal.h"
#include "pcap_builder.h"

namespace qz::sniffertest {

using sniffer::DecoderResponse;
using sniffer::TcpReader;

// The server every test talks to, and a few clients.
testpcap::Endpoint Server();
testpcap::Endpoint Client(int n);
std::vector<sniffer::TcpAddr> ServerBinds();

// Shared record of handler calls, in call order over all connections.
class Trace {
 public:
  void Add(const std::string& s);
  std::vector<std::string> Get() const;
  // Waits until `n` entries exist (false at the timeout).
  bool WaitSize(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until an entry equals s.
  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> v_;
};

// What a handler does on one OnRequest / OnResponse call with a reader.
struct Call {
  bool request;
  TcpReader* reader;  // never null here
  std::string readable;  // the readable bytes from the start of the list
};
using Script = std::function<DecoderResponse(Call&)>;

// Records every call as text: "Q:<readable bytes>" / "P:<bytes>" for OnRequest / OnResponse with
// a reader, "Q:-" / "P:-" without one, "reset", "clear". An optional connection tag prefixes
// each entry ("A Q:abc"). The script answers; the default answers DecoderDone and clears.
class RecordingHandler : public sniffer::TcpConnectionHandler {
 public:
  RecordingHandler(std::shared_ptr<Trace> trace, Script script, std::string tag = "");
  ~RecordingHandler() override;
  void OnClear() override;
  void OnConninfo(const sniffer::MetricAgentData*) override {}
  DecoderResponse OnRequest(core::WallTime t, TcpReader* r) override;
  void OnReset() override;
  DecoderResponse OnResponse(core::WallTime t, TcpReader* r) override;

  std::function<void()> onDestroy;

 private:
  DecoderResponse On(bool request, TcpReader* r);
  std::shared_ptr<Trace> trace_;
  Script script_;
  std::string tag_;
};

// Script helpers.
DecoderResponse DoneAndClear(Call& c);
DecoderResponse Incomplete(Call& c);

// A decoder of length-prefixed messages (one length byte, then the body), like a real
// protocol decoder: it keeps its position across calls, answers incomplete until a message is
// whole, and appends each whole message to its direction's list.
struct Messages {
  std::mutex m;
  std::vector<std::string> request, response;
};
class FramingHandler : public sniffer::TcpConnectionHandler {
 public:
  explicit FramingHandler(std::shared_ptr<Messages> out) : out_(std::move(out)) {}
  void OnClear() override { req_.Reset(), resp_.Reset(); }
  void OnConninfo(const sniffer::MetricAgentData*) override {}
  DecoderResponse OnRequest(core::WallTime, TcpReader* r) override { return On(true, r); }
  void OnReset() override { req_.Reset(), resp_.Reset(); }
  DecoderResponse OnResponse(core::WallTime, TcpReader* r) override { return On(false, r); }

 private:
  DecoderResponse On(bool request, TcpReader* r);
  std::shared_ptr<Messages> out_;
  sniffer::Offset req_, resp_;
};
// A message of the framing above.
std::string Msg(const std::string& body);

// Readable bytes of a list from its start, without moving any reader.
std::string ReadableFromStart(std::span<const pkt::TcpPacket> packets);

// A decoded packet whose payload lives in a buffer of the test's (not Saved).
struct HeldFrame {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  pkt::TcpPacket packet;
  // Overwrites and frees the buffer: a list that kept a view into it now points at junk.
  void Destroy();
};
HeldFrame Decode(const testpcap::Segment& s, bool isRequest);

// A capture source over a list of segments. Every packet's bytes live in a fresh heap buffer
// that is overwritten and freed right after the callback returns. After the last segment the
// loop ends (like a file) or, with holdOpen, waits for BreakLoop.
class FakeSource : public sniffer::TcpPacketGenerator {
 public:
  explicit FakeSource(std::vector<testpcap::Segment> segs, bool holdOpen = false);
  void BreakLoop() override;
  void Close() override { closed_ = true; }
  int32_t Datalink() override { return 1; }
  core::Result<pkt::TcpPacket> GetPacket() override { return sniffer::ErrEOF(); }
  core::Result<stat::Stat> GetStats() override;
  int LoopWithCallback(int count, pcap::LoopCallback cb) override { return LoopWithCallbackAllocless(count, cb); }
  int LoopWithCallbackAllocless(int count, pcap::LoopCallback cb) override;
  core::Result<uint32_t> Setfilter(const std::string& filter) override;
  std::string LastError() override { return lastError; }

  // Called before packet i is handed out (may wait on the test).
  std::function<void(size_t)> beforePacket;
  int loopResult = -2;  // what the loop answers once it ends (-1: a capture error)
  std::string lastError;
  std::vector<std::string> filters;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> delivered{0};
  core::Signal looping;  // closed when the loop starts

 private:
  std::vector<testpcap::Segment> segs_;
  bool holdOpen_;
  core::Signal broken_;
};

// Redirects standard error (the log) into a file while alive.
using ::qz::testutil::StderrCapture;

// A sniffer over a fake source on device `dev` with `binds` (ServerBinds() by default).
sniffer::TcpConnectionSniffer::Ptr MakeSniffer(std::shared_ptr<FakeSource> src,
                                               sniffer::TcpConnectionHandlerFactory f,
                                               const std::string& dev = "fake0",
                                               const std::vector<sniffer::TcpAddr>& binds = ServerBinds());

// Threads of this process now (-1 when /proc cannot tell).
int ProcessThreads();

// Drains a connection-event queue into text codes ("1 4 6 ...").
std::string DrainEvents(sniffer::ConnectionEventChan& ch);

}  // namespace qz::sniffertest
