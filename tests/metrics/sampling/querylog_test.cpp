// The CSV query log: rows read back by Python's csv module, Go's time text, the file's mode,
// refusal of links, flushing, the lock deadline, whole rows after failed writes, and the lines
// that report lost rows.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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
  // A flush before the writer took the lock finds it free: tries go on until one meets it held.
  core::Status st = core::Ok();
  std::chrono::steady_clock::duration waited{};
  for (int i = 0; i < 50 && st.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    st = w->Flush();
    waited = std::chrono::steady_clock::now() - start;
  }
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

// A file that takes at most `space` more bytes (then fails with ENOSPC) in writes of at most
// `chunk` bytes; a pipe-like one has no size and cannot be cut.
class FaultyFile : public QueryLogFile {
 public:
  struct State {
    std::string data;
    size_t space = SIZE_MAX;
    size_t chunk = SIZE_MAX;
    bool pipe = false;
    bool zeroWrite = false;  // a full write returns 0 instead of failing
  };
  explicit FaultyFile(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ssize_t Write(const char* p, size_t n) override {
    size_t k = std::min({n, s_->space, s_->chunk});
    if (k == 0) {
      if (s_->zeroWrite) return 0;
      errno = ENOSPC;
      return -1;
    }
    s_->data.append(p, k);
    s_->space -= k;
    return static_cast<ssize_t>(k);
  }
  off_t Size() override { return s_->pipe ? -1 : static_cast<off_t>(s_->data.size()); }
  bool Truncate(off_t size) override {
    if (s_->pipe) return false;
    s_->data.resize(static_cast<size_t>(size));
    return true;
  }

 private:
  std::shared_ptr<State> s_;
};

// A text with a line break, so a row holds more than one line.
std::string RowText(uint64_t id) { return "SELECT v\nFROM ks.t WHERE k = " + std::to_string(id); }
std::string Row(uint64_t id) {
  return GoTimeString(At(1700000000)) + "," + std::to_string(id) + ",select v from ks.t where k = ?,\"" + RowText(id) +
         "\"\n";
}

// Every record of `data` is a whole row of WriteIds, the ids rising; returns them.
std::vector<uint64_t> IdsOfWholeRows(const std::string& data) {
  std::vector<uint64_t> ids;
  EXPECT_TRUE(data.empty() || data.back() == '\n') << data;
  const std::string head = GoTimeString(At(1700000000)) + ",";
  bool quoted = false;
  size_t from = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '"') quoted = !quoted;
    if (data[i] != '\n' || quoted) continue;
    const std::string rec = data.substr(from, i + 1 - from);
    from = i + 1;
    size_t comma = rec.find(',', head.size());
    if (rec.compare(0, head.size(), head) != 0 || comma == std::string::npos) {
      ADD_FAILURE() << "not a row: " << rec;
      continue;
    }
    uint64_t id = std::stoull(rec.substr(head.size(), comma - head.size()));
    EXPECT_EQ(rec, Row(id)) << "torn row";
    if (!ids.empty()) {
      EXPECT_GT(id, ids.back());
    }
    ids.push_back(id);
  }
  return ids;
}

void WriteIds(QueryLogWriter& w, uint64_t from, uint64_t to) {
  for (uint64_t id = from; id <= to; ++id) (void)w.WriteRow(At(1700000000), id, "select v from ks.t where k = ?", RowText(id));
}

