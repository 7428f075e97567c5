/*
 * Runs expat over a document that arrives in pieces and delivers chosen elements, either as node
 * trees or through a flat writer. Expat calls the static handlers with the reader's State, which
 * tracks depth, builds the current subtree and records an error or the end of the root. Parse
 * consults those two marks before it looks at expat's own status. The first error is kept and
 * returned for later input, while input after the root's end tag is ignored. With an empty tag the
 * whole document becomes one tree, which TakeRoot moves out.
 */
#include "tally/xml_reader.h"

#include <expat.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"

namespace fernwick::tally {
namespace {

// Ignores ASCII case only: "UTF-8" matches, but "UTF8" fails the length test.
bool IsUtf8Label(const char* label) {
  constexpr std::string_view kUtf8 = "utf-8";
  if (std::strlen(label) != kUtf8.size()) return false;
  for (std::size_t i = 0; i < kUtf8.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUtf8[i]) return false;
  }
  return true;
}

}  // namespace

struct XmlReader::State {
  XML_Parser parser = nullptr;
  std::string subtree_tag;
  SubtreeHandler on_subtree;
  FlatHandler on_flat;  // set in flat mode
  FlatSubtrees flat;
  long flat_depth = 0;  // open elements of the flat subtree being written
  node subtree;
  // The pointers lead into Children vectors. They stay valid because a child is added only to the
  // innermost open element, so a growing vector moves only children that are already closed.
  std::vector<node*> open;  // the elements of the subtree being built, innermost last
  long depth = 0;           // open elements in the whole document
  bool root_closed = false;
  std::optional<base::Error> error;

  static void OnStart(void* user, const XML_Char* name, const XML_Char** /*attrs*/) {
    auto* s = static_cast<State*>(user);
    if (s->error) return;
    // Exactly kMaxXmlDepth open elements are accepted; the next one ends the parse.
    if (++s->depth > kMaxXmlDepth) {
      s->Stop(base::Error(kXmlTooDeep,
                          base::Sprintf("elements nested deeper than %d levels", kMaxXmlDepth)));
      return;
    }
    const std::string_view raw(name);
    if (s->on_flat) {
      // Once a match is open, everything below it belongs to it. A nested element with the same
      // tag only raises flat_depth from 1 to 2 and does not start a subtree of its own.
      if (s->flat_depth > 0 || localName(raw) == s->subtree_tag) {
        s->flat.Start(raw);
        ++s->flat_depth;
      }
      return;
    }
    if (!s->open.empty()) {
      node& child = s->open.back()->Children.emplace_back();
      child.XMLName = splitName(raw);
      s->open.push_back(&child);
      return;
    }
    // An empty tag selects the root; otherwise a match may sit at any depth outside an open
    // subtree, and its prefix is ignored.
    if (s->subtree_tag.empty() ? s->depth == 1 : localName(raw) == s->subtree_tag) {
      s->subtree = node{};
      s->subtree.XMLName = splitName(raw);
      s->open.push_back(&s->subtree);
    }
  }

  static void OnEnd(void* user, const XML_Char* /*name*/) {
    auto* s = static_cast<State*>(user);
    if (s->error) return;
    --s->depth;
    if (s->flat_depth > 0) {
      s->flat.End();
      // The handler runs when the outermost match closes, not for matches nested in it.
      if (--s->flat_depth == 0) s->on_flat(s->flat);
    }
    if (!s->open.empty()) {
      s->open.pop_back();
      if (s->open.empty() && s->on_subtree) {
        s->on_subtree(s->subtree);
        // Frees a delivered tree before the next match is built. A whole-document tree is kept for
        // TakeRoot.
        if (!s->subtree_tag.empty()) s->subtree = node{};
      }
    }
    if (s->depth == 0) {
      s->root_closed = true;
      // Stopping here makes XML_Parse report failure although the document is complete, which is
      // why Parse tests root_closed before the status.
      XML_StopParser(s->parser, XML_FALSE);
    }
  }

  static void OnText(void* user, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(user);
    if (s->error) return;
    if (s->flat_depth > 0) s->flat.Text(std::string_view(text, static_cast<std::size_t>(len)));
    // Expat may deliver one run of text in several calls, so each is appended. Text before and
    // after a child joins up: x, a child, then y gives "xy".
    if (!s->open.empty()) s->open.back()->Content.append(text, static_cast<std::size_t>(len));
  }

  static void OnXmlDecl(void* user, const XML_Char* /*version*/, const XML_Char* encoding,
                        int /*standalone*/) {
    auto* s = static_cast<State*>(user);
    // The encoding is null when the declaration names none, and that is accepted.
    if (encoding != nullptr && !IsUtf8Label(encoding)) {
      s->Stop(base::Error(
          kXmlSyntaxError,
          base::Sprintf("unsupported document encoding %q: only UTF-8 is read", encoding)));
    }
  }

