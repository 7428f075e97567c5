#include "server/guard.h"

#include <string>

#include "base/ascii.h"
#include "base/quote.h"
#include "server/reply.h"

namespace fernwick::server {

HandlerFunc guarded(HandlerFunc next, int port) {
  const std::string p = std::to_string(port);
  return [next = std::move(next),
          hosts = std::vector<std::string>{"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p},
          origins = std::vector<std::string>{"http://127.0.0.1:" + p, "http://localhost:" + p}](
             const Request& r, ResponseWriter& w) {
    const std::string_view host = r.Header.Get("Host").value_or("");
    bool host_ok = false;
    for (const std::string& h : hosts) host_ok = host_ok || base::EqualFoldAscii(host, h);
    if (!host_ok) {
      writeJSONErr(w, 403, "forbidden: host " + base::Quote(host) + " is not this agent");
      return;
    }
    if (r.Method != "GET" && r.Method != "HEAD") {
      if (auto origin = r.Header.Get("Origin")) {
        bool origin_ok = false;
        for (const std::string& o : origins)
          origin_ok = origin_ok || base::EqualFoldAscii(*origin, o);
        if (!origin_ok) {
          writeJSONErr(w, 403, "forbidden: cross-origin request from " + base::Quote(*origin));
          return;
        }
      }
    }
    next(r, w);
  };
}

}  // namespace fernwick::server
