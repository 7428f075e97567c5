/*
 * Builds error values and links them into chains: wrapping composes the full message at once and
 * keeps the cause behind a shared pointer, and Is follows those pointers from the outermost error
 * inwards.
 */
#include "base/error.h"

namespace fernwick::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error::Error(const ErrorCode& code, std::string message) : Error(std::move(message)) {
  node_->code = &code;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  // Must be read before cause is moved below, which leaves it without a node.
  message += cause.Message();
  Error e(std::move(message));
  e.node_->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Wrap(const ErrorCode& code, std::string_view context, Error cause) {
  Error e = Wrap(context, std::move(cause));
  e.node_->code = &code;
  return e;
}

bool Error::Is(const ErrorCode& code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code == &code) return true;
  }
  return false;
}

}  // namespace fernwick::base