  // Ends the parse with `e`; the handlers ignore whatever expat still reports.
  void Stop(base::Error e) {
    error = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  // Set so that references to entities declared in a DOCTYPE are passed
  // here, unexpanded, instead of being replaced by their text.
  static void OnOther(void* /*user*/, const XML_Char* /*s*/, int /*len*/) {}

  base::Status Parse(std::string_view piece, bool final) {
    // After a stop expat cannot take more input, so these two checks come before XML_Parse.
    if (error) return base::Fail(*error);
    if (root_closed) return {};
    const XML_Status status = XML_Parse(parser, piece.data(), static_cast<int>(piece.size()),
                                        final ? XML_TRUE : XML_FALSE);
    if (error) return base::Fail(*error);
    if (root_closed) return {};
    if (status == XML_STATUS_OK) return {};
    const XML_Error code = XML_GetErrorCode(parser);
    // Only on the final call do these codes mean that the input ended early. An empty document and
    // an element left open both count as such.
    const bool at_end =
        final && (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                  code == XML_ERROR_PARTIAL_CHAR || code == XML_ERROR_UNCLOSED_CDATA_SECTION);
    std::string message = base::Sprintf(
        "XML syntax error on line %d, column %d: %s",
        static_cast<long long>(XML_GetCurrentLineNumber(parser)),
        static_cast<long long>(XML_GetCurrentColumnNumber(parser) + 1), XML_ErrorString(code));
    if (at_end) message = "unexpected end of the document: " + message;
    error = base::Error(at_end ? kXmlUnexpectedEnd : kXmlSyntaxError, std::move(message));
    return base::Fail(*error);
  }
};

XmlReader::XmlReader(std::string subtree_tag, SubtreeHandler on_subtree)
    : XmlReader(std::move(subtree_tag), std::move(on_subtree), nullptr) {}

XmlReader::XmlReader(std::string subtree_tag, FlatHandler on_flat)
    : XmlReader(std::move(subtree_tag), nullptr, std::move(on_flat)) {}

XmlReader::XmlReader(std::string subtree_tag, SubtreeHandler on_subtree, FlatHandler on_flat)
    : state_(std::make_unique<State>()) {
  state_->subtree_tag = std::move(subtree_tag);
  state_->on_subtree = std::move(on_subtree);
  // Whether this handler is set decides between flat and tree mode in OnStart and must not change
  // during a parse.
  state_->on_flat = std::move(on_flat);
  // The encoding is fixed to UTF-8 whatever the document declares; the
  // declaration handler refuses any other declared encoding.
  XML_Parser p = XML_ParserCreate("UTF-8");
  state_->parser = p;
  // State lives on the heap, so the address given to expat stays fixed until the destructor frees
  // the parser.
  XML_SetUserData(p, state_.get());
  XML_SetElementHandler(p, &State::OnStart, &State::OnEnd);
  XML_SetCharacterDataHandler(p, &State::OnText);
  XML_SetXmlDeclHandler(p, &State::OnXmlDecl);
  XML_SetDefaultHandler(p, &State::OnOther);
  // Keeps expat from reading parameter entities and an external DTD subset.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlReader::~XmlReader() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

base::Status XmlReader::Feed(std::string_view piece) {
  // XML_Parse takes an int length; feed very large pieces in parts.
  constexpr std::size_t kMaxPiece = 1 << 30;
  // A piece may be cut anywhere, even inside a tag or character, because expat keeps unfinished
  // tokens between calls. A 2.5 GiB piece goes in as 1, 1 and 0.5 GiB.
  while (piece.size() > kMaxPiece) {
    if (auto st = state_->Parse(piece.substr(0, kMaxPiece), false); !st) return st;
    piece.remove_prefix(kMaxPiece);
  }
  return state_->Parse(piece, false);
}

// The empty final piece makes expat report a document that is still incomplete; after the root has
// closed it succeeds without calling expat.
base::Status XmlReader::Finish() { return state_->Parse({}, true); }

bool XmlReader::RootClosed() const { return state_->root_closed; }

// Meant for an empty tag, once the root has closed. The tree is moved out, so take it only once.
node XmlReader::TakeRoot() { return std::move(state_->subtree); }

FlatSubtrees& XmlReader::Flat() { return state_->flat; }

base::Result<node> ParseXmlTree(std::string_view document) {
  // The typed empty handler picks the tree constructor, and without a callback the tree simply
  // stays in the reader.
  XmlReader reader("", XmlReader::SubtreeHandler());
  if (auto st = reader.Feed(document); !st) return base::Fail(st.error());
  // Feed accepts a document whose root is still open, so this check is what keeps a partial tree
  // from being returned.
  if (auto st = reader.Finish(); !st) return base::Fail(st.error());
  return reader.TakeRoot();
}

}  // namespace fernwick::tally
