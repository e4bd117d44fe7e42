/*
 * Takes per-host locks through LockProcess, whose refusals come back as a value the tests inspect,
 * and through LockInstance, whose refusals end the process and so are watched from death tests.
 * Outcomes are judged by file modes, error text, exit status and which files exist afterwards. A
 * lock taken in a test is not released there, so tests keep apart by working in separate temporary
 * directories. In the death tests parent and child run the same body: setup that may happen only
 * once is guarded by InDeathTestChild, and the directory path travels through the environment.
 */
#include "core/locking/locking.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/sys/supervisor.h"

namespace qz::locking {
namespace {

namespace fs = std::filesystem;

const char* kAgent = "qz-cstar-query";

// A fresh directory. Death-test children re-run the test body, so the parent publishes the
// path in the environment under `key` and the child picks up the same one.
class TempDir {
 public:
  // With key "second" the variable is QZ_RUNTIME_TEST_DIR_second. A path found there is adopted
  // with owner_ left false, so only the object that created the directory deletes it.
  explicit TempDir(const std::string& key = "") : key_(key.empty() ? "" : "QZ_RUNTIME_TEST_DIR_" + key) {
    if (!key_.empty()) {
      if (const char* p = std::getenv(key_.c_str())) {
        path_ = p;
        return;
      }
    }
    // mkdtemp replaces the X characters in place, so the template is a mutable string and holds
    // the final name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qz-lock-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = tmpl;
    owner_ = true;
    if (!key_.empty()) ::setenv(key_.c_str(), path_.c_str(), 1);
  }
  ~TempDir() {
    // A death-test child must not delete the tree its parent still uses, even where it holds a
    // copy with owner_ set.
    if (!owner_ || testing::internal::InDeathTestChild()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Without this, a later TempDir with the same key would adopt the path just deleted.
    if (!key_.empty()) ::unsetenv(key_.c_str());
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& Path() const { return path_; }

 private:
  std::string key_;
  std::string path_;
  bool owner_ = false;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps setuid, setgid and sticky bits. A missing path gives 0.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Locking, CreatesDirectoryAndEmptyReadOnlyFile) {
  TempDir base;
  // Fixes the umask so the expected 0755 does not depend on who runs the test. It is process-wide,
  // hence restored right after the call.
  mode_t old = ::umask(022);
  // Neither "lock" nor "talmaris" exists yet, so both levels have to be created.
  std::string dir = base / "lock/talmaris";
  EXPECT_EQ(LockProcess(dir, LockFileName(kAgent, 1)), std::nullopt);
  ::umask(old);
  EXPECT_EQ(ModeOf(base / "lock"), 0755u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  std::string file = dir + "/qz-cstar-query_1";
  EXPECT_EQ(ModeOf(file), 0400u);
  EXPECT_EQ(fs::file_size(file), 0u);

  // Another host id is another file and another lock.
  EXPECT_EQ(LockProcess(dir, LockFileName(kAgent, 2)), std::nullopt);
  // The same file again is refused, as for another process (each open has its own lock).
  auto again = LockProcess(dir, LockFileName(kAgent, 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->HeldByOther());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(again->text.rfind(file + ": ", 0), 0u) << again->text;
}

TEST(Locking, FileLeftBehindIsLockedAgain) {
  TempDir base;
  // Has the same 0400 mode a lock file gets, and is closed at once: the name exists but nobody
  // holds a lock on it.
  int fd = ::open((base / "qz-cstar-query_5").c_str(), O_CREAT | O_WRONLY, 0400);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(LockProcess(base.Path(), LockFileName(kAgent, 5)), std::nullopt);
}

TEST(Locking, RefusesUnsafePaths) {
  struct Case {
    const char* name;
    // Prepares the tree under base; returns the lock directory to use (file name "f").
    std::function<std::string(const TempDir&)> setup;
    // Only a substring of the error text is required, since the text may carry the path as well.
    std::string reason;
    int errnum = 0;  // 0: refused by the checks, else the system's error
    bool needsRoot = false;
  };
  // mkdir is subject to the umask, so chmod sets the exact bits: 0775 under umask 022 would
  // otherwise end as 0755 and no longer be group-writable.
  auto mode = [](mode_t m) {
    return [m](const TempDir& b) {
      std::string d = b / "d";
      ::mkdir(d.c_str(), 0700);
      ::chmod(d.c_str(), m);
      return d;
    };
  };
  const Case cases[] = {
      {"group-writable", mode(0775), "lock directory is writable by group or others"},
      {"world-writable sticky", mode(01777), "lock directory is writable by group or others"},
      {"directory is a link",
       [](const TempDir& b) {
         ::mkdir((b / "real").c_str(), 0755);
         (void)!::symlink((b / "real").c_str(), (b / "d").c_str());
         return b / "d";
       },
       "lock directory is not a real directory"},
      {"directory is a link, trailing slash",
       [](const TempDir& b) {
         ::mkdir((b / "real").c_str(), 0755);
         (void)!::symlink((b / "real").c_str(), (b / "d").c_str());
         // With a trailing slash, lstat resolves the link and reports the directory behind it, so
         // this spelling needs a case of its own.
         return b / "d/";
       },
       "lock directory is not a real directory"},
      {"file is a link",
       [](const TempDir& b) {
         ::mkdir((b / "d").c_str(), 0755);
         (void)!::symlink((b / "target").c_str(), (b / "d/f").c_str());
         // The link dangles. An open with O_CREAT that followed it would create "target", which
         // the loop checks for at the end.
         return b / "d";
       },
       "lock file is a symbolic link"},
      {"file is a directory",
       [](const TempDir& b) {
         ::mkdir((b / "d").c_str(), 0755);
         ::mkdir((b / "d/f").c_str(), 0755);
         // The system refuses this one, so reason is the strerror text and errnum is EISDIR, not
         // the 0 of the path checks.
         return b / "d";
       },
       std::strerror(EISDIR), EISDIR},
      {"file is a fifo",
       [](const TempDir& b) {
         ::mkdir((b / "d").c_str(), 0755);
         ::mkfifo((b / "d/f").c_str(), 0600);
         // A blocking open of a fifo can wait for its other end, so this case also needs the call
         // to return at all.
         return b / "d";
       },
       "lock file is not a regular file"},
      {"directory of another user",
       [](const TempDir& b) {
         ::mkdir((b / "d").c_str(), 0755);
         (void)!::chown((b / "d").c_str(), 65534, 65534);
         return b / "d";
       },
       "lock directory is owned by uid 65534", 0, true},
  };
  for (const auto& c : cases) {
    // Giving a directory to another user takes root. For anyone else the chown fails and "d" would
    // still belong to the caller.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Each case reuses the names "d", "f" and "real", so each needs an empty tree.
    TempDir base;
    std::string dir = c.setup(base);
    auto err = LockProcess(dir, "f");
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_FALSE(err->HeldByOther()) << c.name;
    EXPECT_EQ(err->errnum, c.errnum) << c.name;
    EXPECT_NE(err->text.find(c.reason), std::string::npos) << c.name << ": " << err->text;
    EXPECT_FALSE(fs::exists(base / "target")) << c.name;
  }
}

TEST(Locking, SupervisedChildTakesNoLock) {
  TempDir base;
  ::setenv(options::kSupervisorEnv, "1", 1);
  // Stays -1 unless the callback runs. Together with the absent "sub" directory it shows that the
  // call returned before touching the path.
  int status = -1;
  LockInstance(base / "sub", kAgent, 3, [&](int s) { status = s; });
  ::unsetenv(options::kSupervisorEnv);
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(fs::exists(base / "sub"));
}

TEST(LockingDeathTest, SecondInstanceEndsWithStatus5) {
  // The threadsafe style starts the test binary again and re-runs this body up to the death
  // statement, which is why the TempDir needs a key.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::unsetenv(options::kSupervisorEnv);
  TempDir base("second");
  if (!testing::internal::InDeathTestChild()) {
    // Parent only: in the child this call would meet the parent's lock and fail the assertion
    // before the death statement is reached.
    ASSERT_EQ(LockProcess(base.Path(), LockFileName(kAgent, 9)), std::nullopt);
  }
  // This process holds host 9; the child is another process.
  EXPECT_EXIT(LockInstance(base.Path(), kAgent, 9), testing::ExitedWithCode(5),
              testing::Eq("another instance appears to be running\n"));
  // Host 10 is free, so LockInstance returns and the explicit exit supplies status 0. Empty
  // standard error shows it printed nothing.
  EXPECT_EXIT(
      {
        LockInstance(base.Path(), kAgent, 10);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
}

TEST(LockingDeathTest, LockOfAnEndedHolderIsFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir base("ended");
  // The child exits without a release step, so the lock has to go with the process. Status 3 would
  // mean it was refused in the first place.
  EXPECT_EXIT(
      {
        if (LockProcess(base.Path(), LockFileName(kAgent, 4))) std::_Exit(3);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  EXPECT_TRUE(fs::exists(base / "qz-cstar-query_4"));
  EXPECT_EQ(LockProcess(base.Path(), LockFileName(kAgent, 4)), std::nullopt);
}

TEST(LockingDeathTest, OtherFailuresNameThePathAndError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::unsetenv(options::kSupervisorEnv);
  TempDir base("other");
  std::string open = base / "open";
  std::string unsafe = base / "unsafe";
  // The directories outlive the child's start, so a second mkdir would fail with EEXIST.
  if (!testing::internal::InDeathTestChild()) {
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(unsafe.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(unsafe.c_str(), 0777), 0);
  }
  // With "_1" added the name has 302 characters, above the 255 that common Linux file systems
  // allow.
  std::string longName(300, 'x');
  EXPECT_EXIT(LockInstance(open, longName, 1), testing::ExitedWithCode(5),
              testing::Eq(open + "/" + longName + "_1: " + std::strerror(ENAMETOOLONG) + "\n"));
  EXPECT_EXIT(LockInstance(unsafe, kAgent, 1), testing::ExitedWithCode(5),
              testing::Eq(unsafe + ": lock directory is writable by group or others\n"));
}

TEST(LockingDeathTest, DirectoryThatCannotBeMadeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir base("fatal");
  std::string file = base / "plain";
  if (!testing::internal::InDeathTestChild()) {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // A regular file stands where a parent directory is needed, so creating "sub" fails with
  // ENOTDIR.
  std::string dir = file + "/sub";
  // Here LockProcess itself ends the process, with status 1 and not the 5 of LockInstance. The pid
  // in the line varies, so only the fixed pieces are matched.
  EXPECT_EXIT((void)LockProcess(dir, "f"), testing::ExitedWithCode(1),
              testing::AllOf(testing::HasSubstr("[FATAL] pid["),
                             testing::HasSubstr("error creating locking directory (" + dir +
                                                "): " + std::strerror(ENOTDIR) + "\n")));
}

}  // namespace
}  // namespace qz::locking
