/*
 * Identity is the shared node pointer, so copies match each other while errors with equal text do
 * not. Wrap and Join build new nodes whose causes keep the originals reachable for Is and As. The
 * two sentinels are function-local statics, built once, so every call returns the same identity.
 */
#include "base/error.h"

namespace krv::base {

Error::Error(std::string message) : Error(std::move(message), {}, {}) {}

Error::Error(std::string message, std::vector<Error> causes, std::any payload)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)})) {}

Error Error::Compose(std::string message, std::vector<Error> causes) {
  return Error(std::move(message), std::move(causes), {});
}

bool Error::Is(const Error& target) const {
  // Pointer comparison, not text; after that the search walks the causes depth-first, so any depth
  // of wrapping still matches.
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error::Compose(std::move(message), {cause});
}

Error Join(std::vector<Error> errors) {
  // One error is returned as is, keeping its own identity and message rather than adding a node.
  if (errors.size() == 1) return errors.front();
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return Error::Compose(std::move(message), std::move(errors));
}

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

}  // namespace krv::base
