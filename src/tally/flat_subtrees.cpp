#include "tally/flat_subtrees.h"

namespace fernwick::tally {

void FlatSubtrees::Start(std::string_view raw_name) {
  if (!open_.empty()) ++events[open_.back()].children;
  open_.push_back(events.size());
  events.push_back({Event::Kind::kStart, 0, text.size(), raw_name.size()});
  text.append(raw_name);
}

void FlatSubtrees::Text(std::string_view piece) {
  if (!events.empty() && events.back().kind == Event::Kind::kText) {
    events.back().size += piece.size();
  } else {
    events.push_back({Event::Kind::kText, 0, text.size(), piece.size()});
  }
  text.append(piece);
}

void FlatSubtrees::End() {
  events.push_back({Event::Kind::kEnd, 0, 0, 0});
  open_.pop_back();
  if (open_.empty()) ++subtrees;
}

void ForEachSubtree(const FlatSubtrees& flat, const std::function<void(node&)>& on_subtree) {
  const std::string_view text = flat.text;
  node top;
  std::vector<node*> open;
  for (const FlatSubtrees::Event& e : flat.events) {
    switch (e.kind) {
      case FlatSubtrees::Event::Kind::kStart: {
        node* n = open.empty() ? &(top = node{}) : &open.back()->Children.emplace_back();
        n->XMLName = splitName(text.substr(e.offset, e.size));
        n->Children.reserve(e.children);
        open.push_back(n);
        break;
      }
      case FlatSubtrees::Event::Kind::kText:
        open.back()->Content.append(text.substr(e.offset, e.size));
        break;
      case FlatSubtrees::Event::Kind::kEnd:
        open.pop_back();
        if (open.empty()) on_subtree(top);
        break;
    }
  }
}

}  // namespace fernwick::tally
