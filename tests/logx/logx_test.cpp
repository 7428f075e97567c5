/*
 * Tests the log by what ends up in its file: stamps, write order, rotation by size, and reading
 * back the tail. The logger is state shared by the whole process, so every case first points it at
 * a path in a temporary folder of its own with Init. Some cases then write the file directly,
 * behind the logger's back, to set up exact contents.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "testing/temp_dir.h"

namespace fernwick::logx {
namespace {

using testing::ReadFileForTest;
using testing::TempDir;
using testing::WriteFileForTest;

TEST(LogxTest, LinesAreStampedAndEndInOneLineFeed) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "fernwick.log";
  // The folder "sub" does not exist yet, so Init has to create it.
  Init(path);
  EXPECT_EQ(Path(), path);
  Logf("service reported %s", "Running");
  Logf("ends in a line feed\n");
  Logf("two\nlines %d %q", 7, "x");
  const std::string text = ReadFileForTest(path);
  // The whole text must match, so a doubled line feed after the second message would fail. A line
  // feed inside a message stays and gets no stamp of its own.
  const std::regex want(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] service reported Running\n)"
                        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ends in a line feed\n)"
                        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] two\nlines 7 "x"\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// A clock that hands out one second more on every call; the first call
// lingers after reading (up to a grace period) until the other writer is done.
struct SlowFirstClock {
  // The state is static because the clock is handed over as a plain function and cannot carry an
  // object.
  static inline std::atomic<int> calls{0};
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool other_done = false;

  static std::chrono::system_clock::time_point Now() {
    const int n = calls++;
    // Whole seconds apart, because the stamps show nothing finer: readings 0 and 1 must print
    // differently.
    const auto t = std::chrono::system_clock::time_point() + std::chrono::hours(24 * 365 * 40) +
                   std::chrono::seconds(n);
    if (n == 0) {
      std::unique_lock lock(mu);
      // If the logger holds its lock while it reads the clock, the other writer cannot finish
      // first, and only the 300 ms limit ends this wait. Without such a lock, "second" would be
      // written first with the later stamp, and the comparison at the end would fail.
      cv.wait_for(lock, std::chrono::milliseconds(300), [] { return other_done; });
    }
    return t;
  }
};

// Time stamps follow the order in which lines reach the file, even when the
// clock is slow to answer.
TEST(LogxTest, TimeStampsAreInWriteOrder) {
  TempDir dir;
  const auto path = dir.path() / "fernwick.log";
  Init(path);
  SetClockForTesting(&SlowFirstClock::Now);
  std::thread first([] { Logf("first"); });
  while (SlowFirstClock::calls.load() == 0) std::this_thread::yield();
  // The first writer has taken reading 0 by now, so this line gets a later one.
  Logf("second");
  {
    std::lock_guard lock(SlowFirstClock::mu);
    SlowFirstClock::other_done = true;
  }
  SlowFirstClock::cv.notify_all();
  first.join();
  SetClockForTesting(nullptr);

  const std::string text = ReadFileForTest(path);
  const std::size_t lf = text.find('\n');
  ASSERT_NE(lf, std::string::npos) << text;
  // A stamp is 19 characters in two brackets, 21 in all. Its fields have fixed widths and run from
  // year to second, so text order is time order.
  const std::string first_stamp = text.substr(0, 21), second_stamp = text.substr(lf + 1, 21);
  EXPECT_LT(first_stamp, second_stamp) << text;
}

TEST(LogxTest, RotatesOnlyAboveTwoMebibytes) {
  struct Case {
    size_t size;
    bool rotated;
  };
  // Both sides of the limit: a file of exactly kRotateAbove bytes stays, one byte more is moved
  // away.
  for (Case c : {Case{kRotateAbove, false}, Case{kRotateAbove + 1, true}}) {
    TempDir dir;
    const auto path = dir.path() / "fernwick.log";
    const auto old = dir.path() / "fernwick.log.old";
    WriteFileForTest(old, "older generation");
    WriteFileForTest(path, std::string(c.size, 'x'));
    Init(path);
    Logf("after");
    const std::string now = ReadFileForTest(path);
    if (c.rotated) {
      // The size equals that of the full log, so the older generation was replaced and "after"
      // went to the new file.
      EXPECT_EQ(std::filesystem::file_size(old), c.size);
      EXPECT_EQ(now.front(), '[');
    } else {
      EXPECT_EQ(ReadFileForTest(old), "older generation");
      EXPECT_EQ(now.size() > c.size && now.compare(0, 3, "xxx") == 0, true);
    }
  }
}

TEST(LogxTest, TailKeepsTheLastPieces) {
  TempDir dir;
  const auto path = dir.path() / "fernwick.log";
  Init(path);
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  WriteFileForTest(path, ten);
  EXPECT_EQ(Tail(300).value(), ten);
  EXPECT_EQ(Tail(3).value(), "line 9\nline 10\n");
  EXPECT_EQ(Tail(1).value(), "");
  WriteFileForTest(path, "no line feed");
  EXPECT_EQ(Tail(2).value(), "no line feed");

  // A log that could not be opened: Tail reports the read error.
  WriteFileForTest(dir.path() / "plain-file", "");
  // The parent is a plain file, so the log's folder cannot be created, whatever rights the test
  // runs with.
  Init(dir.path() / "plain-file" / "fernwick.log");
  EXPECT_FALSE(Tail(300));
}

}  // namespace
}  // namespace fernwick::logx
