#include "server/settings_page.h"

#include "web/reply.h"

namespace fernwick::server {

void handlePage(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method != "GET" || r.Path != "/") {
    web::writeNotFound(w);
    return;
  }
  const std::string_view page = SettingsPage();
  web::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(page.size()));
  h.Set("X-Content-Type-Options", "nosniff");
  // The page changes settings with a click: no other site may frame it.
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(page);
}

}  // namespace fernwick::server
