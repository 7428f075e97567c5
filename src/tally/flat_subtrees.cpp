/*
 * Appends events and their bytes to two growing buffers; open_ holds the starts still waiting for
 * an end, so each End needs an earlier Start.
 */
#include "tally/flat_subtrees.h"

namespace fernwick::tally {

void FlatSubtrees::Start(std::string_view raw_name) {
  // Counts toward the direct parent only; a top element has none.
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

}  // namespace fernwick::tally
