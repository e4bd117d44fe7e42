// The CSV query log: rows read back by Python's csv module, Go's time text, the file's mode,
// refusal of links, flushing, and the lock deadline.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log/log_test_util.h"
#include "metrics/querylog.h"
#include "testkit.h"

namespace qz::queryagent {
namespace {

namespace fs = std::filesystem;
using samplingtest::At;
using samplingtest::Hex;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each row as read by Python's csv module: its fields in hexadecimal, separated by blanks.
std::vector<std::string> ReadWithPython(const std::string& path) {
  std::string script = path + ".py";
  std::ofstream(script) << "import csv, sys\n"
                           "csv.field_size_limit(sys.maxsize)\n"
                           "with open(sys.argv[1], newline='', encoding='latin-1') as f:\n"
                           "    for row in csv.reader(f):\n"
                           "        print(' '.join(x.encode('latin-1').hex() for x in row))\n";
  std::string cmd = "python3 " + script + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::vector<std::string> rows;
  if (!p) return rows;
  std::string cur;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) cur.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << "python3 csv failed";
  std::istringstream in(cur);
  std::string line;
  while (std::getline(in, line)) rows.push_back(line);
  return rows;
}

class QueryLogTest : public testing::LogFixture {
 protected:
  void SetUp() override {
    testing::LogFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("qz_querylog_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    testing::LogFixture::TearDown();
  }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(QueryLogTest, HostileTextsComeBackWhole) {
  std::string big(1 << 20, 'x');
  big[12345] = '\n';
  big[23456] = '"';
  std::vector<std::string> texts = {
      "SELECT * FROM ks.t WHERE a = 'x,y'",
      std::string("nul\0byte", 8),
      "lone\rcarriage",
      "say \"hi\", \"\"twice\"\"",
      "line\nbreak\r\n",
      "\xff\xfe invalid \xc3",
      " leading blank",
      "\tleading tab",
      "\xc2\xa0leading no-break space",
      "",
      big,
  };
  std::string path = Path("q.csv");
  auto w = OpenQueryLog(path, 100);
  ASSERT_TRUE(w);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(w->WriteRow(At(1700000000, 5), 1000 + i, "select ?, " + std::to_string(i), texts[i]).ok());
  }
  ASSERT_TRUE(w->Close().ok());
  auto rows = ReadWithPython(path);
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string want = Hex(GoTimeString(At(1700000000, 5))) + " " + Hex(std::to_string(1000 + i)) + " " +
                       Hex("select ?, " + std::to_string(i)) + " " + Hex(texts[i]);
    EXPECT_EQ(rows[i], want) << "row " << i;
  }
}

TEST(GoTimeStringTest, DefaultForm) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  struct {
    const char* tz;
    int64_t s, ns;
    const char* want;
  } cases[] = {
      {"Asia/Kolkata", 1700000000, 123456000, "2023-11-15 03:43:20.123456 +0530 IST"},
      {"Asia/Kolkata", 1700000000, 0, "2023-11-15 03:43:20 +0530 IST"},
      {"UTC", 1700000000, 1, "2023-11-14 22:13:20.000000001 +0000 UTC"},
      {"America/New_York", 1700000000, 500000000, "2023-11-14 17:13:20.5 -0500 EST"},
      {"UTC", -1, 250000000, "1969-12-31 23:59:59.25 +0000 UTC"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(GoTimeString(At(c.s, c.ns)), c.want);
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(QueryLogTest, CreatedWithMode0640AndAppended) {
  mode_t old = umask(022);
  std::string path = Path("q.csv");
  {
    auto w = OpenQueryLog(path, 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->WriteRow(At(1), 1, "a", "b").ok());
  }  // dropped: flushed and closed
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  {
    auto w = OpenQueryLog(path, 0);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->WriteRow(At(1), 2, "c", "d").ok());
    ASSERT_TRUE(w->Close().ok());
    EXPECT_FALSE(w->WriteRow(At(1), 3, "e", "f").ok());
  }
  umask(old);
  EXPECT_EQ(ReadWithPython(path).size(), 2u);
}

TEST_F(QueryLogTest, LinksAndUnwritablePathsAreRefusedWithAWarning) {
  std::string target = Path("target.csv");
  std::string link = Path("link.csv");
  fs::create_symlink(target, link);
  EXPECT_EQ(OpenQueryLog(link, 0), nullptr);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(OpenQueryLog(Path("missing/q.csv"), 0), nullptr);
  std::string out = sink_->Joined();
  EXPECT_NE(out.find("[WARN] pid[" + Pid() + "] couldn't open " + link + " to log queries: open " + link +
                     ": Too many levels of symbolic links"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("couldn't open " + Path("missing/q.csv") + " to log queries: open " +
                     Path("missing/q.csv") + ": No such file or directory"),
            std::string::npos)
      << out;
}

TEST_F(QueryLogTest, RowsEnterTheFileWhole) {
  std::string path = Path("q.csv");
  auto w = OpenQueryLog(path, 64);
  ASSERT_TRUE(w);
  for (uint64_t id = 1; id <= 20; ++id) {
    ASSERT_TRUE(w->WriteRow(At(1700000000), id, "select ?", "SELECT " + std::to_string(id)).ok());
    std::string now = ReadFile(path);
    EXPECT_TRUE(now.empty() || now.back() == '\n') << now;
  }
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(ReadWithPython(path).size(), 20u);
}

// The file seen after every row: each growth is one write of the buffer.
TEST_F(QueryLogTest, WrittenInPiecesOfTheBuffer) {
  struct Case {
    int64_t setting;
    size_t piece;  // the largest write
  };
  const Case cases[] = {{100, 4096}, {0, 4096}, {-5, 4096}, {4095, 4096}, {4096, 4096}, {10000, 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string path = Path(("q" + std::to_string(c.setting) + ".csv").c_str());
    auto w = OpenQueryLog(path, c.setting);
    ASSERT_TRUE(w);
    std::vector<size_t> writes;
    size_t seen = 0, rowMax = 0, total = 0;
    for (uint64_t id = 1; id <= 400; ++id) {
      const std::string text = "SELECT v FROM ks.t WHERE k = " + std::to_string(id);
      ASSERT_TRUE(w->WriteRow(At(1700000000, 5), id, "select v from ks.t where k = ?", text).ok());
      const size_t now = fs::file_size(path);
      if (now != seen) writes.push_back(now - seen);
      seen = now;
    }
    ASSERT_TRUE(w->Close().ok());
    total = fs::file_size(path);
    rowMax = total / 400 + 8;
    ASSERT_GE(writes.size(), 3u);
    for (size_t n : writes) {
      EXPECT_LE(n, c.piece);
      EXPECT_GT(n, c.piece - rowMax) << "a write came before the buffer was full";
    }
    EXPECT_EQ(ReadWithPython(path).size(), 400u);
  }
}

TEST_F(QueryLogTest, TheTickLoopFlushes) {
  std::string path = Path("q.csv");
  auto w = OpenQueryLog(path, 4096);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->WriteRow(At(1700000000), 1, "select ?", "SELECT 1").ok());
  EXPECT_EQ(ReadFile(path), "");
  polytick::TickChan ticks(1);
  std::thread t([&] { FlushQueryLogOnTicks(w, ticks); });
  ticks.Send(At(1));
  ticks.Close();
  t.join();
  EXPECT_EQ(ReadWithPython(path).size(), 1u);
}

TEST_F(QueryLogTest, FlushGivesUpWhileAWriteHoldsTheLock) {
  std::string path = Path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto w = OpenQueryLog(path, 16);
  ASSERT_TRUE(w);
  // A row larger than the pipe blocks in write, holding the lock, until someone reads.
  std::thread writer([&] { EXPECT_TRUE(w->WriteRow(At(1), 1, "d", std::string(1 << 20, 'x')).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  core::Status st = w->Flush();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  size_t got = 0;
  char buf[65536];
  while (got < (1u << 20)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got += static_cast<size_t>(n);
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  close(fd);
  EXPECT_TRUE(w->Close().ok());
}

}  // namespace
}  // namespace qz::queryagent
