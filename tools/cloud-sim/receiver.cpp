#include "receiver.h"

#include <bit>
#include <cstring>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace fernwick::cloudsim {
namespace {

// Stored lines are written to the file in batches of about this size.
constexpr std::size_t kWriteBatch = 1 << 20;

// Tells versions of one record apart.
std::uint64_t VersionHash(std::string_view record_json) {
  return std::hash<std::string_view>{}(record_json);
}

// The record's text inside a line StoredLine wrote; empty when the line is
// not of that form. The source comes first, and in its JSON string every
// quote is escaped, so the first `,"record":` ends it.
std::string_view StoredRecordText(std::string_view line) {
  constexpr std::string_view kKey = ",\"record\":";
  const std::size_t at = line.find(kKey);
  if (at == std::string_view::npos || !line.ends_with('}')) return {};
  return line.substr(at + kKey.size(), line.size() - at - kKey.size() - 1);
}

// Bytes are found by counting the low zero bits of a word.
static_assert(std::endian::native == std::endian::little);

// The offset of the first byte from `from` on that ends a run of plain
// string text (a quote, a backslash or a control character), or `n` when
// there is none. Looks at sixteen bytes at a time, in the compiler's vector
// types (plain SSE2 on x86-64): a benchmark's receiver reads hundreds of
// megabytes, and unless it runs at idle priority its time is charged to
// the agent it shares the processors with.
std::size_t PlainRunEnd(const char* p, std::size_t from, std::size_t n) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  std::size_t i = from;
  for (; i + 16 <= n; i += 16) {
    Bytes v;
    std::memcpy(&v, p + i, 16);
    const auto stop = (v < 0x20) | (v == '"') | (v == '\\');  // 0xff in each such byte
    std::uint64_t halves[2];
    std::memcpy(halves, &stop, 16);
    if (halves[0] != 0) return i + static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
    if (halves[1] != 0) return i + 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the text with the few token rules a flat object needs. It
// notes when it needed to look past the end of the text, so that a caller
// holding only the start of an object can tell "malformed" from "not all
// here yet".
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    // Every JSON space sorts at or below ' ', and the agent writes none: one
    // comparison tells for almost every token.
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ' &&
           IsSpace(text_[pos_])) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    SkipSpace();
    if (pos_ >= text_.size()) return Exhausted();
    if (text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::size_t pos() const { return pos_; }
  // A token ran into the end of the text.
  bool exhausted() const { return exhausted_; }

  // A string token, quotes included, or empty when none starts here.
  // `escaped` tells whether it holds an escape.
  std::string_view StringToken(bool& escaped) {
    escaped = false;
    SkipSpace();
    if (pos_ >= text_.size()) return Exhausted(), std::string_view();
    if (text_[pos_] != '"') return {};
    const std::size_t start = pos_++;
    const char* p = text_.data();
    const std::size_t n = text_.size();
    while ((pos_ = PlainRunEnd(p, pos_, n)) < n) {
      const char c = p[pos_];
      if (c == '\\') {
        escaped = true;
        pos_ += 2;
        continue;
      }
      if (c != '"') return {};  // a control character
      ++pos_;
      return text_.substr(start, pos_ - start);
    }
    Exhausted();
    return {};
  }

 private:
  bool Exhausted() {
    exhausted_ = true;
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool exhausted_ = false;
};

// The text of a string token, escapes resolved (`escaped`: it holds one).
base::Result<std::string> Unquote(std::string_view token, bool escaped) {
  if (!escaped) {
    return std::string(token.substr(1, token.size() - 2));
  }
  auto json = base::ParseJson(token);
  if (!json || !json->is_string()) return base::Fail("bad string " + std::string(token));
  return json->get<std::string>();
}

// Reads the flat object at the start of `text` (record number `index`) and
// gives its external reference; `length` gets how much of `text` it took.
// When it fails, `truncated` says whether the text ended before the object
// did (more text might complete it).
base::Result<std::string> ParseObject(std::string_view text, std::uint64_t index,
                                      std::size_t& length, bool& truncated) {
  Scanner s(text);
  truncated = false;
  auto fail = [&](std::string message) -> base::Result<std::string> {
    truncated = s.exhausted();
    return base::Fail(std::move(message));
  };
  if (!s.Eat('{')) return fail(base::Sprintf("record %d is not an object", index));
  std::string external_ref;
  if (!s.Eat('}')) {
    for (;;) {
      bool key_escaped = false, value_escaped = false;
      const std::string_view key = s.StringToken(key_escaped);
      if (key.empty() || !s.Eat(':')) {
        return fail(base::Sprintf("record %d has a malformed member", index));
      }
      const std::string_view value = s.StringToken(value_escaped);
      if (value.empty()) {
        return fail(base::Sprintf("record %d has a value that is not a string", index));
      }
      bool is_ref = key == "\"external_ref\"";
      if (!is_ref && key_escaped) {
        auto name = Unquote(key, /*escaped=*/true);
        if (!name) return fail(name.error().Message());
        is_ref = *name == "external_ref";
      }
      if (is_ref) {
        auto ref = Unquote(value, value_escaped);
        if (!ref) return fail(ref.error().Message());
        external_ref = std::move(*ref);
      }
      if (s.Eat('}')) break;
      if (!s.Eat(',')) return fail(base::Sprintf("record %d is malformed", index));
    }
  }
  if (external_ref.empty()) {
    return fail(base::Sprintf("record %d has no external_ref", index));
  }
  length = s.pos();
  return external_ref;
}

}  // namespace

base::Status ArraySplitter::Feed(std::string_view piece) {
  if (error_) return base::Fail(*error_);
  pending_.append(piece);
  auto s = Parse(/*final=*/false);
  // Keep only the unconsumed tail: at most one record.
  pending_.erase(0, offset_);
  offset_ = 0;
  return s;
}

base::Status ArraySplitter::Finish() {
  if (error_) return base::Fail(*error_);
  return Parse(/*final=*/true);
}

base::Status ArraySplitter::Failed(base::Error error) {
  error_ = error;
  return base::Fail(std::move(error));
}

base::Status ArraySplitter::Parse(bool final) {
  const std::string_view text = pending_;
  auto skip_space = [&] {
    while (offset_ < text.size() && IsSpace(text[offset_])) ++offset_;
    return offset_ < text.size();  // a token starts here
  };
  for (;;) {
    if (compact_ && offset_ < text.size() && IsSpace(text[offset_])) {
      return Failed(base::Error("body is not compact: white space between tokens"));
    }
    if (!skip_space()) {
      if (!final) return {};
      switch (stage_) {
        case Stage::kAfterArray:
          return {};
        case Stage::kBeforeArray:
          return Failed(base::Error("body is not a JSON array"));
        case Stage::kFirstElement:
        case Stage::kElement:
          return Failed(base::Error(base::Sprintf("record %d is not an object", records_)));
        case Stage::kAfterElement:
          return Failed(base::Error("array elements are not separated by commas"));
      }
    }
    const char c = text[offset_];
    switch (stage_) {
      case Stage::kBeforeArray:
        if (c != '[') return Failed(base::Error("body is not a JSON array"));
        ++offset_;
        stage_ = Stage::kFirstElement;
        break;
      case Stage::kFirstElement:
        if (c == ']') {
          ++offset_;
          stage_ = Stage::kAfterArray;
          break;
        }
        [[fallthrough]];
      case Stage::kElement: {
        const std::string_view rest = text.substr(offset_);
        std::size_t length = 0;
        bool truncated = false;
        auto ref = ParseObject(rest, records_, length, truncated);
        if (!ref) {
          if (truncated && !final) return {};  // the rest is still to come
          return Failed(ref.error());
        }
        on_record_(*ref, rest.substr(0, length));
        ++records_;
        offset_ += length;
        stage_ = Stage::kAfterElement;
        break;
      }
      case Stage::kAfterElement:
        if (c == ']') {
          stage_ = Stage::kAfterArray;
        } else if (c == ',') {
          stage_ = Stage::kElement;
        } else {
          return Failed(base::Error("array elements are not separated by commas"));
        }
        ++offset_;
        break;
      case Stage::kAfterArray:
        return Failed(base::Error("text after the array"));
    }
  }
}

std::string FormProblem(std::string_view json) {
  auto doc = base::ParseJson(json);
  if (!doc || !doc->is_object()) return "is not a JSON object";
  std::string again;
  again.reserve(json.size());
  base::JsonWriter w(again, base::JsonWriter::Style::kCompact);
  w.BeginObject();
  const std::string* previous = nullptr;
  for (auto it = doc->begin(); it != doc->end(); ++it) {  // in document order
    if (!it->is_string()) return "has a value that is not a string";
    if (previous != nullptr && !(*previous < it.key())) {
      return "is not in the compact, key-sorted, HTML-safe form";
    }
    previous = &it.key();
    w.Key(it.key());
    w.String(it->get_ref<const std::string&>());
  }
  w.EndObject();
  if (again != json) return "is not in the compact, key-sorted, HTML-safe form";
  return {};
}

bool SignatureMatches(platform::HmacSha256& mac, std::string_view signature) {
  const std::string want = platform::HexLower(mac.Final());
  if (signature.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(want[i] ^ signature[i]);
  }
  return diff == 0;
}

void AppendStoredLine(std::string& out, std::string_view source, std::string_view record_json) {
  out += "{\"data_source_id\":";
  base::AppendJsonString(out, source);
  out += ",\"record\":";
  out += record_json;
  out += "}\n";
}

std::string StoredLine(std::string_view source, std::string_view record_json) {
  std::string line;
  line.reserve(record_json.size() + source.size() + 40);
  AppendStoredLine(line, source, record_json);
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
    std::string_view text = StoredRecordText(line);
    const std::string dumped = text.empty() ? rec.dump() : std::string();
    if (text.empty()) text = dumped;
    const std::uint64_t hash = VersionHash(text);
    auto [it, fresh] = store->seen_[source].try_emplace(ref->get<std::string>(), hash);
    if (fresh) {
      ++store->totals_.records_stored;
      ++store->totals_.stored_by_source[source];
    } else if (it->second != hash) {
      it->second = hash;
      ++store->totals_.revisions;
    }
  }
  // Create the file so that readers find it even before the first push.
  std::ofstream touch(path, std::ios::binary | std::ios::app);
  if (!touch) return base::Fail("cannot open " + path.string());
  return store;
}

