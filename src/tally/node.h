// The element tree of a parsed Tally reply, and the searches the record
// extraction runs on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::tally {

// An element name. A prefixed name such as UDF:NARRATION has the prefix as
// Space and NARRATION as Local; every comparison uses Local only.
struct XMLName {
  std::string Space;
  std::string Local;
};

// One element: its name, the character data directly inside it (not inside
// its children, references resolved, CDATA included, not trimmed) and its
// child elements in document order. Attributes, comments and processing
// instructions are not kept.
//
// A tree is a value that moves but is not copied, and freeing one takes the
// same few stack frames however deep it is.
struct node {
  tally::XMLName XMLName;
  std::string Content;
  std::vector<node> Children;

  node() = default;
  node(node&&) noexcept = default;
  node& operator=(node&&) noexcept = default;
  node(const node&) = delete;
  node& operator=(const node&) = delete;
  ~node();
};

// Splits a raw element name at its first colon into prefix and local name
// (a name without a usable prefix is all local name).
XMLName splitName(std::string_view raw);
// The local name of splitName, as a view into `raw`.
std::string_view localName(std::string_view raw);

// Every node of the tree under `root` (root included) whose local name equals
// `local` exactly, in pre-order: a match nested in another follows it.
std::vector<const node*> findAll(const node& root, std::string_view local);

// The trimmed Content of the first direct child named `local`, or "".
std::string findChildText(const node& n, std::string_view local);

// Whether `n` is a ledger-entry list: named ALLLEDGERENTRIES.LIST in any
// letter case, with at least one child element.
bool isListItem(const node& n);
// The same of an element by its local name and number of child elements.
bool isListItem(std::string_view local, std::size_t children);

}  // namespace fernwick::tally
