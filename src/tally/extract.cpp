/*
 * Reads record elements, from a node tree or from flat events, into compact blocks of name-sorted
 * fields, each with a reference. Either input is first laid out as string views in view_, and
 * ExtractView and AddView then work on that alone, so both inputs go through the same rules. The
 * views point into the input, lower_cache_ or scratch_, so a record has to be turned into blocks
 * before view_ is filled with the next one. Ascending, unique names are what the lookups, the
 * merge and the hash rely on. An assembler changes its caches and buffers on each record, so one
 * instance cannot serve two threads at once.
 */
#include "tally/extract.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/space.h"
#include "base/utf8.h"
#include "platform/crypto.h"
#include "tally/lower.h"

namespace fernwick::tally {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// ASCII bytes skip the decoder. Where a sequence is not valid UTF-8, its byte is copied as it
// stands, so a malformed name still gives a field name.
std::string LowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, i);
    if (d.valid) {
      base::AppendRune(out, LowerRune(d.rune));
    } else {
      out += s[i];
    }
    i += d.size;
  }
  return out;
}

// Binary search, so `sorted` must be in ascending order of names. The result points into the
// vector and lasts only until that vector changes.
const std::string_view* FindIn(const std::vector<Pair>& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const Pair& p, std::string_view n) { return p.first < n; });
  return it != sorted.end() && it->first == name ? &it->second : nullptr;
}

// The first pass adds up the entry sizes for the builder and the second fills it. Pass names
// already sorted and unique, because ForEachMerged walks the finished block in order.
FieldBlock BlockOf(const std::vector<Pair>& sorted) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : sorted) bytes += FieldBlock::Builder::EntryBytes(name, value);
  FieldBlock::Builder b(bytes);
  for (const auto& [name, value] : sorted) b.Append(name, value);
  return std::move(b).Finish();
}

