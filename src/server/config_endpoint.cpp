// /config: the global settings, read with every secret hidden, or changed.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_read.h"
#include "config/config.h"
#include "logx/logx.h"
#include "server/shapes.h"
#include "server/status_endpoints.h"
#include "web/reply.h"

namespace fernwick::server {
namespace {

// The changes a POST asks for; absent (or null) members stay nullopt.
struct SettingsChange {
  std::int64_t overlap_days = 0;
  std::int64_t poll_interval_minutes = 0;
  std::optional<bool> auto_update;
  std::optional<bool> recheck;
};

// A boolean member, or nullopt when it is absent or null.
base::Status ReadOptionalBool(const base::Json& doc, std::string_view name,
                              std::optional<bool>& out) {
  bool value = false;
  if (auto s = base::ReadBool(doc, name, value); !s) return s;
  if (const base::Json* v = base::FindMember(doc, name); v != nullptr && !v->is_null()) out = value;
  return {};
}

base::Result<SettingsChange> ReadChange(const web::Request& r) {
  auto doc = web::readJSONBody(r);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::Error(
        base::kInvalidInput,
        "json: cannot read " + std::string(doc->type_name()) + " into the settings object"));
  }
  SettingsChange change;
  for (auto s : {base::ReadInt(*doc, "overlap_days", change.overlap_days),
                 base::ReadInt(*doc, "poll_interval_minutes", change.poll_interval_minutes),
                 ReadOptionalBool(*doc, "auto_update", change.auto_update),
                 ReadOptionalBool(*doc, "recheck", change.recheck)}) {
    if (!s) return base::Fail(s.error());
  }
  return change;
}

void ReplyConfig(web::ResponseWriter& w, const config::Config& cfg) {
  web::writeJSONText(w, 200, config::Encode(redacted(cfg), base::JsonWriter::Style::kCompact));
}

void PostConfig(const web::Request& r, web::ResponseWriter& w) {
  auto change = ReadChange(r);
  if (!change) {
    web::writeErr(w, 400, change.error());
    return;
  }
  config::Config saved;
  auto s = config::Update([&](config::Config& cfg) -> base::Status {
    if (change->overlap_days > 0) cfg.OverlapDays = change->overlap_days;
    if (change->poll_interval_minutes > 0) cfg.PollIntervalMinutes = change->poll_interval_minutes;
    if (change->auto_update) cfg.AutoUpdate = *change->auto_update;
    if (change->recheck) cfg.Recheck = *change->recheck;
    saved = cfg;
    return {};
  });
  if (!s) {
    // A config.json that cannot be read is left alone rather than replaced
    // by the defaults with this change on top.
    if (s.error().Is(config::kUnusableFile)) {
      web::writeErr(w, 409, s.error());
    } else {
      web::writeErr(w, 500, base::Error::Wrap("could not save settings", s.error()));
    }
    return;
  }
  logx::Logf("/config updated");
  ReplyConfig(w, saved);
}

}  // namespace

void handleConfig(const web::Request& r, web::ResponseWriter& w) {
  if (r.Method == "GET") {
    ReplyConfig(w, config::Load());
  } else if (r.Method == "POST") {
    PostConfig(r, w);
  } else {
    web::writeNotFound(w);
  }
}

}  // namespace fernwick::server
