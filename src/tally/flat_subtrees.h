// Record subtrees in flat form: the element events of a run of complete
// subtrees, back to back in two buffers. The XML reader writes them with
// little more work than copying bytes, so that reading records out of them
// can happen on another thread, without building trees.
//
//   FlatSubtrees flat;                         // filled by an XmlReader
//   assembler.AddFlat(flat, records);          // see RecordAssembler
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick::tally {

struct FlatSubtrees {
  struct Event {
    enum class Kind : std::uint8_t { kStart, kText, kEnd };
    Kind kind = Kind::kEnd;
    std::uint32_t children = 0;  // kStart: the element's child elements
    std::size_t offset = 0;      // kStart: the raw name, kText: the text, in `text`
    std::size_t size = 0;
  };

  std::string text;
  std::vector<Event> events;
  std::size_t subtrees = 0;  // complete subtrees held

  // The memory the subtrees take, about.
  std::size_t bytes() const { return text.size() + events.size() * sizeof(Event); }

  void Clear() {
    text.clear();
    events.clear();
    subtrees = 0;
  }

  // Writing, as the reader meets the parts of a subtree.
  void Start(std::string_view raw_name);
  void Text(std::string_view text);  // joins the text just before it
  void End();                        // counts a subtree when its top closes

 private:
  std::vector<std::size_t> open_;  // the events of the open elements
};

}  // namespace fernwick::tally
