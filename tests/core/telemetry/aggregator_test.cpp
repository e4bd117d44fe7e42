/*
 * Checks how metric names are cleaned and how a Sample turns its points into observations. Both
 * name functions come in two forms, one returning a new string and one writing to the caller's,
 * and each table row runs through both, so the forms cannot drift apart.
 */
#include "core/telemetry/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qz::aggregator {
namespace {

TEST(Scrub, MetricNameComponentTable) {
  // A run of separators becomes a single "_", dropped at the start but kept at the end: "My.DB--1
  // " gives "my_db_1_".
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"qz-cstar-query", "qz_cstar_query"},
      {"My.DB--1 ", "my_db_1_"},
      {"app_server-01:9042", "app_server_01_9042"},
      {"...--  ", ""},
      {"___", ""},
      {"?x?", "?x?"},
      {"_lead", "lead"},
      {"a__b", "a_b"},
      {"a_.-b", "a_b"},
      {"ABCxyz", "abcxyz"},
      {"\xC3\xA9t\xC3\xA9", "t_"},      // a leading two-byte letter is lost entirely
      {"caf\xC3\xA9", "caf_"},          // multi-byte: one "_"
      {"eth0", "eth0"},
      {std::string("a\0b", 3), "a_b"},  // control bytes are separators
      {"\x80\xff", ""},
  };
  // Reused across all rows, so leftovers of a longer earlier name would show.
  std::string warm = "stale text from an earlier name";
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
    EXPECT_LE(ScrubMetricNameComponent(c.in).size(), c.in.size());
    ScrubMetricNameComponentInto(c.in, warm);  // replaces what the buffer held
    EXPECT_EQ(warm, c.want) << c.in;
  }
}

TEST(Scrub, DigestNumbersTable) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"keyspace", "keyspace"}, {"db2025_v10", "db?_v?"}, {"12345", "?"},
      {"a1b22c333", "a?b?c?"}, {"ks1", "ks?"}, {"1a", "?a"}, {"?1?", "???"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
    std::string s = c.in;
    DigestNumbersInPlace(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(Sample, ObservationsCarryHostAndSecond) {
  Sample s;
  s.Host = 42;
  s.Timestamp = 1709647629;
  EXPECT_TRUE(s.GetObservations().empty());
  s.Add("host.connections.tput", 3, SpecimenCumulative);
  s.Add("host.totals.queries", 1.5, SpecimenCount);
  s.Add("agents.qz_cstar_query.up", 1, SpecimenGauge);
  // Points are keyed by name, so this fourth Add leaves three points, with 2.5 in place of 1.5.
  s.Add("host.totals.queries", 2.5, SpecimenCount);  // replaces
  EXPECT_EQ(s.Points.at("host.totals.queries").Name, "host.totals.queries");
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 3u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1709647629u);
    EXPECT_EQ(o.Rate, 0);
  }
  // Looked up by name, so the test does not depend on the order of the observations.
  auto it = std::find_if(obs.begin(), obs.end(), [](const Observation& o) { return o.Name == "host.totals.queries"; });
  ASSERT_NE(it, obs.end());
  EXPECT_EQ(it->Value, 2.5);
  EXPECT_EQ(it->Type, 'c');
  EXPECT_EQ(SpecimenTimer, 116);
}

}  // namespace
}  // namespace qz::aggregator
