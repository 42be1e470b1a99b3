/*
 * Builds errors that carry a reason beside their text, and answers questions about that reason.
 * The predicates compare the stored reason, so rewording a message can't change their result.
 */
#include "pkg/errors/errors.h"

#include "pkg/util/strfmt.h"

namespace kelvane::errors {
namespace {

// The reason of `err` itself; unknown for anything that is not an AgentError.
ErrorReason ReasonForError(const util::Error& err) {
  // An exact match doesn't follow the wrap chain, so a wrapped not-found error yields Unknown
  // here.
  const auto* agent = util::AsExact<AgentError>(err);
  return agent ? agent->reason() : ErrorReason::Unknown;
}

}  // namespace

util::Error NewNotFound(std::string_view what) {
  // %q adds the quotes and escapes special characters: a tab in the name is printed as \t.
  return util::Error::Make<AgentError>(util::Sprintf("%q not found", what), ErrorReason::NotFound);
}

util::Error NewRetriable(std::string_view what, const util::Error& cause) {
  return util::Error::Make<AgentError>(util::Sprintf("couldn't fetch %q: %v", what, cause), ErrorReason::Retriable);
}

util::Error NewDisabled(std::string_view component, std::string_view reason) {
  return util::Error::Make<AgentError>(util::Sprintf("component %s is disabled: %s", component, reason),
                                       ErrorReason::Disabled);
}

bool IsNotFound(const util::Error& err) { return ReasonForError(err) == ErrorReason::NotFound; }

bool IsRetriable(const util::Error& err) { return ReasonForError(err) == ErrorReason::Retriable; }

}  // namespace kelvane::errors
