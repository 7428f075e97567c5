// The API has no credentials and any web page the user opens can reach it,
// so every request passes three checks before routing:
//  - its Host must name this server ("127.0.0.1:PORT", "localhost:PORT" or
//    "[::1]:PORT"), which defeats DNS rebinding;
//  - a request that the browser marks as sent by another site
//    ("Sec-Fetch-Site: cross-site" or "same-site") is refused, so that an
//    image or script on any page cannot make the agent ask Tally for an
//    export; only following a link to the settings page ("/") or the log
//    ("/log") is let through (a top-level GET navigation to a document).
//    Requests without that header (curl, the tray, older browsers) pass;
//  - a request other than GET or HEAD that carries an Origin must come from
//    "http://127.0.0.1:PORT" or "http://localhost:PORT", which stops other
//    sites from changing anything through the user's browser.
// A failed check answers 403 with a JSON error. No CORS header is ever sent.
#pragma once

#include "web/http.h"

namespace fernwick::server {

// `next` behind the checks for a server on `port`.
web::HandlerFunc guarded(web::HandlerFunc next, int port);

}  // namespace fernwick::server
