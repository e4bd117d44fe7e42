/*
 * Runs the size-limited log file writer on real files in a temporary directory that is new for
 * each test. Time comes from a fake clock standing at kT0, so the first backup is predictably
 * named with the suffix .20240305.1407. A write that would take the file past MaxSize makes the
 * writer rename it to such a backup and continue in a new file under the old name. File operations
 * pass through a FileSystem value, which lets a test replace one of them with a failing version.
 */
#include "core/log/logfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace qz::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-03-05 14:07:09 UTC.
const core::WallTime kT0{std::chrono::seconds(1709647629)};

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qz-logfile-XXXXXX";
    dir_ = mkdtemp(tmpl);
    name_ = (dir_ / "qz-cstar-query_42.log").string();
    clock_ = std::make_shared<core::FakeClock>(kT0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The writer shares clock_ with the fixture, so a test can move time forward after the writer
  // has been made.
  std::unique_ptr<Writer> Make(Options o, FileSystem f = FileSystem::Default()) {
    auto w = Writer::New(name_, o, std::move(f), clock_);
    EXPECT_TRUE(w.ok()) << w.error().Text();
    return std::move(*w);
  }
  static void Put(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // when Put returns.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names in the directory other than the log file itself.
  std::set<std::string> Others() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().string() != name_) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  std::string name_;
  std::shared_ptr<core::FakeClock> clock_;
};

