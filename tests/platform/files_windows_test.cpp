// The access lists that ReplaceFile writes on Windows.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/windows_inspect.h"
#include "testing/temp_dir.h"

namespace fernwick::platform {
namespace {

using fernwick::testing::TempDir;
using fernwick::testing::WriteFileForTest;

// The size check is an ASSERT so that a list of any other length leaves this helper before
// entries[0] and entries[1] are indexed. It ends only the helper, not the calling test. Order
// counts too: the administrators' entry comes first, the local system's second.
void ExpectOwnerOnly(const FileAccessList& acl) {
  EXPECT_FALSE(acl.inherits_from_parent);
  ASSERT_EQ(acl.entries.size(), 2u);
  for (const AccessEntry& e : acl.entries) {
    EXPECT_TRUE(e.allow);
    EXPECT_FALSE(e.inherited);
    EXPECT_EQ(e.mask, kFileAllAccess);
  }
  EXPECT_EQ(acl.entries[0].trustee, kAdministratorsSid);
  EXPECT_EQ(acl.entries[1].trustee, kLocalSystemSid);
}

TEST(FilesWindowsTest, OwnerOnlyListGivesAdministratorsAndLocalSystemAlone) {
  auto acl = OwnerOnlyAccessList();
  ASSERT_TRUE(acl.has_value()) << acl.error().Message();
  ExpectOwnerOnly(*acl);
}

TEST(FilesWindowsTest, SavedFilesCarryTheListAndWiderOnesAreNarrowed) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  // Starting from a shared file makes the owner-only write below narrow a path that already
  // exists, instead of only creating a new one.
  ASSERT_TRUE(ReplaceFile(path, "old", FileAccess::kShared).has_value());
  // Also a stale temporary left with the folder's access by a crash.
  WriteFileForTest(fs::path(path.native() + L".tmp"), "stale");
  ASSERT_TRUE(ReplaceFile(path, "new", FileAccess::kOwnerOnly).has_value());
  EXPECT_EQ(ReadFile(path).value(), "new");  // the writer, an administrator, still reads it

  // The skip returns from the test here, so under Wine the content check above has still run.
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine keeps no access lists on files; the list given is checked above";
  }
  auto acl = ReadFileAccessList(path);
  ASSERT_TRUE(acl.has_value()) << acl.error().Message();
  ExpectOwnerOnly(*acl);

  // The opposite direction: a shared write over an owner-only file must bring inheritance back, so
  // the narrow list does not stick to the path.
  ASSERT_TRUE(ReplaceFile(path, "shared again", FileAccess::kShared).has_value());
  auto shared = ReadFileAccessList(path);
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  EXPECT_TRUE(shared->inherits_from_parent);
}

}  // namespace
}  // namespace fernwick::platform