// Reads a decimal number: optional sign, digits with an optional point, an
// optional exponent. Infinity, NaN, hexadecimal and separators do not read.
// A value too large for a double does not read; one too small reads as zero.
std::optional<double> ParseDecimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken off here because std::from_chars does not accept a leading plus.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t mantissa_start = i;
  std::size_t digits = 0;
  long long first_nonzero_exp = 0;  // decimal exponent of the first nonzero digit, plus one
  bool seen_nonzero = false, seen_point = false;
  long long int_digits = 0, frac_zeros = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (!seen_nonzero && c != '0') {
      seen_nonzero = true;
      // For "0.001" two zeros follow the point before the 1, which gives -2. With a nonzero digit
      // before the point, int_digits is used instead.
      first_nonzero_exp = seen_point ? -frac_zeros : 0;
    }
    if (!seen_point && seen_nonzero) ++int_digits;
    if (seen_point && !seen_nonzero) ++frac_zeros;
  }
  // Turns away an empty text, a lone sign and a lone point.
  if (digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const std::size_t exp_start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The cap keeps a very long run of exponent digits from overflowing, and is still far
      // outside the range of a double.
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over rejects the whole text: "1,000" stops at the comma.
  if (i != s.size()) return std::nullopt;

  double value = 0;
  const char* begin = s.data() + mantissa_start;
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same error and leaves `value` alone, so
    // the size is estimated from the digits. "1e400" gives 1 + 400 = 401 and does not read;
    // "0.001e-400" gives -2 - 400 = -402 and becomes zero.
    const long long magnitude = (int_digits > 0 ? int_digits : first_nonzero_exp) + exponent;
    if (magnitude > 0) return std::nullopt;  // beyond the largest double
    value = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Fixed point with two decimals, correctly rounded from the exact binary
// value (ties to even), without sign.
std::string TwoDecimals(double v) {
  // The largest double has 309 digits before the point, so with the point and two decimals 312
  // characters are enough.
  char buf[400];
  // 0.125 is an exact tie and gives "0.12"; 2.675 is stored slightly below its decimal form and
  // gives "2.67".
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

struct Split {
  std::string debit, credit;
};

std::optional<Split> SplitFor(std::string_view amount) {
  if (amount.empty()) return std::nullopt;
  const std::optional<double> v = ParseDecimal(amount);
  if (!v) return std::nullopt;
  // A negative amount is a debit, written without its sign: "-1500" gives debit "1500.00" and an
  // empty credit. Zero, "-0" included, goes to the credit side as "0.00".
  if (*v < 0) return Split{TwoDecimals(*v), ""};
  return Split{"", TwoDecimals(*v)};
}

// Fields of `shared` overlaid by `own`, in ascending byte order of names.
template <class Fn>
void ForEachMerged(const FieldBlock* shared, const FieldBlock& own, Fn fn) {
  static const FieldBlock kEmpty;
  const FieldBlock& s = shared ? *shared : kEmpty;
  auto a = s.begin(), a_end = s.end();
  auto b = own.begin(), b_end = own.end();
  while (a != a_end || b != b_end) {
    // Both blocks must be sorted. Shared names a, c and own names b, c come out as a, b, c, with
    // the value of c taken from `own`, since the shared c is stepped over below.
    if (b == b_end || (a != a_end && (*a).name < (*b).name)) {
      fn(*a);
      ++a;
    } else {
      if (a != a_end && (*a).name == (*b).name) ++a;
      fn(*b);
      ++b;
    }
  }
}

// The zero bytes mark where name and value end, so that "ab" with "c" and "a" with "bc" give
// different input.
void AppendHashField(std::string& input, std::string_view name, std::string_view value) {
  input += name;
  input += '\0';
  input += value;
  input += '\0';
}

std::string HashRef(std::string_view input) {
  return "hash:" + platform::HexLower(platform::Sha256(input)).substr(0, 16);
}

}  // namespace

void addDebitCreditSplit(FieldMap& fields) {
  auto it = fields.find("amount");
  if (it == fields.end()) return;
  std::optional<Split> split = SplitFor(it->second);
  if (!split) return;
  // Both names are set, the unused side to an empty string, and values already held under them are
  // replaced.
  fields["debitamount"] = std::move(split->debit);
  fields["creditamount"] = std::move(split->credit);
}

std::string externalRefFor(const FieldMap& fields, std::string_view ref_tag, const node& record) {
  std::string ref = findChildText(record, ref_tag);
  if (!ref.empty()) return ref;
  std::string input;
  // The map iterates in ascending byte order, as ForEachMerged does in AddView, so equal fields
  // give the same hash on either path. The "#n" suffix for several entries is added only by
  // AddView.
  for (const auto& [name, value] : fields) AppendHashField(input, name, value);
  return HashRef(input);
}

std::vector<FieldMap> extractRecords(const node& record, const FieldTags& field_tags) {
  // Extract uses neither the record tag nor the reference tag, so both can be empty here.
  RecordAssembler assembler("", field_tags, "");
  const RecordAssembler::Parts parts = assembler.Extract(record);
  std::vector<FieldMap> maps;
  for (const FieldBlock& own : parts.own) {
    FieldMap& m = maps.emplace_back();
    ForEachMerged(parts.shared.get(), own, [&](FieldView f) { m.emplace(f.name, f.value); });
  }
  return maps;
}

std::vector<std::string> extractCompanyNames(const node& root) {
  std::vector<std::string> names;
  for (const node* company : findAll(root, "COMPANY")) {
    std::string name = findChildText(*company, "NAME");
    // A COMPANY without a usable NAME child counts by its own direct text.
    if (name.empty()) name = std::string(base::TrimSpace(company->Content));
    if (!name.empty()) names.push_back(std::move(name));
  }
  // NAME elements elsewhere are consulted only when no COMPANY gave a name.
  if (names.empty()) {
    for (const node* n : findAll(root, "NAME")) {
      std::string_view name = base::TrimSpace(n->Content);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  std::unordered_set<std::string> seen;
  std::vector<std::string> distinct;
  for (std::string& name : names) {
    // insert copies the name before it is moved on, and a repeated name keeps its first position.
    if (seen.insert(name).second) distinct.push_back(std::move(name));
  }
  return distinct;
}

RecordAssembler::RecordAssembler(std::string record_tag, FieldTags field_tags, std::string ref_tag)
    : record_tag_(std::move(record_tag)),
      field_tags_(std::move(field_tags)),
      ref_tag_(std::move(ref_tag)) {}

// Entries of an unordered_map stay in place when it rehashes, so asking again for the same element
// name gives a view with the same address. SortByName depends on that; erasing from the cache
// would leave dangling views in the remembered orders.
std::string_view RecordAssembler::Lower(std::string_view name) {
  auto it = lower_cache_.find(name);
  if (it == lower_cache_.end()) it = lower_cache_.emplace(name, LowerName(name)).first;
  return it->second;
}

void RecordAssembler::SortByName(std::vector<NamedText>& fields, bool keep_last,
                                 NameOrders& orders) {
  // Compares addresses and lengths, not characters. Spellings that differ only in case have
  // separate cache entries, so they merely miss a known order; the sort below compares the text.
  auto same_names = [&](const NameOrder& order) {
    return std::ranges::equal(fields, order.names, [](const Pair& f, std::string_view n) {
      return f.first.data() == n.data() && f.first.size() == n.size();
    });
  };
  const auto found = std::ranges::find_if(orders.known, same_names);
  // On a miss the slots are overwritten in turn. The remembered picks depend on `keep_last`, so
  // each `orders` must be used with one setting only.
  NameOrder& order = found != orders.known.end() ? *found : orders.known[orders.next];
  if (found == orders.known.end()) {
    orders.next = (orders.next + 1) % orders.known.size();
    order.names.clear();
    for (const Pair& f : fields) order.names.push_back(f.first);
    std::vector<std::size_t>& picks = order.picks;
    picks.resize(fields.size());
    std::iota(picks.begin(), picks.end(), std::size_t{0});
    // Stability keeps equal names in order of arrival, which gives first and last their meaning
    // below.
    std::stable_sort(picks.begin(), picks.end(), [&](std::size_t a, std::size_t b) {
      return fields[a].first < fields[b].first;
    });
    std::size_t out = 0;
    // Compacts picks in place, the write position never passing the read position. Names b, a, b
    // sort to picks 1, 0, 2, which become 1, 2 when the last is kept and 1, 0 when the first is.
    for (const std::size_t i : picks) {
      if (out > 0 && fields[picks[out - 1]].first == fields[i].first) {
        if (keep_last) picks[out - 1] = i;
        continue;
      }
      picks[out++] = i;
    }
    picks.resize(out);
  }
  sorted_.clear();
  for (const std::size_t i : order.picks) sorted_.push_back(fields[i]);
  fields.swap(sorted_);
}

void RecordAssembler::ViewOf(const node& record) {
  view_.children.clear();
  view_.grandchildren.clear();
  for (const node& child : record.Children) {
    View::Child& c = view_.children.emplace_back();
    c.element = {child.XMLName.Local, child.Content};
    c.entries = isListItem(child);
    if (!c.entries) continue;
    // An index rather than a pointer, because `grandchildren` may still reallocate as later
    // entries are added.
    c.first = view_.grandchildren.size();
    c.count = child.Children.size();
    for (const node& g : child.Children) {
      view_.grandchildren.push_back({g.XMLName.Local, g.Content});
    }
  }
}

std::string_view RecordAssembler::DirectText(const FlatSubtrees& flat, std::size_t at) {
  using Kind = FlatSubtrees::Event::Kind;
  const std::string_view text = flat.text;
  std::size_t pieces = 0;
  std::string_view first;
  std::size_t start = 0;  // in scratch_, from the second piece on
  for (std::size_t i = at + 1; i < ends_[at]; ++i) {
    const FlatSubtrees::Event& e = flat.events[i];
    if (e.kind == Kind::kStart) {
      // Lands on the child's end event, and the loop's increment then steps past it.
      i = ends_[i];  // its text is its own
      continue;
    }
    if (e.kind != Kind::kText) continue;
    const std::string_view piece = text.substr(e.offset, e.size);
    if (++pieces == 1) {
      first = piece;
      continue;
    }
    // The first piece is copied only once a second turns up, so text in one piece stays a view
    // into `flat`. Text on both sides of a child element is joined: "ab", a child, "cd" gives
    // "abcd".
    if (pieces == 2) {
      start = scratch_.size();
      scratch_ += first;
    }
    scratch_ += piece;
  }
  if (pieces < 2) return first;
  return std::string_view(scratch_).substr(start);
}

void RecordAssembler::ViewOf(const FlatSubtrees& flat, std::size_t at) {
  using Kind = FlatSubtrees::Event::Kind;
  const std::string_view text = flat.text;
  auto local = [&](std::size_t i) {
    return localName(text.substr(flat.events[i].offset, flat.events[i].size));
  };
  view_.children.clear();
  view_.grandchildren.clear();
  // Ends the life of joined texts from the previous record, which AddView has already consumed.
  scratch_.clear();
  for (std::size_t i = at + 1; i < ends_[at]; ++i) {
    if (flat.events[i].kind != Kind::kStart) continue;
    View::Child& c = view_.children.emplace_back();
    c.element = {local(i), DirectText(flat, i)};
    c.entries = isListItem(c.element.local, flat.events[i].children);
    if (c.entries) {
      c.first = view_.grandchildren.size();
      for (std::size_t j = i + 1; j < ends_[i]; ++j) {
        if (flat.events[j].kind != Kind::kStart) continue;
        view_.grandchildren.push_back({local(j), DirectText(flat, j)});
        j = ends_[j];
      }
      c.count = view_.grandchildren.size() - c.first;
    }
    i = ends_[i];
  }
}

void RecordAssembler::AddFlat(const FlatSubtrees& flat, std::vector<Record>& out) {
  using Kind = FlatSubtrees::Event::Kind;
  const std::vector<FlatSubtrees::Event>& events = flat.events;
  // Where each element ends, so that a walk can step over whole subtrees.
  ends_.assign(events.size(), events.size());
  open_.clear();
  // Pairs starts with ends by a stack. For start, text, start, end, end the inner start 2 ends at
  // 3 and the outer start 0 at 4. A start without an end keeps events.size(), so its walk stops at
  // the end of the batch.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == Kind::kStart) {
      open_.push_back(i);
    } else if (events[i].kind == Kind::kEnd && !open_.empty()) {
      ends_[open_.back()] = i;
      open_.pop_back();
    }
  }
  // Texts joined from pieces, for one record at a time: never more than
  // the batch's text, so views into it stay valid.
  if (scratch_.capacity() < flat.text.size()) scratch_.reserve(flat.text.size());
  const std::string_view text = flat.text;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const FlatSubtrees::Event& e = events[i];
    if (e.kind != Kind::kStart) continue;
    // A local name ends its raw name, so most elements are passed over
    // on their last byte, without looking for a prefix.
    const std::string_view raw = text.substr(e.offset, e.size);
    // The suffix test alone would take "MYVOUCHER" for "VOUCHER", so localName has the last word.
    if (raw.empty() || record_tag_.empty() || raw.back() != record_tag_.back() ||
        !raw.ends_with(record_tag_) || localName(raw) != record_tag_) {
      continue;
    }
    // The walk goes on inside the record, so records nested in it are found as well, after it, as
    // findAll finds them in a tree.
    ViewOf(flat, i);
    AddView(view_, out);
  }
}

