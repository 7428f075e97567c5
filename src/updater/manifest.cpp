/*
 * Fetches the update manifest and turns it into a checked Manifest. fetchManifest first puts the
 * address through checkTransport, gathers a capped body in ManifestSink and hands it to
 * parseManifest, which reads the members and then tests the required ones and the version. Text
 * taken from outside goes through shown before it enters an error message here; the installer code
 * shares shown and checkTransport.
 */
#include "updater/manifest.h"

#include "base/ascii.h"
#include "base/format.h"
#include "base/json_read.h"
#include "base/loopback.h"
#include "base/utf8.h"
#include "platform/http_client.h"

namespace fernwick::updater {
namespace {

// The host of an absolute URL, brackets of an IPv6 address kept.
std::string_view HostOf(std::string_view url) {
  // Without "://" the host is empty. Otherwise the authority is cut down step by step:
  // "user@[::1]:8080" loses "user@", then the port, and leaves "[::1]".
  const size_t scheme_end = url.find("://");
  if (scheme_end == url.npos) return {};
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What stands before the last "@" is user information, not the host. Were it kept,
  // "localhost:x@example" would pass for "localhost" at the cut at ":" below.
  if (const size_t at = authority.rfind('@'); at != authority.npos) {
    authority.remove_prefix(at + 1);
  }
  // An opening bracket without a closing one gives an empty host, since npos + 1 is 0.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps the reply's first kMaxManifestBytes bytes and stops reading there.
class ManifestSink : public platform::HttpReplySink {
 public:
  bool OnStatus(int status) override {
    status_ = status;
    return status == 200;
  }
  bool OnBody(std::string_view chunk) override {
    // The body never grows past the cap, so this cannot wrap; a chunk that overshoots is cut, and
    // a full body ends the reading.
    const size_t room = kMaxManifestBytes - body_.size();
    body_.append(chunk.substr(0, room));
    return body_.size() < kMaxManifestBytes;
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
};

base::Error ParseError(std::string_view detail) {
  return base::Error(kCannotParseManifest, "cannot parse update manifest: " + shown(detail));
}

}  // namespace

// Counts decoded characters, not bytes, so the cut never splits a UTF-8 sequence. A text of
// exactly 200 characters ends the loop and comes back whole; at 201 the check finds one more
// character waiting and cuts. The loop moves on by the size that DecodeRune reports.
std::string shown(std::string_view value) {
  size_t pos = 0;
  for (size_t characters = 0; pos < value.size(); ++characters) {
    if (characters == kMaxShownCharacters) return std::string(value.substr(0, pos)) + "…";
    pos += base::DecodeRune(value, pos).size;
  }
  return std::string(value);
}

base::Status checkTransport(std::string_view what, std::string_view url) {
  const size_t colon = url.find(':');
  // Lower-cased because schemes ignore case: "HTTPS" is accepted. An address without a colon has
  // an empty scheme and is refused.
  const std::string scheme = colon == url.npos ? std::string() : LowerAscii(url.substr(0, colon));
  if (scheme == "https") return {};
  if (scheme == "http" && base::IsLoopbackHost(HostOf(url))) return {};
  return base::Fail(base::Error(
      kInsecureURL, base::Sprintf("%s uses %q: only https is accepted (http only on this machine)",
                                  what, shown(scheme))));
}

base::Result<Manifest> parseManifest(std::string_view body) {
  // Only the first value counts; texts are read leniently (a stray byte in
  // the notes must not block every update).
  auto json = base::ParseJsonPrefix(body);
  if (!json) return base::Fail(ParseError(json.error().Message()));
  Manifest m;
  // A JSON null is let through with all members empty, so it fails below as a manifest that lacks
  // its members, not as a parse error.
  if (json->is_object()) {
    for (auto [name, field] : {std::pair{"version", &m.Version}, std::pair{"url", &m.URL},
                               std::pair{"sha256", &m.SHA256}, std::pair{"notes", &m.Notes}}) {
      if (auto s = base::ReadString(*json, name, *field); !s) {
        return base::Fail(ParseError(s.error().Message()));
      }
    }
  } else if (!json->is_null()) {
    return base::Fail(ParseError(std::string("json: cannot read ") + json->type_name() +
                                 " into an update manifest"));
  }
  if (m.Version.empty() || m.URL.empty() || m.SHA256.empty()) {
    return base::Fail(
        base::Error(kInvalidManifest, "update manifest is missing version, url or sha256"));
  }
  // The version becomes part of the installer's file name; a NUL would end
  // that name early, and a name has at most 255 characters.
  constexpr size_t kMaxVersionBytes = 255 - std::string_view("NorvaneFernwickSetup-.exe").size();
  // The length 4 is given because the set contains a NUL, at which a plain literal would end. The
  // fixed part of the name has 25 bytes, which leaves 230 for the version; counting bytes is the
  // stricter measure, as no character takes less than one.
  if (m.Version.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos ||
      m.Version.find("..") != std::string::npos || m.Version.size() > kMaxVersionBytes) {
    return base::Fail(base::Error(
        kInvalidManifest, base::Sprintf("update manifest version %q cannot be used in a file name",
                                        shown(m.Version))));
  }
  return m;
}

base::Result<Manifest> fetchManifest(const std::string& url) {
  if (auto s = checkTransport("update manifest URL", url); !s) return base::Fail(s.error());
  ManifestSink sink;
  auto status = platform::SendHttp(
      {.method = "GET",
       .url = url,
       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTimeout)},
      sink);
  // A reply whose body broke off goes on, because the part that arrived may already hold the whole
  // manifest.
  if (!status && !status.error().Is(platform::kBodyReadFailed)) return base::Fail(status.error());
  const int code = status ? *status : sink.status();
  if (code != 200) {
    return base::Fail(base::Error::WithDetail(
        ManifestStatus{code}, base::Sprintf("update manifest returned HTTP %d", code)));
  }
  auto manifest = parseManifest(sink.body());
  // kInvalidManifest is left alone: there the value was complete and its content was refused, so
  // the broken connection is not the cause.
  if (!status && !manifest && manifest.error().Is(kCannotParseManifest)) {
    // The body broke off before its first value was complete; once that
    // value is whole, what would have followed does not count.
    return base::Fail(ParseError(status.error().Message()));
  }
  return manifest;
}

}  // namespace fernwick::updater
