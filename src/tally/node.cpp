#include "tally/node.h"

#include <span>

#include "base/ascii.h"
#include "base/space.h"

namespace fernwick::tally {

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
  const std::string_view local = localName(raw);
  if (local.size() == raw.size()) return {std::string(), std::string(raw)};
  return {std::string(raw.substr(0, raw.size() - local.size() - 1)), std::string(local)};
}

std::string_view localName(std::string_view raw) {
  const std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size()) return raw;
  return raw.substr(colon + 1);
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
    if (child.XMLName.Local == local) return std::string(base::TrimSpace(child.Content));
  }
  return std::string();
}

bool isListItem(const node& n) { return isListItem(n.XMLName.Local, n.Children.size()); }

bool isListItem(std::string_view local, std::size_t children) {
  return children > 0 && base::EqualFoldAscii(local, "ALLLEDGERENTRIES.LIST");
}

}  // namespace fernwick::tally
