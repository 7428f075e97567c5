// Error values. Nothing in this project throws across a module boundary:
// a failing operation returns an Error (inside Result<T> or Status), which
// carries the message shown to people and, when it wraps another error, that
// cause, so a caller can still ask what went wrong underneath.
//
//   Error cause = Error(kTimedOut, "no reply within 60s");
//   Error err = Error::Wrap("fetch from Tally", cause);
//   err.Message()          -> "fetch from Tally: no reply within 60s"
//   err.Is(kTimedOut)      -> true   (anywhere in the chain)
//   err.Find<HttpStatus>() -> the typed detail of the first error that has one
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fernwick::base {

// A sentinel that identifies a kind of failure. Compare by identity: declare
// one `inline constexpr ErrorCode` per kind and test with Error::Is.
struct ErrorCode {
  std::string_view name;
};

// Common kinds shared by several packages.
inline constexpr ErrorCode kNotFound{"not found"};
inline constexpr ErrorCode kTimedOut{"timed out"};
inline constexpr ErrorCode kPermissionDenied{"permission denied"};
inline constexpr ErrorCode kInvalidInput{"invalid input"};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message);
  Error(const ErrorCode& code, std::string message);

  // An error with a typed detail that callers can retrieve with Find<T>().
  template <class Detail>
  static Error WithDetail(Detail detail, std::string message) {
    Error e(std::move(message));
    e.node_->detail = std::move(detail);
    return e;
  }

  // "context: <cause's message>", keeping the cause reachable.
  static Error Wrap(std::string_view context, Error cause);
  static Error Wrap(const ErrorCode& code, std::string_view context, Error cause);

  const std::string& Message() const { return node_->message; }

  // The wrapped error, or nullptr when this one has no cause.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps carries `code`.
  bool Is(const ErrorCode& code) const;

  // The detail of type T of the first error in the chain that has one.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    const ErrorCode* code = nullptr;
    std::any detail;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;  // errors are cheap to copy and immutable once built
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that gives nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace fernwick::base
