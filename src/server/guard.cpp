/*
 * Wraps a handler so that a request reaches it only after the host, fetch-site and origin checks,
 * in that order. The first check to fail writes the 403 and returns, so `next` does not run and no
 * second reply is written. The accepted hosts and origins are built once from the port and live in
 * the returned closure.
 */
#include "server/guard.h"

#include <string>

#include "base/ascii.h"
#include "base/quote.h"
#include "web/reply.h"

namespace fernwick::server {
namespace {

bool HeaderIs(const web::Request& r, std::string_view name, std::string_view value) {
  // A missing header matches nothing, which is how requests without Sec-Fetch-Site get past
  // FromAnotherSite.
  auto got = r.Header.Get(name);
  return got && base::EqualFoldAscii(*got, value);
}

// Whether the browser says another site sent the request. A page of this
// server is "same-origin"; a request the user typed or bookmarked is "none".
bool FromAnotherSite(const web::Request& r) {
  return HeaderIs(r, "Sec-Fetch-Site", "cross-site") || HeaderIs(r, "Sec-Fetch-Site", "same-site");
}

// A link followed to a page a user may open from elsewhere.
bool OpensAPage(const web::Request& r) {
  // All the conditions must hold together: an image on another site that points at "/" is a GET
  // for that path, but its mode is not "navigate".
  return r.Method == "GET" && (r.Path == "/" || r.Path == "/log") &&
         HeaderIs(r, "Sec-Fetch-Mode", "navigate") && HeaderIs(r, "Sec-Fetch-Dest", "document");
}

}  // namespace

web::HandlerFunc guarded(web::HandlerFunc next, int port) {
  const std::string p = std::to_string(port);
  return [next = std::move(next),
          hosts = std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p},
          origins = std::vector<std::string>{"http://127.0.0.1:" + p, "http://localhost:" + p}](
             const web::Request& r, web::ResponseWriter& w) {
    // A missing Host becomes empty text, which equals no entry and is refused.
    const std::string_view host = r.Header.Get("Host").value_or("");
    bool host_ok = false;
    for (const std::string& h : hosts) host_ok = host_ok || base::EqualFoldAscii(host, h);
    if (!host_ok) {
      web::writeJSONErr(w, 403, "forbidden: host " + base::Quote(host) + " is not this agent");
      return;
    }
    if (FromAnotherSite(r) && !OpensAPage(r)) {
      // The header can be dereferenced below because FromAnotherSite is true only when it is
      // present.
      web::writeJSONErr(w, 403,
                        "forbidden: request sent by another site (Sec-Fetch-Site: " +
                            std::string(*r.Header.Get("Sec-Fetch-Site")) + ")");
      return;
    }
    if (r.Method != "GET" && r.Method != "HEAD") {
      if (auto origin = r.Header.Get("Origin")) {
        bool origin_ok = false;
        // The whole text must match, so the "null" that browsers send for a sandboxed page is
        // refused.
        for (const std::string& o : origins)
          origin_ok = origin_ok || base::EqualFoldAscii(*origin, o);
        if (!origin_ok) {
          web::writeJSONErr(w, 403, "forbidden: cross-origin request from " + base::Quote(*origin));
          return;
        }
      }
    }
    next(r, w);
  };
}

}  // namespace fernwick::server
