/*
 * Expands a message template from left to right, taking one argument for each verb. FormatArgs
 * finds the verbs and AppendTo writes the argument. The argument's own type decides the form; the
 * verb matters only when it is 'q', so %d with a text argument prints the text.
 */
#include "base/format.h"

#include "base/quote.h"

namespace fernwick::base {
namespace {

// Joins several lambdas into one callable for std::visit. An alternative of v_ that none of them
// accepts does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void FormatArg::AppendTo(std::string& out, char verb) const {
  std::visit(Overload{
                 [&](std::string_view s) {
                   if (verb == 'q') {
                     out += Quote(s);
                   } else {
                     out += s;
                   }
                 },
                 [&](std::int64_t i) { out += std::to_string(i); },
                 [&](std::uint64_t u) { out += std::to_string(u); },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](const Error* e) {
                   if (verb == 'q') {
                     out += Quote(e->Message());
                   } else {
                     out += e->Message();
                   }
                 },
                 [&](std::span<const std::string> list) {
                   out += '[';
                   for (size_t i = 0; i < list.size(); ++i) {
                     if (i > 0) out += ' ';
                     out += verb == 'q' ? Quote(list[i]) : list[i];
                   }
                   out += ']';
                 },
             },
             v_);
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that ends the template has no verb after it and is kept as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // "%s %d" with the single argument "a" gives "a %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].AppendTo(out, verb);
  }
  return out;
}

}  // namespace fernwick::base
