#include "pkg/errors/errors.h"

#include "pkg/util/strfmt.h"

namespace kelvane::errors {
namespace {

// The reason of `err` itself; unknown for anything that is not an AgentError.
ErrorReason ReasonForError(const util::Error& err) {
  const auto* agent = util::AsExact<AgentError>(err);
  return agent ? agent->reason() : ErrorReason::kUnknown;
}

}  // namespace

util::Error NewNotFound(std::string_view what) {
  return util::Error::Make<AgentError>(util::Sprintf("%q not found", what), ErrorReason::kNotFound);
}

util::Error NewRetriable(std::string_view what, const util::Error& cause) {
  return util::Error::Make<AgentError>(util::Sprintf("couldn't fetch %q: %v", what, cause), ErrorReason::kRetriable);
}

util::Error NewDisabled(std::string_view component, std::string_view reason) {
  return util::Error::Make<AgentError>(util::Sprintf("component %s is disabled: %s", component, reason),
                                       ErrorReason::kDisabled);
}

bool IsNotFound(const util::Error& err) { return ReasonForError(err) == ErrorReason::kNotFound; }

bool IsRetriable(const util::Error& err) { return ReasonForError(err) == ErrorReason::kRetriable; }

}  // namespace kelvane::errors
