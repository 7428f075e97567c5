/*
 * Feeds requests straight into a Router, with no sockets, and reads the outcome from a Recorder
 * passed as the response writer. In the table test the handlers echo which pattern matched and
 * what the id wildcard captured, so one string comparison checks both. The last test covers query
 * decoding on Request alone.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "web/recorder.h"

namespace fernwick::web {
namespace {

// Each handler answers with its pattern and the id it was given.
Router TestRouter() {
  Router r;
  for (std::string pattern :
       {"/", "/ping", "/connections", "/connections/{id}", "/jobs/{id}", "/jobs/{id}/sync-now",
        "/jobs/{id}/export", "/export", "/tally/companies"}) {
    // The pattern is copied into the handler because the loop variable is gone by the time a
    // request is served.
    r.Handle(pattern, [pattern](const Request& req, ResponseWriter& w) {
      (void)w.Write(pattern + "|" + req.PathValue("id"));
    });
  }
  return r;
}

TEST(RouterTest, PicksTheMostSpecificPattern) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The root pattern catches whatever matches nothing else, so "/|" for a longer path means that
  // no other pattern took it.
  const Case cases[] = {
      {"/ping", "/ping|"},
      {"/", "/|"},
      {"/nope", "/|"},
      {"/ping/", "/|"},  // trailing slash: no literal match
      {"/connections", "/connections|"},
      {"/connections/", "/|"},  // empty segment: no wildcard match
      {"/connections/YWJj", "/connections/{id}|YWJj"},
      {"/connections/a%20b", "/connections/{id}|a b"},  // decoded
      {"/connections/a%2Fb", "/connections/{id}|a/b"},  // one segment, slash inside
      {"/connections/a/b", "/|"},
      {"/jobs/x/sync-now", "/jobs/{id}/sync-now|x"},
      {"/jobs/sync-now", "/jobs/{id}|sync-now"},
      {"/jobs/x/export", "/jobs/{id}/export|x"},
      {"/jobs/x/other", "/|"},
      {"/export", "/export|"},
      {"/tally/companies", "/tally/companies|"},
      {"/pi%6eg", "/ping|"},
      // Dot segments and doubled slashes go to "/" only.
      {"/a/../ping", "/|"},
      {"/./ping", "/|"},
      {"//ping", "/|"},
      {"/jobs/../export", "/|"},
      {"/jobs/%2e%2e", "/|"},
      {"/jobs/.", "/|"},
      {"/jobs//sync-now", "/|"},
  };
  const Router router = TestRouter();
  for (const Case& c : cases) {
    Request req;
    req.Method = "GET";
    req.RawPath = c.path;
    Recorder rec;
    router.Serve(req, rec);
    EXPECT_EQ(rec.body, c.want) << c.path;
  }
}

// With no "/" pattern to fall back on, the router itself must answer, headers included.
TEST(RouterTest, WithoutARootUnknownPathsAreNotFound) {
  Router router;
  router.Handle("/ping", [](const Request&, ResponseWriter& w) { (void)w.Write("pong"); });
  Request req;
  req.RawPath = "/pong";
  Recorder rec;
  router.Serve(req, rec);
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
  EXPECT_EQ(rec.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(RequestTest, QueryValuesAreDecoded) {
  Request req;
  // The first usable value wins: "a" gives 1 although 2 follows, while "bad" skips the malformed
  // %zz and gives ok. A key without "=" is present but empty, unlike a missing one, which gives
  // nullopt.
  req.RawQuery = "a=1&b=x+y%21&empty=&flag&a=2&bad=%zz&bad=ok";
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("b"), "x y!");
  EXPECT_EQ(req.Query("empty"), "");
  EXPECT_EQ(req.Query("flag"), "");
  EXPECT_EQ(req.Query("missing"), std::nullopt);
  EXPECT_EQ(req.Query("bad"), "ok");
}

}  // namespace
}  // namespace fernwick::web
