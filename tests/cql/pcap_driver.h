// Drives CQL decoders from a capture file: a minimal in-order TCP follower for test captures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cql/event.h"

namespace qz::cqltest {

struct PcapRun {
  std::string error;  // empty on success
  std::vector<std::shared_ptr<const cstar::QueryEvent>> events;
  size_t packets = 0;
  size_t connections = 0;
};

// Reads every TCP packet of the file; packets to or from serverPort belong to the connection of
// the other endpoint. Payload is handed to that connection's decoder in capture order
// (retransmitted bytes dropped); at the end every connection's response side is given up, which
// flushes what is still pending.
PcapRun RunPcap(const std::string& path, uint16_t serverPort = 9042);

// One line per event, for golden files: origin, user, db, action, verb, rows, warnings, error
// code, duration in ns, digest, text (newlines escaped), query id, request time in ns since the
// epoch, truncated, empty-text reason and tags (name=value, comma-separated).
std::string GoldenLine(const cstar::QueryEvent& e);
std::string GoldenText(const std::vector<std::shared_ptr<const cstar::QueryEvent>>& evts);

// Compares against the golden file; with QZ_UPDATE_GOLDEN=1 in the environment it rewrites it.
// Returns an empty string when equal, else a description of the first difference.
std::string CompareGolden(const std::string& path, const std::string& got);

}  // namespace qz::cqltest
