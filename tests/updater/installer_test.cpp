/*
 * Downloads installers from servers on this machine into a temporary data folder, then checks both
 * the returned result and what is left on disk. The manifest supplies the address and the expected
 * digest; download hands on a path once the digest matches, and apply starts the program found
 * there. The temporary folder has to exist before download is called, because the updates folder
 * is created inside it. Rejected or broken downloads must leave that folder empty or absent.
 */
#include "updater/installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/crypto.h"
#include "platform/http_client.h"
#include "platform/scripted_server.h"
#include "pusher/test_http_server.h"
#include "testing/temp_dir.h"
#include "updater/fake_installer.h"

#ifdef _WIN32
#include "platform/windows_inspect.h"
#else
#include <sys/stat.h>
#endif

namespace fernwick::updater {
namespace {

namespace fs = std::filesystem;
using fernwick::testing::ReadFileForTest;
using fernwick::testing::ScopedDataDir;
using fernwick::testing::TestHttpServer;
using fernwick::testing::TestReply;
using fernwick::testing::TestRequest;

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The version is fixed, and the stored file's name follows from it: even an address ending in
// /s.exe is saved as NorvaneFernwickSetup-1.16.1.exe.
Manifest ManifestFor(const std::string& url, const std::string& digest) {
  return {.Version = "1.16.1", .URL = url, .SHA256 = digest};
}

// The updates folder holds nothing (or does not exist).
void ExpectNothingLeft(const ScopedDataDir& data) {
  const fs::path updates = data.path() / "updates";
  // A refusal may come before the folder is created, so its absence is as good as its being empty.
  if (!fs::exists(updates)) return;
  // The streamed part is evaluated only when the check fails. There is then an entry to name; on
  // an empty folder the iterator could not be dereferenced.
  EXPECT_TRUE(fs::is_empty(updates)) << fs::directory_iterator(updates)->path();
}

TEST(DownloadTest, StoresTheVerifiedInstallerAcceptingAnUpperCaseDigest) {
  ScopedDataDir data;
  const std::string body = "MZ installer bytes\0\r\n" + std::string(300'000, 'x');
  TestHttpServer server([&](const TestRequest&) { return TestReply{.body = body}; });
  // The digest is computed in lower case and then raised, so the download succeeds only if case is
  // ignored in the comparison.
  auto installer = download(ManifestFor(server.Url("/NorvaneFernwickSetup-1.16.1.exe"),
                                        Upper(platform::HexLower(platform::Sha256(body)))));
  ASSERT_TRUE(installer) << installer.error().Message();
  EXPECT_EQ(installer->path, data.path() / "updates" / "NorvaneFernwickSetup-1.16.1.exe");
  EXPECT_EQ(ReadFileForTest(installer->path), body);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(installer->path.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission and special bits. The owner needs the
  // execute bit to start the file, and nobody else gets access.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((data.path() / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
}

TEST(DownloadTest, FailuresLeaveNothingBehind) {
  const std::string body(100'000, 'b');
  const std::string digest = platform::HexLower(platform::Sha256(body));
  struct Case {
    const char* name;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"mismatch", 200,
       "checksum mismatch — expected " + std::string(64, '0') + ", got " + digest +
           " (download rejected)"},
      {"not found", 404, "installer download returned HTTP 404"},
      {"server error", 503, "installer download returned HTTP 503"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so a file left by one cannot be blamed on the next.
    ScopedDataDir data;
    TestHttpServer server(
        [&](const TestRequest&) { return TestReply{.status = c.status, .body = body}; });
    // Only the case with status 200 gets a digest that differs from the body's. The other two
    // carry the right one, so the status alone has to reject them.
    auto installer = download(
        ManifestFor(server.Url("/s.exe"), c.status == 200 ? std::string(64, '0') : digest));
    ASSERT_FALSE(installer) << c.name;
    EXPECT_EQ(installer.error().Message(), c.want) << c.name;
    ExpectNothingLeft(data);
  }
}

TEST(DownloadTest, BodyCutOffIsDeleted) {
  ScopedDataDir data;
  // Promises 1000 bytes, sends 600, hangs up.
  fernwick::testing::ScriptedServer server({.steps = {{.send = "HTTP/1.1 200 OK\r\n"
                                                               "Content-Length: 1000\r\n\r\n" +
                                                               std::string(600, 'c')}}});
  auto installer = download(ManifestFor(server.Url("/s.exe"), std::string(64, 'a')));
  ASSERT_FALSE(installer);
  // The manifest's digest could not match either, so this kind of error shows that the missing 400
  // bytes are noticed first. The end of the message is left open because it comes from the layer
  // below.
  EXPECT_TRUE(installer.error().Is(kDownloadBroken)) << installer.error().Message();
  EXPECT_TRUE(installer.error().Message().starts_with("download failed after 600 bytes: "))
      << installer.error().Message();
  ExpectNothingLeft(data);
}

TEST(DownloadTest, BodyOverTheLimitIsCutThereAndRejected) {
#ifdef _WIN32
  // The cut is portable code, checked by the Linux run; 100 MiB through
  // Wine's HTTP client takes more than a minute.
  if (platform::RunningUnderWine()) GTEST_SKIP() << "checked by the Linux run";
#endif
  ScopedDataDir data;
  // The manifest names the digest of the whole body, so reading past the limit would make the
  // download succeed and the test fail.
  const std::string body(kMaxInstallerBytes + 4096, 'L');
  // A view into the body, which spares a second copy of 100 MiB.
  const std::string_view kept(body.data(), kMaxInstallerBytes);
  TestHttpServer server([&](const TestRequest&) { return TestReply{.body = body}; });
  auto installer =
      download(ManifestFor(server.Url("/s.exe"), platform::HexLower(platform::Sha256(body))));
  ASSERT_FALSE(installer);
  // The digest reported is that of the first 104,857,600 bytes.
  EXPECT_NE(installer.error().Message().find("got " + platform::HexLower(platform::Sha256(kept)) +
                                             " (download rejected)"),
            std::string::npos)
      << installer.error().Message();
  ExpectNothingLeft(data);
}

// The other tests use plain http as well, but to this machine, which is the exception the message
// names.
TEST(DownloadTest, InsecureInstallerUrlIsRefused) {
  ScopedDataDir data;
  auto installer =
      download(ManifestFor("http://downloads.example.com/s.exe", std::string(64, 'a')));
  ASSERT_FALSE(installer);
  EXPECT_EQ(installer.error().Message(),
            "installer URL uses \"http\": only https is accepted (http only on this machine)");
  ExpectNothingLeft(data);
}

// Nothing listens on the port, so there is no status and no body. The client's own error must come
// through with its kind intact, so that callers can still tell it apart.
TEST(DownloadTest, NoReplyIsReturnedUnchanged) {
  ScopedDataDir data;
  auto installer =
      download(ManifestFor("http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/s.exe",
                           std::string(64, 'a')));
  ASSERT_FALSE(installer);
  EXPECT_TRUE(installer.error().Is(platform::kNoReply)) << installer.error().Message();
}

TEST(DownloadTest, PlantedFileIsReplacedNotReused) {
  ScopedDataDir data;
  const fs::path updates = data.path() / "updates";
  const fs::path target = updates / "NorvaneFernwickSetup-1.16.1.exe";
  fs::create_directories(updates);
  const std::string body = "the real installer";
  TestHttpServer server([&](const TestRequest&) { return TestReply{.body = body}; });
  const Manifest m = ManifestFor(server.Url("/s.exe"), platform::HexLower(platform::Sha256(body)));

  // A longer file with other content, read-only.
  testing::WriteFileForTest(target, std::string(5000, 'p'));
  // Read-only keeps a plain open for writing from working, and the 5000 bytes would leave a tail
  // behind the 18 new ones if the file were overwritten in place.
  fs::permissions(target, fs::perms::owner_read);
  {
    auto installer = download(m);
    ASSERT_TRUE(installer) << installer.error().Message();
    EXPECT_EQ(ReadFileForTest(target), body);
  }
#ifndef _WIN32
  // A link to another file: the link is replaced, its target left alone.
  testing::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  testing::WriteFileForTest(victim, "keep me");
  // create_symlink fails when the name is taken, so the file from the first download has to go.
  fs::remove(target);
  fs::create_symlink(victim, target);
  fs::permissions(updates, fs::perms::all);  // a folder made wide meanwhile is narrowed again
  auto installer = download(m);
  ASSERT_TRUE(installer) << installer.error().Message();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadFileForTest(target), body);
  // Writing through the link would have changed this file.
  EXPECT_EQ(ReadFileForTest(victim), "keep me");
  EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST(ApplyTest, StartsTheInstallerWithSlashSAndDoesNotWait) {
  ScopedDataDir data;
  testing::TempDir scratch;
  const fs::path out = scratch.path() / "installer-ran";
  // Set before the start, because the installer inherits its environment from this process.
  testing::ScopedEnv env("FERNWICK_FAKE_INSTALLER_OUT", out.string());
  const std::string exe = FakeInstallerBytes();
  ASSERT_FALSE(exe.empty()) << "FERNWICK_FAKE_INSTALLER not set or unreadable";
  TestHttpServer server([&](const TestRequest&) { return TestReply{.body = exe}; });

  auto installer =
      download(ManifestFor(server.Url("/s.exe"), platform::HexLower(platform::Sha256(exe))));
  ASSERT_TRUE(installer) << installer.error().Message();
  ASSERT_TRUE(apply(*installer)) << "start failed";
  // apply returns while the installer may still be starting, so the content is polled for. The
  // line lists the arguments without the program's name, so this also shows that /S was the sole
  // one.
  EXPECT_EQ(WaitForFileContent(out), "/S\n");
}

TEST(ApplyTest, AnInstallerThatCannotStartIsAnError) {
  ScopedDataDir data;
  // The digest is right for these bytes, so the download succeeds and the failure can come from
  // the start alone.
  const std::string body = "not a program at all";
  TestHttpServer server([&](const TestRequest&) { return TestReply{.body = body}; });
  auto installer =
      download(ManifestFor(server.Url("/s.exe"), platform::HexLower(platform::Sha256(body))));
  ASSERT_TRUE(installer) << installer.error().Message();
  auto s = apply(*installer);
  ASSERT_FALSE(s);
  // What follows the prefix is the system's own wording and differs between platforms.
  EXPECT_TRUE(s.error().Message().starts_with("cannot launch installer: ")) << s.error().Message();
}

}  // namespace
}  // namespace fernwick::updater
