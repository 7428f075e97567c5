#include "tally/node.h"

#include "base/ascii.h"
#include "base/space.h"

namespace fernwick::tally {
namespace {

void CollectMatches(const node& n, std::string_view local, std::vector<const node*>& out) {
  if (n.XMLName.Local == local) out.push_back(&n);
  for (const node& child : n.Children) CollectMatches(child, local, out);
}

}  // namespace

XMLName splitName(std::string_view raw) {
  const std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size()) {
    return {std::string(), std::string(raw)};
  }
  return {std::string(raw.substr(0, colon)), std::string(raw.substr(colon + 1))};
}

std::vector<const node*> findAll(const node& root, std::string_view local) {
  std::vector<const node*> out;
  CollectMatches(root, local, out);
  return out;
}

std::string findChildText(const node& n, std::string_view local) {
  for (const node& child : n.Children) {
    if (child.XMLName.Local == local) return std::string(base::TrimSpace(child.Content));
  }
  return std::string();
}

bool isListItem(const node& n) {
  return !n.Children.empty() && base::EqualFoldAscii(n.XMLName.Local, "ALLLEDGERENTRIES.LIST");
}

}  // namespace fernwick::tally
