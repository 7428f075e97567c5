/*
 * Checks files that stay held while they are written and folders that only their owner may use. A
 * HeldFile is created over whatever is at the path, written in pieces, sealed, read back, and then
 * either removed or simply dropped, which leaves the file in place. What protects them differs by
 * platform, so the checks split: sharing and access lists on Windows, permission bits elsewhere.
 */
#include "platform/private_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

#ifdef _WIN32
#include "platform/windows_inspect.h"
#else
#include <sys/stat.h>
#endif

namespace fernwick::platform {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::ReadFileForTest;
using fernwick::testing::TempDir;
using fernwick::testing::WriteFileForTest;

TEST(HeldFileTest, ReplacesWhatWasThereAndKeepsOthersFromChangingIt) {
  TempDir dir;
  const fs::path path = dir.path() / "setup.exe";
  // Longer than the new content on purpose: if the old file were overwritten without being
  // emptied, its tail would show in the reads below.
  WriteFileForTest(path, "planted, and longer than what follows");
  auto file = HeldFile::Create(path);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("new "));
  ASSERT_TRUE(file->Write("content"));
  ASSERT_TRUE(file->Seal()) << "seal";
  std::string read;
  // Reads through the holder itself and may deliver several pieces, hence the appending; the check
  // by path after it shows that other readers see the same bytes.
  ASSERT_TRUE(file->ReadAll([&](std::string_view piece) { read += piece; }));
  EXPECT_EQ(read, "new content");
  EXPECT_EQ(ReadFileForTest(path), "new content");  // readers are welcome
#ifdef _WIN32
  // Held: neither written nor deleted by anyone else.
  EXPECT_FALSE(std::ofstream(path, std::ios::app).is_open());
  std::error_code ec;
  EXPECT_FALSE(fs::remove(path, ec));
  EXPECT_TRUE(fs::exists(path));
#else
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
  // The holder can delete the file even where the hold has just kept others from doing so.
  file->Remove();
  EXPECT_FALSE(fs::exists(path));
}

TEST(HeldFileTest, DroppingItLeavesTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "kept.exe";
  {
    // The inner block ends the holder's life without Seal or Remove. The file must survive that,
    // and the removal afterwards shows that the hold is gone.
    auto file = HeldFile::Create(path);
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_TRUE(file->Write("kept"));
  }
  EXPECT_EQ(ReadFileForTest(path), "kept");
  std::error_code ec;
  EXPECT_TRUE(fs::remove(path, ec)) << ec.message();
}

TEST(CreateOwnerOnlyDirectoryTest, MakesTheFolderOwnerOnlyEveryTime) {
  TempDir dir;
  // Neither "data" nor "updates" exists yet, so the parent has to be made as well.
  const fs::path updates = dir.path() / "data" / "updates";
  ASSERT_TRUE(CreateOwnerOnlyDirectory(updates));
  ASSERT_TRUE(fs::is_directory(updates));
#ifdef _WIN32
  ASSERT_TRUE(CreateOwnerOnlyDirectory(updates)) << "an existing folder is accepted";
  if (RunningUnderWine()) GTEST_SKIP() << "Wine keeps no access lists on files";
  auto acl = ReadFileAccessList(updates);
  ASSERT_TRUE(acl) << acl.error().Message();
  EXPECT_FALSE(acl->inherits_from_parent);
  ASSERT_EQ(acl->entries.size(), 2u);
  EXPECT_EQ(acl->entries[0].trustee, kAdministratorsSid);
  EXPECT_EQ(acl->entries[1].trustee, kLocalSystemSid);
#else
  // Opened to everyone first, so the second call has to narrow an existing folder and not merely
  // accept it.
  fs::permissions(updates, fs::perms::all);
  ASSERT_TRUE(CreateOwnerOnlyDirectory(updates));
  EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);
  // A link in the folder's place is refused, and its target left alone.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  const fs::path link = dir.path() / "data" / "linked";
  fs::create_directory_symlink(elsewhere, link);
  EXPECT_FALSE(CreateOwnerOnlyDirectory(link));
  // Had the link been followed, the target would now be down to the owner's bits.
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::all);
#endif
}

}  // namespace
}  // namespace fernwick::platform
