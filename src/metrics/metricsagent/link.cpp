/*
 * Runs a two-way record link over a socket: one function decodes incoming MetricAgentData records
 * into a channel, the other encodes QuerySample records from a channel onto the connection.
 * ConnectToMetrics hands both to ConnectAgents, blocks until the link has ended and then signals
 * done. Since it blocks, stopping goes through a StopHandle, which closes the link's exit channel.
 * Each function reports its condition through its own CheckinState and asks for a restart when its
 * stream fails.
 */
#include "metrics/metricsagent/link.h"

#include "core/log/log.h"
#include "metrics/gob/gob.h"
#include "metrics/settings.h"

namespace qz::queryagent {

void StopHandle::Store(std::shared_ptr<common::SignalChan> exitRequest) {
  std::lock_guard<std::mutex> g(mu_);
  ch_ = std::move(exitRequest);
  // Covers a Stop that came before the link had a channel to close: the request was remembered and
  // takes effect here. Neither method clears stopped_, so a stopped handle also stops any link
  // stored later.
  if (stopped_ && ch_) ch_->Close();
}

void StopHandle::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = true;
  if (ch_) ch_->Close();
}

std::string MetricsSocketPath(const std::string& runDir, uint64_t hostId) {
  // Trailing slashes are cut and one is put back, so "/run/x//" and "/run/x" give the same path. A
  // lone "/" is kept, and an empty directory stays empty, which makes the path relative.
  std::string dir = runDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + GlobalSettings().MetricsAgentName + "_" + std::to_string(hostId) + "/ipc";
}

common::CommFunc CollectServerVars(std::shared_ptr<ServerVarChan> serverVars, common::StatusSink sink) {
  return [serverVars, sink](std::shared_ptr<common::Conn> conn, std::shared_ptr<common::SignalChan>) {
    common::CheckinState state(sink, "collectServerVars");
    // Declared after state and so destroyed before it, which reports the exit on every return path
    // while state is still alive.
    struct ExitAtEnd {
      common::CheckinState& s;
      ~ExitAtEnd() { s.Exit(); }
    } exitAtEnd{state};
    state.Warn("");
    // One decoder per connection, because type definitions belong to a single stream. The lambda
    // holds its own reference to the connection for the decoder's reads.
    gob::MetricAgentDataDecoder dec([conn](void* buf, size_t n) { return conn->Read(buf, n); });
    for (;;) {
      auto d = dec.Next();
      // The only way out of this loop: end of stream and malformed bytes alike lead to a restart.
      // The restart channel is not watched here.
      if (!d.ok()) {
        state.Error("");
        log::Warnln("error reading server vars:", d.error());
        return common::CommFuncRestart;
      }
      // Records with Type 0 are dropped, and without a channel all are, yet each one read still
      // counts as a healthy link.
      if (d->Type != 0 && serverVars) serverVars->Send(std::move(d.value()));
      state.Ok();
    }
  };
}

common::CommFunc ForwardSamples(std::shared_ptr<QuerySampleChan> samples, common::StatusSink sink) {
  return [samples, sink](std::shared_ptr<common::Conn> conn, std::shared_ptr<common::SignalChan> restart) {
    common::CheckinState state(sink, "forwardSamples");
    struct ExitAtEnd {
      common::CheckinState& s;
      ~ExitAtEnd() { s.Exit(); }
    } exitAtEnd{state};
    state.Warn("");
    gob::QuerySampleEncoder enc;  // a new stream: the types go out again
    std::string out;
    bool restarted = false;
    bool closed = false;
    std::optional<std::shared_ptr<apiclient::QuerySample>> got;
    // The handlers only record what happened; the loop acts on it after Wait returns. They are
    // registered once and serve every round.
    core::Select sel;
    sel.Recv(*restart, [&](std::optional<std::monostate>) { restarted = true; });
    sel.Recv(*samples, [&](std::optional<std::shared_ptr<apiclient::QuerySample>> s) {
      if (s) {
        got = std::move(s);
      } else {
        closed = true;
      }
    });
    for (;;) {
      // Without this, the sample of the previous round could be taken for a new one.
      got.reset();
      sel.Wait();
      // A restart is checked before a closed sample channel. The first asks for a new run, the
      // second ends the function for good because no more samples can come.
      if (restarted) return common::CommFuncRestart;
      if (closed) return common::CommFuncExit;
      if (!got || !*got) continue;
      out.clear();
      enc.Encode(**got, out);
      common::IoResult r = conn->Write(out.data(), out.size());
      if (!r.err.ok()) {
        state.Error("");
        log::Warnln("error encoding sample:", r.err);
        return common::CommFuncRestart;
      }
      state.Ok();
    }
  };
}

void ConnectToMetrics(std::shared_ptr<QuerySampleChan> samples, std::shared_ptr<DoneChan> done,
                      const std::string& runDir, uint64_t hostId, std::shared_ptr<ServerVarChan> serverVars,
                      StopHandle* stop, common::StatusSink sink, common::LinkEnv env) {
  std::vector<common::CommFunc> funcs;
  funcs.push_back(CollectServerVars(std::move(serverVars), sink));
  // Added only with a channel, since ForwardSamples dereferences it. The reading side is added
  // even when serverVars is null and then just drains the stream.
  if (samples) funcs.push_back(ForwardSamples(samples, sink));
  auto h = common::ConnectAgents(MetricsSocketPath(runDir, hostId), "connectToMetrics", true, nullptr,
                                 std::move(funcs), sink, std::move(env));
  // The exit channel exists only once the link is started, so it is stored now and before the
  // blocking wait; otherwise Stop could not end that wait. The handle is not owned here and must
  // outlive this call.
  if (stop) stop->Store(h.exitRequest);
  (void)h.exitCompleted->Recv();
  // Sent only after the link has reported its exit as completed.
  if (done) done->Send(1);
}

// Every call returns the same object, so a change made through the reference is seen by all
// callers. It is created on first use and never deleted, which keeps it usable during program
// exit.
config::StringChoose& SupportIPv6() {
  static auto* c = new config::StringChoose(config::NewStringChoose("auto", {"false", "true"}));
  return *c;
}

}  // namespace qz::queryagent
