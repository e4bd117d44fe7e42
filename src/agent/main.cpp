// qz-cstar-query: the Cassandra query agent.
#include "agent/entry.h"
#include "core/fatal.h"
#include "core/task.h"
#include "core/uptime.h"

int main() {
  qz::uptime::Start();
  qz::common::CatchPanic([] { qz::cstarquery::Main(); });
  // Tasks still run: end here rather than in static destructors under them.
  qz::core::Exit(0);
}
