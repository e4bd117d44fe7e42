// Byte identity of digests and query ids over generated CQL corpora: a committed golden of a
// small corpus (one line per statement, diffable) and a checksum over the benchmark's corpus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kit/gofmt.h"
#include "core/util/ident.h"
#include "digest/cstar.h"
#include "digest_fixture.h"

namespace qz::digest {
namespace {

const std::string kData = std::string(QZ_SOURCE_DIR) + "/tests/digest/data/";

bool Updating() {
  const char* u = std::getenv("QZ_UPDATE_GOLDEN");
  return u != nullptr && std::string(u) == "1";
}

// Statements one per line, the trailing ";" dropped as the benchmark does.
std::vector<std::string> Statements(std::istream& in) {
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == ';') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// Query id, digest, verb, tags, collected comments and truncation mark of one statement.
std::string Line(const std::string& statement, uint32_t flags) {
  std::string work = statement;
  DigestResult r = cstar::CustomDigest(work, flags);
  return core::Sprintf("%016x\t%s\t%s\t%s\t%s\t%t", ident::IDFromBytes(r.digest), r.Text(),
                       r.verb, testing::TagsText(r.tags), r.comments, r.truncated);
}

class DigestCorpus : public testing::DigestSettingsTest {};

TEST_F(DigestCorpus, GoldenOfSmallCorpus) {
  std::ifstream in(kData + "corpus.cql");
  ASSERT_TRUE(in) << "missing " << kData << "corpus.cql";
  const std::vector<std::string> statements = Statements(in);
  ASSERT_EQ(statements.size(), 400u);
  std::string got;
  for (const auto& s : statements) {
    got += Line(s, kDigestTagNames | kCollectComments) + "\n";
  }
  const std::string path = kData + "corpus.golden";
  if (Updating()) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream g(path);
  ASSERT_TRUE(g) << "missing " << path;
  std::istringstream want_lines((std::stringstream() << g.rdbuf()).str()), got_lines(got);
  std::string want, have;
  for (size_t n = 1;; ++n) {
    const bool a = static_cast<bool>(std::getline(want_lines, want));
    const bool b = static_cast<bool>(std::getline(got_lines, have));
    if (!a && !b) break;
    ASSERT_EQ(a ? want : "<end>", b ? have : "<end>") << "line " << n << ": " << statements[n - 1];
  }
}

// The benchmark's corpus (tools/gen_cql_corpus.py defaults): 20,000 statements summed into one
// id, so that any change of any digest, verb, tag or mark shows.
TEST_F(DigestCorpus, ChecksumOfBenchmarkCorpus) {
  const std::string cmd = "python3 " + std::string(QZ_SOURCE_DIR) + "/tools/gen_cql_corpus.py";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0 && text.empty()) GTEST_SKIP() << "python3 cannot run the corpus generator";
  ASSERT_EQ(status, 0);
  std::istringstream in(text);
  const std::vector<std::string> statements = Statements(in);
  ASSERT_EQ(statements.size(), 20000u);
  std::string all;
  for (const auto& s : statements) all += Line(s, 0) + "\n";
  const uint64_t sum = ident::IDFromBytes(all);
  if (Updating()) std::printf("corpus checksum: %016llx\n", static_cast<unsigned long long>(sum));
  EXPECT_EQ(core::Sprintf("%016x", sum), "4abbfe995dc62010");
}

}  // namespace
}  // namespace qz::digest
