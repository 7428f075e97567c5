#include "tally/node.h"

#include <array>
#include <span>

#include "base/ascii.h"

namespace fernwick::tally {
namespace {

// The multi-byte encodings of the White_Space characters above U+007F.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space character that starts (or, with `at_end`, ends) `s`.
std::size_t SpaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(at_end ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view w) { return at_end ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kWideSpaces) {
    if (matches(w)) return w.size();
  }
  for (std::string_view w : kMoreWideSpaces) {
    if (matches(w)) return w.size();
  }
  return 0;
}

}  // namespace

node::~node() {
  // Children whose own children were taken away free without recursing, so
  // the tree is taken apart one level at a time. A node without
  // grandchildren (most of them) allocates nothing here.
  std::vector<std::vector<node>> levels;
  for (node& child : Children) {
    if (!child.Children.empty()) levels.push_back(std::move(child.Children));
  }
  while (!levels.empty()) {
    std::vector<node> level = std::move(levels.back());
    levels.pop_back();
    for (node& n : level) {
      if (!n.Children.empty()) levels.push_back(std::move(n.Children));
    }
  }
}

XMLName splitName(std::string_view raw) {
  const std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size()) {
    return {std::string(), std::string(raw)};
  }
  return {std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
}

std::vector<const node*> findAll(const node& root, std::string_view local) {
  std::vector<const node*> out;
  if (root.XMLName.Local == local) out.push_back(&root);
  // The siblings still to visit on each level of the walk, innermost last.
  std::vector<std::span<const node>> pending;
  if (!root.Children.empty()) pending.emplace_back(root.Children);
  while (!pending.empty()) {
    std::span<const node>& siblings = pending.back();
    if (siblings.empty()) {
      pending.pop_back();
      continue;
    }
    const node& n = siblings.front();
    siblings = siblings.subspan(1);
    if (n.XMLName.Local == local) out.push_back(&n);
    if (!n.Children.empty()) pending.emplace_back(n.Children);
  }
  return out;
}

std::string findChildText(const node& n, std::string_view local) {
  for (const node& child : n.Children) {
    if (child.XMLName.Local == local) return std::string(trimSpace(child.Content));
  }
  return std::string();
}

bool isListItem(const node& n) {
  return !n.Children.empty() && base::EqualFoldAscii(n.XMLName.Local, "ALLLEDGERENTRIES.LIST");
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace fernwick::tally
