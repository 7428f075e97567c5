// The resources built into fernwick-tray.exe, read back as Windows sees them.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/executable_resources.h"

namespace fernwick::testing {
namespace {

std::filesystem::path TrayExe() { return BuiltFile("apps/tray/fernwick-tray.exe"); }

// Hands the base class the tray program and its expected strings. They are compared by position,
// so this order must match the order in which the reader returns them.
class TrayResourcesTest : public ExecutableResourcesTest {
 protected:
  TrayResourcesTest()
      : ExecutableResourcesTest(
            TrayExe(),
            {
                {"CompanyName", "Norvane"},
                {"FileDescription", "Norvane Fernwick"},
                {"ProductName", "Norvane Fernwick"},
                {"FileVersion", "1.16.0"},
                {"ProductVersion", "1.16.0"},
                {"InternalName", "fernwick-tray"},
                {"OriginalFilename", "fernwick-tray.exe"},
                {"Comments", "Shows sync status for Norvane Fernwick in the notification area."},
            }) {}
};

TEST_F(TrayResourcesTest, VersionBlockCarriesTheProductStrings) { ExpectVersionBlock("1.16.0.0"); }

TEST_F(TrayResourcesTest, FileIconIsTheOkIconOfSixPngImages) { ExpectIconGroupsOfSixPngImages(); }

TEST_F(TrayResourcesTest, ManifestAsListed) {
  ExpectManifestHolds({
      R"(<assemblyIdentity type="win32" name="Norvane.Fernwick.Tray" version="1.9.0.0" processorArchitecture="amd64"/>)",
      "<description>Norvane Fernwick notification area icon</description>",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="amd64")",
  });
}

// IMAGE_OPTIONAL_HEADER.Subsystem: 2 is the Windows GUI, 3 the console.
TEST(TrayExecutableTest, IsAGuiProgram) {
  std::ifstream in(TrayExe(), std::ios::binary);
  ASSERT_TRUE(in) << TrayExe();
  // Reads a little-endian number of up to four bytes: the bytes 4D 5A give 0x5A4D.
  auto at = [&](std::streamoff offset, int bytes) {
    in.seekg(offset);
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<unsigned>(in.get()) << (8 * i);
    return value;
  };
  ASSERT_EQ(at(0, 2), 0x5A4Du);  // "MZ"
  // The four bytes at 0x3C hold the file offset of the PE signature. The assertions around it stop
  // the test before an offset from some other kind of file is followed.
  const unsigned pe = at(0x3C, 4);
  ASSERT_EQ(at(pe, 4), 0x4550u);  // "PE\0\0"
  // The signature takes 4 bytes and the COFF file header 20.
  const unsigned optional = pe + 24;
  EXPECT_EQ(at(optional, 2), 0x20Bu);  // PE32+
  EXPECT_EQ(at(optional + 68, 2), 2u);
}

}  // namespace
}  // namespace fernwick::testing
