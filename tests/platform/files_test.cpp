#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/leftover_temporaries.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "platform/system.h"
#include "testing/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fernwick::platform {
namespace {

using fernwick::testing::ReadFileForTest;
using fernwick::testing::TempDir;
using fernwick::testing::WriteFileForTest;

TEST(FilesTest, ReplaceFileSwapsTheWholeContentAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  // A stale temporary from an interrupted save must not leak into the result.
  WriteFileForTest(fs::path(path.string() + ".tmp"), "stale stale stale stale");

  for (std::string content : {std::string("{\n  \"a\": 1\n}\n"), std::string("x"), std::string(),
                              std::string("bin\0\r\n\xff", 7)}) {
    ASSERT_TRUE(ReplaceFile(path, content, FileAccess::kShared).has_value());
    EXPECT_EQ(ReadFile(path).value(), content);
    EXPECT_EQ(FileSize(path).value(), content.size());
    // The same content written a byte at a time, then again whole.
    ASSERT_TRUE(ReplaceFileWith(path, FileAccess::kShared, [&](const FileWrite& write) {
      for (char c : content) {
        if (auto s = write(std::string_view(&c, 1)); !s) return s;
      }
      return base::Status();
    }));
    EXPECT_EQ(ReadFile(path).value(), content);
    ASSERT_TRUE(ReplaceFile(path, content, FileAccess::kShared).has_value());
  }
  // Nothing but the file and the stale temporary, untouched, is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.tmp"}));
}

// Writers that replace one file at the same moment (two agent processes, say)
// each use a temporary of their own, so every replacement succeeds whole.
TEST(FilesTest, ConcurrentReplacementsEachSucceedWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "seen_refs.json";
  std::atomic<int> failures{0};
  std::string first_error;
  auto writer = [&](char fill) {
    const std::string content(4096, fill);
    for (int i = 0; i < 60; ++i) {
      auto s = ReplaceFile(path, content, FileAccess::kShared);
      if (!s && failures++ == 0) first_error = s.error().Message();
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  const std::string last = ReadFileForTest(path);
  EXPECT_TRUE(last == std::string(4096, 'a') || last == std::string(4096, 'b'));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// The child's side of the test below: this binary started again.
TEST(FilesChild, Sleeps) {
  if (std::getenv("FERNWICK_FILES_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  std::this_thread::sleep_for(std::chrono::minutes(10));  // until killed
}

// Writers killed during a save (kill -9, a power cut) left their temporaries
// behind, each as large as the file, and nothing ever removed them.
TEST(FilesTest, ASaveRemovesTheTemporariesOfWritersThatNoLongerRun) {
  TempDir dir;
  const std::string self = ExecutablePath().value().string();
  auto ended = Process::Start({self, "--gtest_filter=-*"});
  ASSERT_TRUE(ended) << ended.error().Message();
  ASSERT_EQ(ended->Wait(), 0);
  testing::ScopedEnv child("FERNWICK_FILES_TEST_CHILD", "1");
  auto running = Process::Start({self, "--gtest_filter=FilesChild.Sleeps"});
  ASSERT_TRUE(running) << running.error().Message();

  const fs::path path = dir.path() / "seen_refs.json";
  struct Case {
    fs::path name;
    bool stays;
  };
  const Case cases[] = {
      {TemporaryFor(path, ended->Id(), 0), false},
      {TemporaryFor(path, ended->Id(), 41), false},
      {TemporaryFor(path, running->Id(), 3), true},  // its writer may finish yet
      {TemporaryFor(dir.path() / "config.json", ended->Id(), 0), true},  // another file's
      {fs::path(path.string() + ".tmp"), true},
      {fs::path(path.string() + ".x-1.tmp"), true},
      {fs::path(path.string() + "." + std::to_string(ended->Id()) + "-.tmp"), true},
      {dir.path() / ("x" + TemporaryFor(path, ended->Id(), 0).filename().string()), true},
  };
  for (const Case& c : cases) WriteFileForTest(c.name, "leftover");
  ASSERT_TRUE(ReplaceFile(path, "new", FileAccess::kShared));
  EXPECT_EQ(ReadFileForTest(path), "new");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.name), c.stays) << c.name;
  running->Kill();
}

// A save whose content cannot be produced whole replaces nothing: the old
// file stays as it was and no temporary is left beside it.
TEST(FilesTest, AFailedProducerLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir.path() / "seen_refs.json";
  WriteFileForTest(path, "old content");
  const std::string piece(100 * 1024, 'n');
  struct Case {
    const char* name;
    int pieces;  // written before the failure
  };
  for (const Case c : {Case{"at once", 0}, Case{"midway", 5}}) {
    auto s = ReplaceFileWith(path, FileAccess::kShared, [&](const FileWrite& write) {
      for (int i = 0; i < c.pieces; ++i) {
        if (auto w = write(piece); !w) return w;
      }
      return base::Status(base::Fail(base::Error("out of memory")));
    });
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), "out of memory") << c.name;
    EXPECT_EQ(ReadFileForTest(path), "old content") << c.name;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"seen_refs.json"}) << c.name;
  }
}