TEST_F(LogfileTest, FileGrowsToExactlyMaxSizeThenRotatesBeforeTheWrite) {
  // Bytes already in the file count towards the limit: 60 + 40 is exactly 100 and still fits, and
  // one more byte would make 101, so it rotates first.
  Put(name_, std::string(60, 'a'));
  auto w = Make({.MaxSize = 100});
  ASSERT_EQ(*w->Write(std::string(40, 'b')), 40u);
  EXPECT_EQ(fs::file_size(name_), 100u);
  EXPECT_TRUE(Others().empty());
  ASSERT_EQ(*w->Write("c"), 1u);
  EXPECT_EQ(Others(), (std::set<std::string>{"qz-cstar-query_42.log.20240305.1407"}));
  EXPECT_EQ(Get(name_ + ".20240305.1407"), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(Get(name_), "c");
}

TEST_F(LogfileTest, OverlongLineRotatesOnlyAFileThatHasData) {
  auto w = Make({.MaxSize = 10});
  std::string longLine(25, 'x');
  ASSERT_EQ(*w->Write(longLine), 25u);  // empty file: written whole, no empty backup
  EXPECT_TRUE(Others().empty());
  EXPECT_EQ(Get(name_), longLine);
  ASSERT_EQ(*w->Write(longLine), 25u);  // full file: rotated first, then written whole
  EXPECT_EQ(Others().size(), 1u);
  EXPECT_EQ(Get(name_), longLine);
  EXPECT_EQ(Get(name_ + ".20240305.1407"), longLine);
}

TEST_F(LogfileTest, RotationsInOneMinuteCountUpAndContinueAfterRestart) {
  {
    auto w = Make({.MaxSize = 5});
    // Each write fills the file to its limit of 5. The first finds it empty and the other three
    // rotate, giving the plain suffix, .1 and .2.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write("12345").ok());
  }
  EXPECT_EQ(Others(), (std::set<std::string>{"qz-cstar-query_42.log.20240305.1407",
                                             "qz-cstar-query_42.log.20240305.1407.1",
                                             "qz-cstar-query_42.log.20240305.1407.2"}));
  // A new writer (the agent restarted in the same minute) learns the counter from the disk.
  auto w = Make({.MaxSize = 5});
  // The earlier writer left 5 bytes behind, so this first write rotates at once and has to
  // continue with .3.
  ASSERT_TRUE(w->Write("12345").ok());
  EXPECT_TRUE(Others().count("qz-cstar-query_42.log.20240305.1407.3"));
  // The next minute starts again at index 0; names are UTC whatever the local zone.
  setenv("TZ", "Asia/Tokyo", 1);
  // Tokyo is nine hours ahead, so a name built from local time would end in 2308 instead of 1408.
  tzset();
  clock_->Advance(60s);
  ASSERT_TRUE(w->Write("12345").ok());
  EXPECT_TRUE(Others().count("qz-cstar-query_42.log.20240305.1408"));
  // The environment is shared by the whole process, so later tests must not inherit the Tokyo
  // zone.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(LogfileTest, PruningKeepsMaxBackupsAndIgnoresForeignNames) {
  // One rotation adds a seventh backup. A limit of 5 then removes the two oldest, 1 leaves just
  // the new one, and 0 means no limit.
  const std::vector<std::string> six = {"20240301.0000", "20240302.0000", "20240303.0000",
                                        "20240304.0000", "20240304.0000.1", "20240304.0000.2"};
  // Near misses of the backup pattern: extra endings and an index too large for 64 bits. They must
  // neither be deleted nor counted.
  const std::set<std::string> foreign = {"qz-cstar-query_42.log.20240101.0000.gz", "qz-cstar-query_42.log.old",
                                         "qz-cstar-query_42.log.20240101.0000.99999999999999999999"};
  struct Case {
    int maxBackups;
    std::set<std::string> remaining;  // backup suffixes after one rotation at 20240305.1407
  } cases[] = {
      {5, {"20240303.0000", "20240304.0000", "20240304.0000.1", "20240304.0000.2", "20240305.1407"}},
      {1, {"20240305.1407"}},
      {0, {"20240301.0000", "20240302.0000", "20240303.0000", "20240304.0000", "20240304.0000.1",
           "20240304.0000.2", "20240305.1407"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (auto& b : six) Put(name_ + "." + b, b);
    for (auto& f : foreign) Put((dir_ / f).string(), "keep");
    // Exactly MaxSize bytes, so the single write below is sure to rotate.
    Put(name_, "0123456789");
    auto w = Make({.MaxSize = 10, .MaxBackups = c.maxBackups});
    ASSERT_TRUE(w->Write("x").ok());
    std::set<std::string> want = foreign;
    for (auto& r : c.remaining) want.insert("qz-cstar-query_42.log." + r);
    EXPECT_EQ(Others(), want) << "MaxBackups " << c.maxBackups;
    EXPECT_EQ(Get(name_ + ".20240305.1407"), "0123456789");
  }
}

TEST_F(LogfileTest, ListBackupsNewestFirst) {
  // Indexes compare as numbers, so .10 is newer than .9, and a name without an index counts as 0.
  // The last three names are left out: a seven-digit date, a letter in the time and an index that
  // is not a number.
  for (auto b : {"20240304.0000", "20240304.0000.10", "20240304.0000.9", "20240305.0000", "2024030.0000",
                 "20240305.000a", "20240306.0000.x"})
    Put(name_ + "." + b, "");
  auto w = Make({});
  std::vector<BackupInfo> want = {{"20240305.0000", 0}, {"20240304.0000", 10}, {"20240304.0000", 9}, {"20240304.0000", 0}};
  EXPECT_EQ(w->ListBackups(), want);
}

TEST_F(LogfileTest, MovedOrDeletedFileIsReopenedWithoutRotation) {
  auto w = Make({.MaxSize = 1000});
  ASSERT_TRUE(w->Write("one\n").ok());
  // An open descriptor follows the renamed file. The writer has to notice that the name no longer
  // leads to it, or "two" would land in moved.log.
  fs::rename(name_, dir_ / "moved.log");
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(Get(name_), "two\n");
  EXPECT_EQ(Get((dir_ / "moved.log").string()), "one\n");
  fs::remove(name_);
  ASSERT_TRUE(w->Write("three\n").ok());
  EXPECT_EQ(Get(name_), "three\n");
  EXPECT_EQ(Others(), (std::set<std::string>{"moved.log"}));
}

TEST_F(LogfileTest, FailedRenameKeepsAppendingAndRetries) {
  int renames = 0;
  FileSystem f = FileSystem::Default();
  // The stub fails without moving anything. The file is full after the first write, so the second
  // and third each try once to rotate, then append to the same file.
  f.Rename = [&](const std::string&, const std::string&) {
    ++renames;
    return -1;
  };
  auto w = Make({.MaxSize = 4}, f);
  ASSERT_TRUE(w->Write("abcd").ok());
  ASSERT_TRUE(w->Write("ef").ok());
  ASSERT_TRUE(w->Write("gh").ok());
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(Get(name_), "abcdefgh");
}

TEST_F(LogfileTest, OpenFailuresAreReportedAndSymlinksRefused) {
  auto missing = Writer::New((dir_ / "no" / "x.log").string(), {}, FileSystem::Default(), clock_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + (dir_ / "no" / "x.log").string() + ": no such file or directory");
  // The target does not exist, so an open that followed the link would create it. Its absence
  // afterwards shows the link was not followed.
  fs::create_symlink(dir_ / "target.log", name_);
  auto link = Writer::New(name_, {}, FileSystem::Default(), clock_);
  ASSERT_FALSE(link.ok());
  EXPECT_FALSE(fs::exists(dir_ / "target.log"));
}

TEST_F(LogfileTest, FileModeAndCloseReopens) {
  // With a zero umask the file shows exactly the mode that was asked for; 077, for example, would
  // turn 0640 into 0600.
  mode_t old = umask(0);
  auto w = Make({});
  umask(old);
  EXPECT_EQ(fs::status(name_).permissions(), fs::perms(0640));
  ASSERT_TRUE(w->Close().ok());
  ASSERT_TRUE(w->Write("again").ok());
  EXPECT_EQ(Get(name_), "again");
}

TEST_F(LogfileTest, CapturedStandardErrorFollowsTheCurrentFile) {
  // Capturing redirects descriptor 2 for the whole process, so a duplicate is kept to restore it
  // for later tests.
  int saved = dup(2);
  {
    auto w = Make({.MaxSize = 8, .CaptureStderr = true});
    // Bypasses the writer, yet its 5 bytes must count: 5 + 5 exceeds 8, so the next Write rotates.
    ASSERT_EQ(write(2, "err1\n", 5), 5);
    ASSERT_TRUE(w->Write("12345").ok());  // rotates: descriptor 2 now points at the new file
    ASSERT_EQ(write(2, "err2\n", 5), 5);
  }
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(Get(name_ + ".20240305.1407"), "err1\n");
  EXPECT_EQ(Get(name_), "12345err2\n");
}

}  // namespace
}  // namespace qz::logfile