// The disk fills part-way through a flush, then has room again: the file holds whole rows
// only, every row lost is counted, and the rows after the fault all arrive.
TEST_F(QueryLogTest, AFailedWriteLeavesOnlyWholeRows) {
  const size_t rowLen = Row(100).size();
  const size_t inText = Row(100).find('\n') + 3;  // past the line break inside the text
  struct Case {
    const char* name;
    size_t space;  // room left when the fault starts
    size_t chunk;
    bool pipe, zeroWrite;
  } cases[] = {
      {"cut inside a row", 5 * rowLen + 17, SIZE_MAX, false, false},
      {"cut at a row's end", 5 * rowLen, SIZE_MAX, false, false},
      {"cut past a line break inside a text", 5 * rowLen + inText, SIZE_MAX, false, false},
      {"cut inside the first row", 9, SIZE_MAX, false, false},
      {"short writes, then full", 3 * rowLen + 2, 7, false, false},
      {"a write of nothing", 2 * rowLen + 40, SIZE_MAX, false, true},
      {"a file that cannot be cut", 4 * rowLen + 11, SIZE_MAX, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<FaultyFile::State>();
    st->chunk = c.chunk;
    st->pipe = c.pipe;
    st->zeroWrite = c.zeroWrite;
    auto w = QueryLogWriter::Over(std::make_unique<FaultyFile>(st), "q.csv", 4096);
    WriteIds(*w, 100, 119);
    st->space = c.space;
    EXPECT_FALSE(w->Flush().ok());
    st->space = SIZE_MAX;
    WriteIds(*w, 200, 209);
    ASSERT_TRUE(w->Flush().ok());
    std::string data = st->data;
    if (c.pipe) {
      // The torn row stays, but ends a line of its own; what follows starts clean.
      size_t torn = data.find("\n" + GoTimeString(At(1700000000)) + ",200,");
      ASSERT_NE(torn, std::string::npos) << data;
      size_t tornStart = data.rfind('\n', torn - 1) + 1;
      const std::string row104 = Row(104);
      EXPECT_EQ(row104.compare(0, torn - tornStart, data, tornStart, torn - tornStart), 0) << data;
      data.erase(tornStart, torn + 1 - tornStart);
    }
    auto ids = IdsOfWholeRows(data);
    ASSERT_GE(ids.size(), 10u);
    EXPECT_EQ(std::vector<uint64_t>(ids.end() - 10, ids.end()),
              (std::vector<uint64_t>{200, 201, 202, 203, 204, 205, 206, 207, 208, 209}));
    EXPECT_EQ(ids.size() - 10 + w->DroppedRows(), 20u) << "every row is written or counted";
    EXPECT_EQ(ids.size() - 10, std::min<size_t>(c.space / rowLen, 20));
  }
}

// Lines about lost rows: the first at once, then at most one a minute, each with the rows lost
// since the one before.
TEST_F(QueryLogTest, DroppedRowsLoggedOnceAMinute) {
  auto st = std::make_shared<FaultyFile::State>();
  auto w = QueryLogWriter::Over(std::make_unique<FaultyFile>(st), "/var/log/q.csv", 0);
  st->space = 0;
  for (int i = 0; i < 3; ++i) {
    WriteIds(*w, 1, 2);
    EXPECT_FALSE(w->Flush().ok());
    clock_->Advance(std::chrono::seconds(20));
  }
  clock_->Advance(std::chrono::seconds(1));
  WriteIds(*w, 3, 3);
  EXPECT_FALSE(w->Flush().ok());
  EXPECT_EQ(w->DroppedRows(), 7u);
  std::vector<std::string> warns;
  for (const auto& l : sink_->Lines()) {
    if (l.find("[WARN]") != std::string::npos) warns.push_back(l.substr(l.find("query log")));
  }
  EXPECT_EQ(warns, (std::vector<std::string>{"query log /var/log/q.csv: 2 rows dropped: write: No space left on device\n",
                                             "query log /var/log/q.csv: 5 rows dropped: write: No space left on device\n"}));
}

// The counts of the lines about lost rows, each checked to name the file and the error.
std::vector<uint64_t> DroppedCounts(const testing::MemorySink& sink, const std::string& path, const std::string& err) {
  std::vector<uint64_t> counts;
  const std::string head = "query log " + path + ": ";
  for (const auto& l : sink.Lines()) {
    if (l.find("[WARN]") == std::string::npos) continue;
    const size_t at = l.find(head);
    if (at == std::string::npos) {
      ADD_FAILURE() << "another warning: " << l;
      continue;
    }
    size_t end = 0;
    const uint64_t n = std::stoull(l.substr(at + head.size()), &end);
    EXPECT_EQ(l.substr(at + head.size() + end), " rows dropped: " + err + "\n") << l;
    counts.push_back(n);
  }
  return counts;
}

// Every lost row is reported once: the first loss at once, then at most one line a minute while
// writes fail, the rest when writes succeed again, a minute on, or at Close.
TEST_F(QueryLogTest, EveryDroppedRowIsReportedOnce) {
  struct Step {
    int at;        // seconds from the start
    int rows;      // written, then flushed
    bool room;     // whether the writes find room
    bool close = false;  // closed instead of flushed
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> lines;  // the counts logged, in order
  };
  std::vector<Case> cases;
  {
    // Failing for 90 seconds, then room again: the rows held since the minute's line come at once.
    Case c{"fails for a while, then recovers", {}, {2, 12, 6}};
    for (int t = 0; t <= 90; t += 10) c.steps.push_back({t, 2, false});
    c.steps.push_back({95, 3, true});
    c.steps.push_back({96, 3, true});
    c.steps.push_back({100, 1, true, true});
    cases.push_back(c);
  }
  cases.push_back({"closed while failing",
                   {{0, 2, false}, {10, 2, false}, {20, 2, false}, {25, 3, false, true}},
                   {2, 7}});
  cases.push_back({"closed at once after the first loss", {{0, 4, false}, {0, 5, false, true}}, {4, 5}});
  cases.push_back({"quiet after the fault: the minute's flush reports",
                   {{0, 2, false}, {10, 2, false}, {30, 0, true}, {59, 0, true}, {60, 0, true}, {90, 0, true},
                    {95, 0, true, true}},
                   {2, 2}});
  {
    // Room comes and goes every second: one line at the first recovery, then one a minute.
    Case c{"a disk that keeps filling and emptying", {}, {1, 1, 30, 8}};
    for (int t = 0; t < 80; t += 2) {
      c.steps.push_back({t, 1, false});
      c.steps.push_back({t + 1, 1, true});
    }
    c.steps.push_back({80, 0, true, true});
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<testing::MemorySink>();
    log::UseSink(sink_, log::LineWriter::kDate | log::LineWriter::kTime);
    auto st = std::make_shared<FaultyFile::State>();
    auto w = QueryLogWriter::Over(std::make_unique<FaultyFile>(st), "q.csv", 0);
    const auto start = clock_->Mono();
    uint64_t id = 1;
    for (const auto& s : c.steps) {
      clock_->Advance(start + std::chrono::seconds(s.at) - clock_->Mono());
      st->space = s.room ? SIZE_MAX : 0;
      WriteIds(*w, id, id + s.rows - 1);
      id += s.rows;
      core::Status r = s.close ? w->Close() : w->Flush();
      EXPECT_EQ(r.ok(), s.room || s.rows == 0) << "step at " << s.at;
    }
    const uint64_t written = IdsOfWholeRows(st->data).size();
    EXPECT_EQ(written + w->DroppedRows(), id - 1) << "every row is written or counted";
    const auto counts = DroppedCounts(*sink_, "q.csv", "write: No space left on device");
    EXPECT_EQ(counts, c.lines);
    uint64_t sum = 0;
    for (uint64_t n : counts) sum += n;
    EXPECT_EQ(sum, w->DroppedRows()) << "the lines add up to the rows lost";
    w.reset();  // destroyed after Close: nothing more to say
    EXPECT_EQ(DroppedCounts(*sink_, "q.csv", "write: No space left on device"), c.lines);
  }
}

// A device that is always full, as the agent sees it: four thousand rows lost, all reported
// once the log is closed.
TEST_F(QueryLogTest, AFullDeviceReportsAllRowsAtClose) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  auto w = OpenQueryLog("/dev/full", 0);
  ASSERT_TRUE(w);
  WriteIds(*w, 1, 4000);
  EXPECT_FALSE(w->Close().ok());
  EXPECT_EQ(w->DroppedRows(), 4000u);
  const auto counts = DroppedCounts(*sink_, "/dev/full", "write: No space left on device");
  ASSERT_EQ(counts.size(), 2u) << "the first loss, then the rest at close";
  EXPECT_EQ(counts[0] + counts[1], 4000u);
}

// A real file under a size limit: writes past it fail part-way (EFBIG) as on a full disk.
TEST_F(QueryLogTest, AFileAtItsSizeLimitKeepsWholeRows) {
  std::string path = Path("q.csv");
  auto w = OpenQueryLog(path, 4096);
  ASSERT_TRUE(w);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  WriteIds(*w, 100, 119);
  core::Status failed = w->Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldSig);
  EXPECT_FALSE(failed.ok());
  WriteIds(*w, 200, 201);
  ASSERT_TRUE(w->Close().ok());
  auto ids = IdsOfWholeRows(ReadFile(path));
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids.size() - 2 + w->DroppedRows(), 20u);
  EXPECT_EQ(ids.back(), 201u);
  EXPECT_EQ(ReadWithPython(path).size(), ids.size());
  uint64_t reported = 0;
  for (uint64_t n : DroppedCounts(*sink_, path, "write: File too large")) reported += n;
  EXPECT_EQ(reported, w->DroppedRows());
}

}  // namespace
}  // namespace qz::queryagent
