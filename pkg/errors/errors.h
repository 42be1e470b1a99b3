// Agent errors with a reason that callers test for: something was not
// found, a fetch may be retried, a component is disabled.
//
//   return errors::NewNotFound(container_id);            // "\"abc\" not found"
//   if (errors::IsNotFound(err)) ...                     // only the error itself, not what it wraps
//
// They travel in util::Error like any other error.
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::errors {

enum class ErrorReason { Unknown, NotFound, Retriable, Disabled };

class AgentError final : public util::ErrorNode {
 public:
  AgentError(std::string message, ErrorReason reason) : message_(std::move(message)), reason_(reason) {}
  std::string Message() const override { return message_; }
  // The same text as Message(), by the name callers know.
  std::string Error() const { return message_; }
  ErrorReason reason() const { return reason_; }

 private:
  std::string message_;
  ErrorReason reason_;
};

// "%q not found" with `what`.
util::Error NewNotFound(std::string_view what);
// "couldn't fetch %q: %v" with `what` and the cause's text ("<nil>" for none).
util::Error NewRetriable(std::string_view what, const util::Error& cause);
// "component %s is disabled: %s".
util::Error NewDisabled(std::string_view component, std::string_view reason);

// True when `err` itself is an AgentError with that reason; an AgentError
// wrapped inside another error does not count.
bool IsNotFound(const util::Error& err);
bool IsRetriable(const util::Error& err);

}  // namespace kelvane::errors
