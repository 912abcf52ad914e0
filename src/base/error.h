#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krv::base {

// Error is an immutable error value: a fixed English message, optional causes
// (kept for identity checks through wrapping and joining) and an optional typed
// payload. Copies share identity: a sentinel compared with Is() matches every
// copy of itself wherever it sits in a chain.
class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // The full text, as printed after "krv: ".
  const std::string& Message() const { return node_->message; }

  // True when this error, or any error it wraps or joins, is target itself.
  bool Is(const Error& target) const;

  // The first payload of type T found in this error or its causes.
  template <class T>
  const T* As() const {
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const Error& cause : node_->causes) {
      if (const T* p = cause.template As<T>()) return p;
    }
    return nullptr;
  }

  // A new error with message and payload; the payload is found by As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    return Error(std::move(message), std::move(causes), std::any(std::move(payload)));
  }

  // Builds an error with an explicit message and causes (used by Wrap, Join, Errorf).
  static Error Compose(std::string message, std::vector<Error> causes);

  const std::vector<Error>& Causes() const { return node_->causes; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  Error(std::string message, std::vector<Error> causes, std::any payload);

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// "context: cause", cause kept for identity.
Error Wrap(std::string_view context, const Error& cause);

// Several independent failures of one operation, printed one per line.
// Joining one error returns it unchanged.
Error Join(std::vector<Error> errors);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Sentinel conditions shared across modules. Each returns the same identity on every call.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace krv::base
