// The settings page: one self-contained HTML document (settings_page.html
// beside this file), compiled into the agent at build time and served at "/".
#pragma once

#include <string_view>

#include "web/http.h"

namespace fernwick::server {

// The page's bytes, exactly as settings_page.html holds them.
std::string_view SettingsPage();

// Route "/": a GET of exactly "/" gets the page; every other method or path
// that reaches this route gets the plain 404.
void handlePage(const web::Request& r, web::ResponseWriter& w);

}  // namespace fernwick::server