Store::~Store() = default;

base::Result<std::unique_ptr<Intake>> Store::BeginIntake(const std::string& source,
                                                         const std::string& secret, bool check_form,
                                                         bool keep) {
  std::lock_guard lock(mu_);
  if (intake_open_) return base::Fail("another push is being taken");
  std::uint64_t size = 0;
  if (!path_.empty() && keep) {
    std::error_code ec;
    size = std::filesystem::file_size(path_, ec);
    if (ec) return base::Fail("cannot open " + path_.string() + ": " + ec.message());
  }
  std::unique_ptr<Intake> intake(new Intake(*this, source, secret, size, check_form, keep));
  if (!path_.empty() && keep && !intake->file_) return base::Fail("cannot open " + path_.string());
  intake_open_ = true;
  return intake;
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

Intake::Intake(Store& store, std::string source, std::string_view secret, std::uint64_t file_size,
               bool check_form, bool keep)
    : store_(store),
      source_(std::move(source)),
      seen_(store.seen_[source_]),
      mac_(secret),
      splitter_([this](std::string_view ref, std::string_view json) { Record(ref, json); }),
      file_size_(file_size),
      check_form_(check_form),
      keep_(keep) {
  if (check_form_) splitter_.RequireCompact();
  if (!keep_) return;
  if (!store_.path_.empty()) file_.open(store_.path_, std::ios::binary | std::ios::app);
  lines_.reserve(kWriteBatch + kWriteBatch / 4);
}

Intake::~Intake() {
  if (!finished_) Undo();
  std::lock_guard lock(store_.mu_);
  store_.intake_open_ = false;
}

void Intake::Feed(std::string_view piece) {
  mac_.Update(piece);
  (void)splitter_.Feed(piece);  // an error is given again by Finish
}

void Intake::Record(std::string_view external_ref, std::string_view json) {
  if (check_form_ && form_problem_.empty()) {
    if (std::string problem = FormProblem(json); !problem.empty()) {
      form_problem_ = base::Sprintf("record %d %s", splitter_.records(), problem);
    }
  }
  if (!keep_) return;
  const std::uint64_t hash = VersionHash(json);
  auto [it, fresh] = seen_.try_emplace(std::string(external_ref), hash);
  if (fresh) {
    added_.push_back(&it->first);
  } else if (it->second != hash) {
    revised_.emplace_back(&it->first, it->second);
    it->second = hash;
  } else {
    return;  // this very version is held already
  }
  if (store_.path_.empty()) return;
  AppendStoredLine(lines_, source_, json);
  if (lines_.size() >= kWriteBatch) Flush();
}

void Intake::Flush() {
  if (lines_.empty() || write_failed_) return;
  file_.write(lines_.data(), static_cast<std::streamsize>(lines_.size()));
  if (!file_) write_failed_ = true;
  lines_.clear();
}

void Intake::Undo() {
  // Newest first, so a reference revised twice gets its first hash back
  // before a reference new with this push goes.
  for (auto it = revised_.rbegin(); it != revised_.rend(); ++it) seen_[*it->first] = it->second;
  revised_.clear();
  for (const std::string* ref : added_) seen_.erase(std::string(*ref));
  added_.clear();
  if (store_.path_.empty() || !keep_) return;
  file_.close();
  std::error_code ec;
  if (std::filesystem::file_size(store_.path_, ec) != file_size_ && !ec) {
    std::filesystem::resize_file(store_.path_, file_size_, ec);
  }
}

Intake::Outcome Intake::Finish(std::string_view signature) {
  Outcome out;
  const bool signed_ok = SignatureMatches(mac_, signature);
  auto split = splitter_.Finish();
  out.records = splitter_.records();
  if (!signed_ok) {
    out.verdict = Verdict::kBadSignature;
    out.problem = "signature does not match";
  } else if (!split) {
    out.verdict = Verdict::kMalformed;
    out.problem = split.error().Message();
  } else if (!form_problem_.empty()) {
    out.verdict = Verdict::kMalformed;
    out.problem = form_problem_;
  } else if (!store_.path_.empty() && keep_) {
    Flush();
    file_.flush();
    if (write_failed_ || !file_) {
      out.verdict = Verdict::kStoreFailed;
      out.problem = "cannot append to " + store_.path_.string();
    }
  }
  if (out.verdict != Verdict::kStored) {
    Undo();
    finished_ = true;
    return out;
  }
  out.fresh = keep_ ? added_.size() : out.records;
  out.revised = revised_.size();
  std::lock_guard lock(store_.mu_);
  store_.totals_.records_received += out.records;
  store_.totals_.records_stored += out.fresh;
  store_.totals_.revisions += out.revised;
  store_.totals_.stored_by_source[source_] += out.fresh;
  finished_ = true;
  return out;
}

}  // namespace fernwick::cloudsim