// The first child of that name decides, even when its text is empty.
std::string RecordAssembler::ChildText(const View& record, std::string_view local) {
  for (const View::Child& child : record.children) {
    if (child.element.local == local) return std::string(base::TrimSpace(child.element.content));
  }
  return std::string();
}

RecordAssembler::Parts RecordAssembler::Extract(const node& record) {
  ViewOf(record);
  return ExtractView(view_);
}

RecordAssembler::Parts RecordAssembler::ExtractView(const View& record) {
  Parts parts;
  if (!field_tags_.empty()) {
    FieldMap m;
    // An element that is absent still gives its output name, with an empty value.
    for (const auto& [output, element] : field_tags_) m[output] = ChildText(record, element);
    parts.own.push_back(FieldBlock::FromSorted(m));
    return parts;
  }

  std::vector<Pair> base;
  std::vector<const View::Child*> entries;
  base.reserve(record.children.size());
  for (const View::Child& child : record.children) {
    if (child.entries) {
      entries.push_back(&child);
    } else {
      base.emplace_back(Lower(child.element.local), base::TrimSpace(child.element.content));
    }
  }
  // A name repeated among the record's children keeps its last value, while one repeated within an
  // entry keeps its first.
  SortByName(base, /*keep_last=*/true, record_orders_);
  if (entries.empty()) {
    parts.own.push_back(BlockOf(base));
    return parts;
  }

  // The record's own fields are stored once and shared by the records of its entries.
  parts.shared = std::make_shared<const FieldBlock>(BlockOf(base));
  const std::string_view* base_amount = FindIn(base, "amount");
  std::vector<Pair> own;
  for (const View::Child* entry : entries) {
    own.clear();
    for (std::size_t g = entry->first; g < entry->first + entry->count; ++g) {
      const View::Element& child = record.grandchildren[g];
      own.emplace_back(Lower(child.local), base::TrimSpace(child.content));
    }
    SortByName(own, /*keep_last=*/false, entry_orders_);
    // ForEachMerged prefers `own`, so names the record already has must go from the entry for the
    // record's value to win.
    std::erase_if(own, [&](const Pair& p) { return FindIn(base, p.first) != nullptr; });

    // Declared outside the branches because `own` takes views of its strings, which must last
    // until BlockOf has run.
    std::optional<Split> split;
    if (base_amount != nullptr) {
      split = SplitFor(*base_amount);
    } else if (const std::string_view* amount = FindIn(own, "amount")) {
      split = SplitFor(*amount);
    }
    if (split) {
      // Derived sides replace the entry's own, and through the merge also the record's. An amount
      // that does not parse leaves them as they were.
      std::erase_if(
          own, [](const Pair& p) { return p.first == "debitamount" || p.first == "creditamount"; });
      // Each in its place: the rest is in order, without either name.
      for (const Pair& added :
           {Pair("creditamount", split->credit), Pair("debitamount", split->debit)}) {
        // BlockOf needs sorted input: amount, ledgername becomes amount, creditamount,
        // debitamount, ledgername.
        own.insert(std::ranges::lower_bound(own, added.first, {}, &Pair::first), added);
      }
    }
    parts.own.push_back(BlockOf(own));
  }
  return parts;
}

