/*
 * Checks the settings page as the program serves it. The text must equal the HTML source file, its
 * policy must carry the digest of its inline script, and neither markup nor script may use the
 * listed ways of loading or storing things. The handler is then called directly to see which
 * requests get the page. The digest and content tests both take the script out with the same
 * helper, which expects a plain script tag without attributes.
 */
#include "server/settings_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "base/base64.h"
#include "platform/crypto.h"
#include "testing/temp_dir.h"
#include "web/recorder.h"

namespace fernwick::server {
namespace {

std::string SourceFile() {
  const char* src = std::getenv("FERNWICK_SOURCE_DIR");
  return testing::ReadFileForTest(std::string(src != nullptr ? src : ".") +
                                  "/src/server/settings_page.html");
}

// Takes the exact text between the tags, line breaks included, since that is what a browser
// hashes. The 8 is the length of the opening tag.
std::string Script(const std::string& page) {
  const auto open = page.find("<script>");
  const auto close = page.find("</script>");
  if (open == std::string::npos || close == std::string::npos) return {};
  return page.substr(open + 8, close - open - 8);
}

TEST(SettingsPage, ServesTheFileByteForByte) {
  const std::string file = SourceFile();
  // Without this, an empty file and an empty page would count as equal.
  ASSERT_FALSE(file.empty()) << "settings_page.html not found (FERNWICK_SOURCE_DIR)";
  EXPECT_EQ(SettingsPage(), file);
}

// The page's policy allows its one inline script by digest, which also keeps
// any injected inline handler from running. A stale digest would leave the
// page dead in every browser.
TEST(SettingsPage, PolicyNamesTheScriptsDigest) {
  const std::string page(SettingsPage());
  std::string digest = base::Base64UrlEncode([&] {
    const platform::Digest d = platform::Sha256(Script(page));
    return std::string(d.begin(), d.end());
  }());
  // A policy uses the standard base64 alphabet with padding, so the URL-safe characters are mapped
  // back. The 32 bytes give 43 characters and one "=" makes 44.
  for (char& c : digest) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (digest.size() % 4 != 0) digest += '=';
  EXPECT_NE(page.find("script-src 'sha256-" + digest + "'"), std::string::npos)
      << "run scripts/page-csp-hash after editing the page's script; want sha256-" << digest;
}

TEST(SettingsPage, LoadsNothingFromElsewhereAndWritesNoMarkupFromData) {
  const std::string page(SettingsPage());
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)\s*=\s*["']?(https?:)?//)")));
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(@import|url\()")));
  const std::string script = Script(page);
  for (const char* sink :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "localStorage",
        "sessionStorage", "document.cookie", "indexedDB"}) {
    EXPECT_EQ(script.find(sink), std::string::npos) << sink;
  }
}

TEST(SettingsPage, OnlyAGetOfTheRootGetsThePage) {
  web::Recorder page;
  handlePage(web::Request{.Method = "GET", .Path = "/"}, page);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.body, SettingsPage());

  // The path must match exactly, and even HEAD of the root gets a 404.
  const struct {
    const char* method;
    const char* path;
  } others[] = {{"POST", "/"}, {"HEAD", "/"}, {"GET", "/index.html"}, {"GET", "/status/"}};
  for (const auto& c : others) {
    web::Recorder rec;
    handlePage(web::Request{.Method = c.method, .Path = c.path}, rec);
    EXPECT_EQ(rec.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(rec.body, "404 page not found\n") << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace fernwick::server