// A producer that ignores a failed write still fails the save, and nothing
// after the failed piece reaches the file.
TEST(FilesTest, AFailedWriteFailsTheSaveEvenWhenTheProducerIgnoresIt) {
  std::vector<std::string> written;
  auto s = RunProducer(
      [](const FileWrite& write) {
        for (std::string_view piece : {"one", "two", "three"}) (void)write(piece);
        return base::Status();
      },
      [&](std::string_view piece) -> base::Status {
        if (piece == "two") return base::Fail(base::Error("disk full"));
        written.emplace_back(piece);
        return {};
      });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "disk full");
  EXPECT_EQ(written, std::vector<std::string>{"one"});
}

TEST(FilesTest, ReplaceFileIntoAMissingFolderFailsAndWritesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "missing" / "config.json";
  auto s = ReplaceFile(path, "x", FileAccess::kOwnerOnly);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::kNotFound)) << s.error().Message();
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(FilesTest, AnOpenLogCanBeRotated) {
  // The log keeps its file open for appending while it is renamed to ".old";
  // on Windows that needs the handle to allow deletion.
  TempDir dir;
  const fs::path path = dir.path() / "fernwick.log";
  const fs::path old = dir.path() / "fernwick.log.old";
  WriteFileForTest(old, "previous generation\n");
  auto log = AppendFile::Open(path);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  ASSERT_TRUE(log->Write("one\n").has_value());

  auto rotated = RenameReplacing(path, old);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
  EXPECT_EQ(ReadFileForTest(old), "one\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(FilesTest, MissingFilesAreReportedAsNotFound) {
  TempDir dir;
  const fs::path missing = dir.path() / "nope.json";
  auto read = ReadFile(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(base::kNotFound));
  EXPECT_NE(read.error().Message().find("nope.json"), std::string::npos) << read.error().Message();
  auto size = FileSize(missing);
  ASSERT_FALSE(size.has_value());
  EXPECT_TRUE(size.error().Is(base::kNotFound));
  auto rename = RenameReplacing(missing, dir.path() / "other");
  ASSERT_FALSE(rename.has_value());
  EXPECT_TRUE(rename.error().Is(base::kNotFound));

  // A folder is there, but it is not a file to read.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().Is(base::kNotFound));
}

TEST(FilesTest, CreateDirectoriesMakesParentsAndAcceptsExistingOnes) {
  TempDir dir;
  const fs::path deep = dir.path() / "Norvane" / "Fernwick" / "updates";
  ASSERT_TRUE(CreateDirectories(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(CreateDirectories(deep).has_value());

  WriteFileForTest(dir.path() / "file", "x");
  EXPECT_FALSE(CreateDirectories(dir.path() / "file" / "sub").has_value());
}

TEST(FilesTest, AppendFileAddsToTheEndAcrossHandles) {
  TempDir dir;
  const fs::path path = dir.path() / "tray.log";
  WriteFileForTest(path, "old\n");
  auto a = AppendFile::Open(path);
  auto b = AppendFile::Open(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->Write("a1\n").has_value());
  ASSERT_TRUE(b->Write("b1\n").has_value());
  ASSERT_TRUE(a->Write("a2\n").has_value());
  EXPECT_EQ(ReadFileForTest(path), "old\na1\nb1\na2\n");

  auto missing_folder = AppendFile::Open(dir.path() / "no" / "x.log");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_TRUE(missing_folder.error().Is(base::kNotFound));
}

TEST(FilesTest, FileLockExcludesAnotherHolderUntilReleased) {
  TempDir dir;
  const fs::path path = dir.path() / "sync.lock";
  std::optional<FileLock> first;
  {
    auto lock = FileLock::Acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    first.emplace(std::move(*lock));
  }
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto lock = FileLock::Acquire(path);
    second_held = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_held) << "a second holder got the lock while the first held it";
  first.reset();
  other.join();
  EXPECT_TRUE(second_held);
}

#ifndef _WIN32
// The data folder and its parents are 0755 whatever the umask.
TEST(FilesTest, CreatedFoldersAreNeverWiderOrNarrowerThan0755) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    TempDir dir;
    const mode_t before = ::umask(mask);
    auto made = CreateDirectories(dir.path() / "Norvane" / "Fernwick");
    ::umask(before);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    for (const fs::path& folder : {dir.path() / "Norvane", dir.path() / "Norvane" / "Fernwick"}) {
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755)) << folder << " umask " << mask;
    }
  }
}

TEST(FilesTest, OwnerOnlyFilesAreReadableByTheOwnerAlone) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  ASSERT_TRUE(ReplaceFile(path, "wide", FileAccess::kShared).has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
  // A file written earlier with wider access is narrowed by the next save.
  ASSERT_TRUE(ReplaceFile(path, "narrow", FileAccess::kOwnerOnly).has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

}  // namespace
}  // namespace fernwick::platform
