/*
 * Sends messages through the logger's free functions, the Logger class and rawLineWriter, and
 * compares the exact lines that reach a memory sink, a file, a local datagram socket or a death
 * test's standard error. Destination, level and header flags are process-wide state, so each
 * LevelTest starts from the fixture's values (INFO, date and time header, fixed clock) and changes
 * them from there. UseSink replaces destination and flags together, while SetLevel also switches
 * the file:line flag, so the order of these two calls matters. Several expectations contain source
 * line numbers of this very code.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/kit/fault.h"
#include "core/log/logfile.h"
#include "log_test_util.h"

namespace qz::log {
namespace {

using qz::testing::LogFixture;
using qz::testing::MemorySink;

// Header text for the fixture's fixed clock in UTC, including the space that separates it from the
// message.
constexpr const char* kStamp = "2024/03/05 14:07:09 ";

class LevelTest : public LogFixture {};

TEST_F(LevelTest, WhoWritesAtWhichLevelAndWithWhichPrefix) {
  const std::string pid = Pid();
  // The pid part appears when the configured level is INFO or more verbose: Warnln gives "[WARN]
  // pid[..] w" at INFO but has no pid at WARN. Writef with 4 is written at INFO and with 5 is not,
  // which ties the numeric levels to the names.
  struct Case {
    int level;
    std::function<void()> call;
    std::string want;  // empty: nothing written
  } cases[] = {
      // Equal level writes, one above does not.
      {INFO, [] { Printf("x=%d", 1); }, "[INFO] pid[" + pid + "] x=1\n"},
      {INFO, [] { Debugf("x=%d", 1); }, ""},
      {INFO, [] { Debugln("x"); }, ""},
      {DEBUG, [] { Debugln("x", 2); }, "[DEBUG] pid[" + pid + "] x 2\n"},
      {WARN, [] { Warnln("sent", "heap", "profile"); }, "[WARN] sent heap profile\n"},
      {WARN, [] { Println("x"); }, ""},
      {WARN, [] { Warnf("%q", "a b"); }, "[WARN] \"a b\"\n"},
      {ERROR, [] { Warn("x"); }, ""},
      // The prefix form follows the configured level, not the message's.
      {INFO, [] { Warnln("w"); }, "[WARN] pid[" + pid + "] w\n"},
      {DEBUG, [] { Warn("w", 1, 2); }, "[WARN] pid[" + pid + "] w1 2\n"},
      {INFO, [] { Println("sent", "heap", "profile"); }, "[INFO] pid[" + pid + "] sent heap profile\n"},
      // Writef/Writeln with an explicit level.
      {INFO, [] { Writef(5, "v"); }, ""},
      {INFO, [] { Writef(4, "v%s", "!"); }, "[INFO] pid[" + pid + "] v!\n"},
      {VERBOSE, [] { Writeln(VERBOSE, "v", 1); }, "[VERBOSE] pid[" + pid + "] v 1\n"},
      {FATAL, [] { Writeln(ERROR, "e"); }, ""},
      {ERROR, [] { Writeln(ERROR, "e"); }, "[ERROR] e\n"},
      // Nothing at all at DISABLED.
      {DISABLED, [] { Writeln(FATAL, "f"); }, ""},
      {DISABLED, [] { Warnf("w"); }, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A new sink per case means Joined holds that case's output alone. Flags 0 leave out the date
    // and time header.
    auto sink = std::make_shared<MemorySink>();
    UseSink(sink, 0);
    SetLevel(cases[i].level);
    cases[i].call();
    EXPECT_EQ(sink->Joined(), cases[i].want) << "case " << i;
  }
}

TEST_F(LevelTest, OperandJoiningAndOneNewline) {
  UseSink(sink_, 0);
  SetLevel(WARN);
  // The "ln" forms put a space between all operands. The plain forms do so only between neighbours
  // that are both non-strings: "a", "b" gives "ab" but 1, 2 gives "1 2". Warn and Warnf add a
  // newline only if the text lacks one.
  Warnln("a", 5);
  Warn("a", "b");
  Warn(1, 2);
  Warn("ends\n");
  Warnln();
  Warnf("f\n");
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{"[WARN] a 5\n", "[WARN] ab\n", "[WARN] 1 2\n",
                                                      "[WARN] ends\n", "[WARN] \n", "[WARN] f\n"}));
}

TEST_F(LevelTest, HeaderHasLocalDateAndTimeAndOneWritePerLine) {
  Println("hello");
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_EQ(sink_->Lines()[0], std::string(kStamp) + "[INFO] pid[" + Pid() + "] hello\n");
  // The sink is kept and only the flags change, so the next line is appended at index 1.
  UseSink(sink_, LineWriter::kTime);
  Println("t");
  EXPECT_EQ(sink_->Lines()[1], "14:07:09 [INFO] pid[" + Pid() + "] t\n");
}

TEST_F(LevelTest, SetLevelClampsAndSourceTurnsOnFileLine) {
  // Values out of range end at the nearest limit: 12 reads back as DEBUG with file:line on, as
  // SOURCE does, and -3 as DISABLED.
  SetLevel(12);
  EXPECT_EQ(CurrentLevel(), DEBUG);
  EXPECT_TRUE(rawLineWriter().Flags() & LineWriter::kFileLine);
  SetLevel(-3);
  EXPECT_EQ(CurrentLevel(), DISABLED);
  EXPECT_FALSE(rawLineWriter().Flags() & LineWriter::kFileLine);
  SetLevel(SOURCE);
  EXPECT_EQ(CurrentLevel(), DEBUG);
  // Comes after SetLevel because its flags replace the current ones. File:line is therefore passed
  // again, while date and time are dropped.
  UseSink(sink_, LineWriter::kFileLine);
  // Holds the line of the Debugf call below. The expectations use line + 1 and line + 2, so the
  // following calls must stay on consecutive lines with nothing inserted between them.
  int line = __LINE__ + 1;
  Debugf("f%d", 1);
  Println("ln", 2);
  Writef(INFO, "w");
  Println(42);  // no leading text: position unknown
  const std::string at = "log_test.cpp:";
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], at + std::to_string(line) + ": [DEBUG] pid[" + Pid() + "] f1\n");
  EXPECT_EQ(lines[1], at + std::to_string(line + 1) + ": [INFO] pid[" + Pid() + "] ln 2\n");
  EXPECT_EQ(lines[2], at + std::to_string(line + 2) + ": [INFO] pid[" + Pid() + "] w\n");
  EXPECT_EQ(lines[3], "???:0: [INFO] pid[" + Pid() + "] 42\n");
  // A Logger method names its own line in the logger's header.
  Logger{}.Warnf("via %s", "logger");
  EXPECT_EQ(sink_->Lines()[4].rfind("log.h:", 0), 0u) << sink_->Lines()[4];
  // SOURCE also reads back as DEBUG, so the file:line flag is what tells the two settings apart.
  SetLevel(DEBUG);
  EXPECT_FALSE(rawLineWriter().Flags() & LineWriter::kFileLine);
  Debugf("plain");
  EXPECT_EQ(sink_->Lines()[5], "[DEBUG] pid[" + Pid() + "] plain\n");
}

// Counts how often it is formatted. The counter is held by pointer so that copies made on the way
// to the formatter share it.
struct Counted {
  std::atomic<int>* n;
  std::string String() const {
    ++*n;
    return "c";
  }
};

TEST_F(LevelTest, OnlyThePanicFamilyFormatsUnwrittenMessages) {
  std::atomic<int> n{0};
  Counted c{&n};
  SetLevel(INFO);
  Debugf("%v", c);
  Debugln("x", c);
  EXPECT_EQ(n.load(), 0);
  // At FATAL the panic line is not written, yet the fault still needs its text, so the operand is
  // formatted once.
  SetLevel(FATAL);
  EXPECT_THROW(Panicf("%v", c), core::Fault);
  EXPECT_EQ(n.load(), 1);
}

TEST_F(LevelTest, PanicFamilyWritesFromErrorUpAndAlwaysRaises) {
  UseSink(sink_, 0);
  // The fault text carries no level or pid, and Panicln's keeps its newline. The line is written
  // from ERROR up, tagged FATAL; at FATAL and DISABLED it is empty but the fault is still raised.
  struct Case {
    int level;
    std::function<void()> call;
    std::string fault, line;
  } cases[] = {
      {FATAL, [] { Panicf("bad %d", 7); }, "bad 7", ""},
      {DISABLED, [] { Panic("x", 1); }, "x1", ""},
      {ERROR, [] { Panicf("bad %d", 7); }, "bad 7", "[FATAL] bad 7\n"},
      {INFO, [] { Panicln("a", 2); }, "a 2\n", "[FATAL] pid[" + Pid() + "] a 2\n"},
      {WARN, [] { Panic(1, 2); }, "1 2", "[FATAL] 1 2\n"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    UseSink(sink, 0);
    SetLevel(c.level);
    try {
      c.call();
      // Reached only if the call returned. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no fault";
    } catch (const core::Fault& f) {
      EXPECT_EQ(f.Text(), c.fault);
      EXPECT_FALSE(f.StackTrace().empty());
    }
    EXPECT_EQ(sink->Joined(), c.line);
  }
}

TEST_F(LevelTest, RawLineWriterHasHeaderButNoLevelAndNoLevelTest) {
  SetLevel(DISABLED);
  LineWriter& w = rawLineWriter();
  w.Println("Using aggregator URI", "udp://127.0.0.1:8034");
  w.Printf("n=%d", 3);
  // Same joining rule as Warn: no space next to a string, one between 1 and 2, hence "ab1 2".
  w.Print("a", "b", 1, 2);
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{std::string(kStamp) + "Using aggregator URI udp://127.0.0.1:8034\n",
                                                      std::string(kStamp) + "n=3\n", std::string(kStamp) + "ab1 2\n"}));
  // Unlike the free Panicf, the raw writer's version puts out its line even at DISABLED.
  EXPECT_THROW(w.Panicf("p%d", 1), core::Fault);
  EXPECT_EQ(sink_->Lines().back(), std::string(kStamp) + "p1\n");
}

TEST_F(LevelTest, ConcurrentLinesNeverInterleave) {
  UseSink(sink_, LineWriter::kDate | LineWriter::kTime);
  SetLevel(DEBUG);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      // Thread t repeats one letter 50 + t times, so a line's length can be checked from its
      // letter: thread 3 writes 53 times 'd'.
      std::string body(50 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // Odd lines take the level functions and even ones the raw writer, since both end in the
        // same sink and must not mix.
        if (i % 2) Debugf("%d %s", t, body);
        else rawLineWriter().Println(t, body);
      }
    });
  for (auto& t : ts) t.join();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind(kStamp, 0), 0u);
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
    char c = l[l.size() - 2];
    // Length of the run of c before the newline. For thread 3 the raw line has 76 characters: 20
    // of stamp, "3 ", 53 times 'd' and the newline. The last other character is at 21, so the run
    // is 75 - 22 = 53.
    size_t run = l.size() - 1 - (l.find_last_not_of(c, l.size() - 2) + 1);
    ASSERT_EQ(run, static_cast<size_t>(50 + (c - 'a'))) << l;
  }
}

// A temporary directory removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/qz-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LevelTest, UseLogfileWritesThereAndAFailureKeepsTheOldDestination) {
  TempDir dir;
  SetLevel(SOURCE);
  // The parent directory does not exist, so opening fails. The next line arriving in sink_ shows
  // that the old destination is still in use.
  auto bad = UseLogfile((dir.path / "missing" / "x.log").string(), nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("no such file or directory"), std::string::npos) << bad.error().Text();
  Println("still here");
  EXPECT_EQ(sink_->Lines().size(), 1u);

  auto path = dir.path / "qz-cstar-query_42.log";
  ASSERT_TRUE(UseLogfile(path.string(), nullptr).ok());
  // Switches off the file:line flag that SOURCE turned on, so the line in the file has just the
  // date and time header.
  SetLevel(INFO);
  Println("to file");
  EXPECT_EQ(ReadFile(path), std::string(kStamp) + "[INFO] pid[" + Pid() + "] to file\n");
  EXPECT_EQ(sink_->Lines().size(), 1u);
}

// A bound datagram socket standing in for the syslog service.
struct FakeSyslog {
  // Destroyed after the destructor body has closed fd. Removing it also removes the socket's name,
  // which closing alone leaves on disk.
  TempDir dir;
  std::string path;
  int fd = -1;
  FakeSyslog() {
    path = (dir.path / "log").string();
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Limits recv to two seconds, so a datagram that never comes makes Recv return an empty string
    // and the comparison fail instead of hanging.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() { close(fd); }
  std::string Recv() {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

TEST_F(LevelTest, UseSyslogSendsOneDatagramPerLineWithPrioritySix) {
  FakeSyslog syslog;
  // Nothing is bound at that path, so the switch fails and the line below must still reach sink_.
  EXPECT_FALSE(UseSyslog("qz", (syslog.dir.path / "nothing-here").string()).ok());
  Println("kept");
  EXPECT_EQ(sink_->Lines().size(), 1u);

  // Sets all three flags so that the check after UseSyslog can see which ones it clears.
  UseSink(sink_, LineWriter::kDate | LineWriter::kTime | LineWriter::kFileLine);
  ASSERT_TRUE(UseSyslog("qz-cstar-query_42", syslog.path).ok());
  EXPECT_EQ(rawLineWriter().Flags(), LineWriter::kFileLine);  // date and time off, file:line kept
  SetLevel(SOURCE);
  // As in the level test, the two calls below must stay on consecutive lines.
  int line = __LINE__ + 1;
  Warnf("w%d", 1);
  Debugln("multi", "word\n");
  // The day is padded to two columns, hence two spaces before the 5. The leading <6> is the same
  // for the WARN and the DEBUG line.
  const std::string head = "<6>Mar  5 14:07:09 qz-cstar-query_42[" + Pid() + "]: log_test.cpp:";
  EXPECT_EQ(syslog.Recv(), head + std::to_string(line) + ": [WARN] pid[" + Pid() + "] w1\n");
  // The last operand already ends in a newline and Debugln adds its own, so two are expected.
  EXPECT_EQ(syslog.Recv(), head + std::to_string(line + 1) + ": [DEBUG] pid[" + Pid() + "] multi word\n\n");
}

TEST(LogDeath, FatalEndsWithStatusOneAlsoWhenDisabled) {
  // No fixture here: the child runs on the real clock, so the patterns match the shape of the
  // stamp and not its value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLevel(INFO);
        Fatalln("fatal", "text");
      },
      ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] fatal text\n$");
  EXPECT_EXIT(
      {
        SetLevel(WARN);
        Fatalf("code %d", 3);
      },
      ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] code 3\n$");
  // The level silences the text but not the exit.
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatal("silent");
      },
      ::testing::ExitedWithCode(1), "^$");
  // The raw writer has no level test, so its text appears even at DISABLED.
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        rawLineWriter().Fatalln("No valid aggregator URIs");
      },
      ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} No valid aggregator URIs\n$");
}

}  // namespace
}  // namespace qz::log
