// A capture of one CQL v4 connection on loopback (client 40000, server 19142) for the agent's
// in-process tests: `answered` SELECT/void exchanges, then requests the server never answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/sniffer/pcap_builder.h"

namespace qz::agenttest {

inline std::string CqlFrame(uint8_t version, uint16_t stream, uint8_t op, const std::string& body) {
  std::string f = {char(version), char(0), char(stream >> 8), char(stream & 0xff), char(op)};
  for (int i = 3; i >= 0; --i) f += char((body.size() >> (8 * i)) & 0xff);
  return f + body;
}

// A QUERY at consistency ONE with no flags.
inline std::string CqlQuery(uint16_t stream, const std::string& text) {
  std::string body;
  for (int i = 3; i >= 0; --i) body += char((text.size() >> (8 * i)) & 0xff);
  return CqlFrame(0x04, stream, 0x07, body + text + std::string("\x00\x01\x00", 3));
}

inline std::string CqlVoidResult(uint16_t stream) { return CqlFrame(0x84, stream, 0x08, std::string("\x00\x00\x00\x01", 4)); }

// Writes the capture to `path`; the unanswered requests take the streams after the answered.
inline void WriteOneConnection(const std::string& path, int answered, const std::vector<std::string>& unanswered) {
  testpcap::PcapWriter w(path);
  testpcap::Conversation c(testpcap::Endpoint::V4(127, 0, 0, 1, 40000), testpcap::Endpoint::V4(127, 0, 0, 1, 19142),
                           1000, 5000);
  int64_t t = 1700000000LL * 1000000;
  auto put = [&](testpcap::Segment s) {
    s.tsUsec = t += 100;
    w.Write(s);
  };
  put(c.Syn());
  put(c.SynAck());
  put(c.Ack());
  for (int i = 0; i < answered; ++i) {
    put(c.Request(CqlQuery(uint16_t(i), "SELECT v FROM kv WHERE k = " + std::to_string(i))));
    put(c.Response(CqlVoidResult(uint16_t(i))));
  }
  for (size_t i = 0; i < unanswered.size(); ++i) put(c.Request(CqlQuery(uint16_t(answered + int(i)), unanswered[i])));
}

}  // namespace qz::agenttest
