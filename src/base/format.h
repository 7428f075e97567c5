// Printf-style formatting with the small set of verbs the system's messages
// use, so message templates can be written exactly as they read:
//   %s  text            %d  integer           %%  a percent sign
//   %v  default form (text, integer, boolean, an Error's message, a list of
//       texts as "[a b c]")
//   %q  double-quoted text with Go-style escapes (see Quote)
// A verb without a matching argument prints "%!v(MISSING)"; surplus
// arguments are ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace fernwick::base {

class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(bool b) : v_(b) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I i)
      : v_(static_cast<std::uint64_t>(i)) {}
  FormatArg(const Error& e) : v_(&e) {}
  FormatArg(const std::vector<std::string>& list) : v_(std::span<const std::string>(list)) {}

  void AppendTo(std::string& out, char verb) const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, const Error*,
               std::span<const std::string>>
      v_;
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return FormatArgs(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

}  // namespace fernwick::base
