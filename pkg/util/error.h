// Error values in the style the whole agent uses: a message, an optional
// wrapped cause, and an optional typed detail that callers can test for.
//
//   util::Error err = util::Errorf("unable to load Kelvane config file: %w", cause);
//   if (err) { ... }                      // an Error is "set" when it holds a message
//   util::Is(err, kSentinel);             // walks the wrap chain by identity
//   auto* r = util::As<retry::Error>(err);// walks the chain for a typed detail
//
// A default-constructed Error means "no error", so functions that only
// report success or failure return `util::Error`; functions with a result
// return `std::expected<T, util::Error>`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvane::util {

// The node behind an Error. Typed errors derive from it and override
// Message() (and Unwrap() when they wrap something).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  virtual std::shared_ptr<const ErrorNode> Unwrap() const { return nullptr; }
};

// [[nodiscard]]: a function that returns an Error cannot have it dropped
// unnoticed; where dropping is right, say so with a (void) cast and why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A plain error with a fixed message.
  explicit Error(std::string message);
  // A plain error with a fixed message that wraps `cause` (as %w does).
  Error(std::string message, Error cause);
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // Builds an Error around a typed node: Error::Make<MyError>(args...).
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for "no error".
  std::string message() const { return node_ ? node_->Message() : std::string(); }
  // The wrapped cause; a "no error" Error when there is none.
  Error Unwrap() const { return node_ ? Error(node_->Unwrap()) : Error(); }

  const std::shared_ptr<const ErrorNode>& node() const { return node_; }

  // Identity: two Errors are equal when they share one node (sentinels).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// True when `err` or any error it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

// The first node of type T in the wrap chain of `err`, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (auto n = err.node(); n; n = n->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(n.get())) return t;
  }
  return nullptr;
}

// Only `err` itself, without looking into what it wraps.
template <class T>
const T* AsExact(const Error& err) {
  return dynamic_cast<const T*>(err.node().get());
}

// Convenience for the common plain error.
inline Error MakeError(std::string_view message) { return Error(std::string(message)); }

}  // namespace kelvane::util