void RecordAssembler::AddRecordElement(const node& record, std::vector<Record>& out) {
  ViewOf(record);
  AddView(view_, out);
}

void RecordAssembler::AddView(const View& record, std::vector<Record>& out) {
  Parts parts = ExtractView(record);
  const std::string tagged = ChildText(record, ref_tag_);
  const bool numbered = parts.own.size() >= 2;
  int count = 0;
  for (FieldBlock& own : parts.own) {
    ++count;
    std::string ref = tagged;
    if (ref.empty()) {
      hash_input_.clear();
      ForEachMerged(parts.shared.get(), own,
                    [&](FieldView f) { AppendHashField(hash_input_, f.name, f.value); });
      ref = HashRef(hash_input_);
    }
    // Entries of one record share its tagged reference, and equal entries share a hash, so the
    // position tells them apart: "V12" with two entries gives "V12#1" and "V12#2". A single map
    // gets no suffix.
    if (numbered) ref = base::Sprintf("%s#%d", ref, count);
    // `own` is moved from here, so the hash has to be taken before this.
    out.emplace_back(parts.shared, std::move(own), std::move(ref));
  }
}

void RecordAssembler::AddSubtree(const node& subtree, std::vector<Record>& out) {
  for (const node* record : findAll(subtree, record_tag_)) AddRecordElement(*record, out);
}

std::vector<Record> assembleRecords(const node& root, std::string_view record_tag,
                                    const FieldTags& field_tags, std::string_view ref_tag) {
  RecordAssembler assembler(std::string(record_tag), field_tags, std::string(ref_tag));
  std::vector<Record> records;
  assembler.AddSubtree(root, records);
  return records;
}

}  // namespace fernwick::tally
