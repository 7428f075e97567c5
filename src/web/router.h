// Routing by path pattern. A pattern is "/" or a path of segments, each a
// literal or a wildcard "{name}" that matches exactly one non-empty segment
// (its value is the segment percent-decoded). A request goes to the most
// specific match, comparing segment by segment: a literal beats a wildcard.
// "/" receives every path nothing else matches, including paths with an
// empty segment ("//", a trailing slash) or a "." or ".." segment. Patterns
// carry no method: each handler checks its own.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace fernwick::web {

class Router {
 public:
  // REQUIRES: `pattern` starts with "/" and is not registered yet.
  void Handle(std::string pattern, HandlerFunc handler);

  // Runs the handler of `r`'s path; 404 "404 page not found" when none
  // matches and no "/" is registered.
  void Serve(const Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
  HandlerFunc root_;
};

}  // namespace fernwick::web
