#include "receiver.h"

#include <fstream>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/crypto.h"

namespace fernwick::cloudsim {
namespace {

// A cursor over the body with the few token rules a flat array needs.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }
  std::size_t pos() const { return pos_; }

  // A string token, quotes included, or empty when none starts here.
  std::string_view StringToken() {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return {};
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return {};
      ++pos_;
      if (c == '"') return text_.substr(start, pos_ - start);
    }
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The text of a string token, escapes resolved.
base::Result<std::string> Unquote(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  auto json = base::ParseJson(token);
  if (!json || !json->is_string()) return base::Fail("bad string " + std::string(token));
  return json->get<std::string>();
}

}  // namespace

base::Result<std::vector<PushedRecord>> SplitRecords(std::string_view body) {
  Scanner s(body);
  if (!s.Eat('[')) return base::Fail("body is not a JSON array");
  std::vector<PushedRecord> out;
  if (s.Eat(']')) {
    if (!s.AtEnd()) return base::Fail("text after the array");
    return out;
  }
  for (;;) {
    s.SkipSpace();
    const std::size_t start = s.pos();
    if (!s.Eat('{')) return base::Fail(base::Sprintf("record %d is not an object", out.size()));
    PushedRecord rec;
    if (!s.Eat('}')) {
      for (;;) {
        const std::string_view key = s.StringToken();
        if (key.empty() || !s.Eat(':')) {
          return base::Fail(base::Sprintf("record %d has a malformed member", out.size()));
        }
        const std::string_view value = s.StringToken();
        if (value.empty()) {
          return base::Fail(
              base::Sprintf("record %d has a value that is not a string", out.size()));
        }
        auto name = Unquote(key);
        if (!name) return base::Fail(name.error());
        if (*name == "external_ref") {
          auto ref = Unquote(value);
          if (!ref) return base::Fail(ref.error());
          rec.external_ref = std::move(*ref);
        }
        if (s.Eat('}')) break;
        if (!s.Eat(',')) return base::Fail(base::Sprintf("record %d is malformed", out.size()));
      }
    }
    if (rec.external_ref.empty()) {
      return base::Fail(base::Sprintf("record %d has no external_ref", out.size()));
    }
    rec.json = body.substr(start, s.pos() - start);
    out.push_back(std::move(rec));
    if (s.Eat(']')) break;
    if (!s.Eat(',')) return base::Fail("array elements are not separated by commas");
  }
  if (!s.AtEnd()) return base::Fail("text after the array");
  return out;
}

bool SignatureMatches(std::string_view secret, std::string_view body, std::string_view signature) {
  platform::HmacSha256 mac(secret);
  mac.Update(body);
  const std::string want = platform::HexLower(mac.Final());
  if (signature.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(want[i] ^ signature[i]);
  }
  return diff == 0;
}

std::string StoredLine(std::string_view source, std::string_view record_json) {
  std::string line;
  line.reserve(record_json.size() + source.size() + 40);
  line += "{\"data_source_id\":";
  base::AppendJsonString(line, source);
  line += ",\"record\":";
  line += record_json;
  line += "}\n";
  return line;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  std::unique_ptr<Store> store(new Store(path));
  if (path.empty()) return store;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto json = base::ParseJson(line);
    if (!json || !json->is_object() || !json->contains("data_source_id") ||
        !json->contains("record")) {
      return base::Fail("bad line in " + path.string() + ": " + line.substr(0, 200));
    }
    const auto& rec = (*json)["record"];
    auto ref = rec.find("external_ref");
    if (ref == rec.end() || !ref->is_string()) return base::Fail("stored record without reference");
    const std::string source = (*json)["data_source_id"].get<std::string>();
    if (store->seen_.emplace(source, ref->get<std::string>()).second) {
      ++store->totals_.records_stored;
      ++store->totals_.stored_by_source[source];
    }
  }
  // Create the file so that readers find it even before the first push.
  std::ofstream touch(path, std::ios::binary | std::ios::app);
  if (!touch) return base::Fail("cannot open " + path.string());
  return store;
}

base::Result<std::uint64_t> Store::Ingest(const std::string& source,
                                          const std::vector<PushedRecord>& records) {
  std::lock_guard lock(mu_);
  std::string lines;
  std::uint64_t fresh = 0;
  for (const PushedRecord& r : records) {
    if (!seen_.emplace(source, r.external_ref).second) continue;
    ++fresh;
    if (!path_.empty()) lines += StoredLine(source, r.json);
  }
  if (!lines.empty()) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    out.flush();
    if (!out) return base::Fail("cannot append to " + path_.string());
  }
  totals_.records_received += records.size();
  totals_.records_stored += fresh;
  totals_.stored_by_source[source] += fresh;
  return fresh;
}

void Store::CountPush(bool accepted) {
  std::lock_guard lock(mu_);
  ++totals_.pushes;
  ++(accepted ? totals_.accepted_pushes : totals_.rejected_pushes);
}

Totals Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return totals_;
}

}  // namespace fernwick::cloudsim
