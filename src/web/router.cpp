/*
 * Picks a handler by path alone; the method is left to the handler. Handle splits each pattern
 * into segments once, and Serve splits and decodes the request's raw path, compares it segment by
 * segment with every route and keeps the most specific match. Whatever matches no route goes to
 * the "/" handler, or to the plain 404 when there is none.
 */
#include "web/router.h"

#include <optional>

#include "web/reply.h"

namespace fernwick::web {
namespace {

std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    // The last piece is added even when empty, so "/jobs/" gives "jobs" and "", which
    // RequestSegments then rejects.
    out.emplace_back(path.substr(0, slash));
    if (slash == path.npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsWildcard(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The decoded segments of a request path, or nullopt when it can only go to
// "/" (an empty segment, "." or "..", a bad escape).
std::optional<std::vector<std::string>> RequestSegments(std::string_view raw_path) {
  if (raw_path == "/" || !raw_path.starts_with('/')) return std::nullopt;
  std::vector<std::string> segments;
  for (const std::string& raw : SplitSegments(raw_path)) {
    // Decoding comes after splitting, so an escaped slash stays inside its segment: "/jobs/a%2Fb"
    // gives "jobs" and "a/b".
    auto decoded = PercentDecode(raw);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return std::nullopt;
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

}  // namespace

void Router::Handle(std::string pattern, HandlerFunc handler) {
  if (pattern == "/") {
    root_ = std::move(handler);
    return;
  }
  // Pattern segments are kept undecoded but compared with decoded request segments, so literals
  // must be registered in decoded form.
  Route route{pattern, SplitSegments(pattern), std::move(handler)};
  routes_.push_back(std::move(route));
}

void Router::Serve(const Request& r, ResponseWriter& w) const {
  const Route* best = nullptr;
  if (auto segments = RequestSegments(r.RawPath)) {
    for (const Route& route : routes_) {
      if (route.segments.size() != segments->size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < segments->size() && match; ++i) {
        match = IsWildcard(route.segments[i]) || route.segments[i] == (*segments)[i];
      }
      if (!match) continue;
      if (best == nullptr) {
        best = &route;
        continue;
      }
      // The first segment where the two differ in kind decides: literal wins.
      for (std::size_t i = 0; i < segments->size(); ++i) {
        // For "/jobs/new", the pattern "/jobs/new" beats "/jobs/{id}" at the second segment,
        // whichever was registered first. When no segment differs in kind, the earlier route
        // stays.
        const bool a = IsWildcard(route.segments[i]), b = IsWildcard(best->segments[i]);
        if (a != b) {
          if (!a) best = &route;
          break;
        }
      }
    }
    if (best != nullptr) {
      bool has_wildcard = false;
      for (const std::string& s : best->segments) has_wildcard = has_wildcard || IsWildcard(s);
      if (!has_wildcard) {
        best->handler(r, w);
        return;
      }
      // The request is const, so the wildcard values go into a copy; routes without wildcards skip
      // that copy, body included.
      Request routed = r;
      for (std::size_t i = 0; i < segments->size(); ++i) {
        const std::string& s = best->segments[i];
        if (IsWildcard(s)) routed.PathValues[s.substr(1, s.size() - 2)] = (*segments)[i];
      }
      best->handler(routed, w);
      return;
    }
  }
  if (root_) {
    root_(r, w);
  } else {
    writeNotFound(w);
  }
}

}  // namespace fernwick::web
