// qz-cstar-query: the Cassandra query agent.
#include "agent/entry.h"
#include "core/runner/fatal.h"
#include "core/kit/task.h"
#include "core/sys/sys.h"
#include "core/util/uptime.h"

int main() {
  // A reader that goes away (stdout of --help, stderr, the log) must not end the agent.
  qz::sys::IgnoreBrokenPipes();
  qz::uptime::Start();
  qz::common::CatchPanic([] { qz::cstarquery::Main(); });
  // Tasks still run: end here rather than in static destructors under them.
  qz::core::Exit(0);
}
