// A strict XML 1.0 reader for cleaned Tally replies, built on expat and fed
// in pieces as the reply arrives. Only UTF-8 is read (any other declared
// encoding is refused), only the five predefined entities and numeric
// references are known, no external DTD is loaded and no entity declared in
// a DOCTYPE is expanded. Elements may nest kMaxXmlDepth levels deep, no
// deeper. Reading ends when the first (root) element closes; whatever
// follows it is ignored.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tally/flat_subtrees.h"
#include "tally/node.h"

namespace fernwick::tally {

// The document is not well-formed XML (or not UTF-8).
inline constexpr base::ErrorCode kXmlSyntaxError{"XML syntax error"};
// The document ended before its root element closed (an empty input too).
inline constexpr base::ErrorCode kXmlUnexpectedEnd{"XML document ended early"};
// Elements nest deeper than kMaxXmlDepth levels: "elements nested deeper
// than 1000 levels". Tally's own replies stay under 20; the bound keeps
// every tree small enough to walk and free, whatever a reply holds.
inline constexpr base::ErrorCode kXmlTooDeep{"XML nested too deeply"};
inline constexpr int kMaxXmlDepth = 1000;

class XmlReader {
 public:
  // Called with each complete subtree whose top element is named `subtree_tag`
  // (by local name) and lies in no other such subtree. The node is valid
  // only during the call.
  using SubtreeHandler = std::function<void(const node&)>;

  // Builds only the subtrees of elements named `subtree_tag`; an empty tag
  // builds the whole tree from the root (see TakeRoot).
  XmlReader(std::string subtree_tag, SubtreeHandler on_subtree);

  // Flat mode: the subtrees of elements named `subtree_tag` (which must not
  // be empty) are written into Flat() instead of being built, and `on_flat`
  // is called with it after each one is complete. The handler may take what
  // it holds (leaving it cleared); what it leaves accumulates.
  using FlatHandler = std::function<void(FlatSubtrees&)>;
  XmlReader(std::string subtree_tag, FlatHandler on_flat);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Reads the next piece. After an error, or once the root has closed,
  // further pieces are ignored and the result stays the same.
  base::Status Feed(std::string_view piece);
  // The input is complete: fails when the root element never closed.
  base::Status Finish();

  bool RootClosed() const;

  // With an empty subtree tag, after a successful Finish: the whole tree.
  node TakeRoot();

  // In flat mode: the complete subtrees that the handler left.
  FlatSubtrees& Flat();

 private:
  XmlReader(std::string subtree_tag, SubtreeHandler on_subtree, FlatHandler on_flat);

  struct State;
  std::unique_ptr<State> state_;
};

// Reads a whole document into its tree.
base::Result<node> ParseXmlTree(std::string_view document);

}  // namespace fernwick::tally
