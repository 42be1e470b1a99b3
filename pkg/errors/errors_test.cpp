/*
 * Pins the message text of each constructor and the answers of the two predicates. One test walks
 * a table of errors, and the other shows that wrapping hides the reason from the predicates while
 * the chain still holds the original error.
 */
#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

#include "pkg/util/strfmt.h"

namespace kelvane::errors {
namespace {

TEST(AgentErrorTest, TextsAndReasons) {
  struct Case {
    util::Error err;
    std::string text;
    bool notFound, retriable;
  };
  // Each row gives the error, its full text, and the expected IsNotFound and IsRetriable answers.
  const Case cases[] = {
      {NewNotFound("container 12"), "\"container 12\" not found", true, false},
      {NewNotFound("tab\t\"q\""), "\"tab\\t\\\"q\\\"\" not found", true, false},  // quoted and escaped
      {NewRetriable("pod list", util::MakeError("connection refused")),
       "couldn't fetch \"pod list\": connection refused", false, true},
      {NewRetriable("x", util::Error()), "couldn't fetch \"x\": <nil>", false, true},
      {NewDisabled("docker", "not running"), "component docker is disabled: not running", false, false},
      {util::MakeError("\"x\" not found"), "\"x\" not found", false, false},  // same text, not an AgentError
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(IsNotFound(c.err), c.notFound) << c.text;
    EXPECT_EQ(IsRetriable(c.err), c.retriable) << c.text;
  }
  // Neither predicate covers the Disabled reason, so it is read from the AgentError directly.
  const util::Error disabled = NewDisabled("a", "b");
  const auto* agent = util::AsExact<AgentError>(disabled);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->reason(), ErrorReason::Disabled);
  EXPECT_EQ(agent->Error(), "component a is disabled: b");
}

TEST(AgentErrorTest, WrappedErrorsAreNotInspected) {
  const util::Error wrapped = util::Errorf("tagger: %w", NewNotFound("entity"));
  EXPECT_FALSE(IsNotFound(wrapped));
  EXPECT_NE(util::As<AgentError>(wrapped), nullptr);  // still reachable through the chain
  EXPECT_FALSE(IsRetriable(util::Errorf("x: %w", NewRetriable("y", util::Error()))));
  // An empty error holds no AgentError, so its reason counts as Unknown and the answer is false.
  EXPECT_FALSE(IsNotFound(util::Error()));
}

}  // namespace
}  // namespace kelvane::errors
