// Test hooks of apiutil (apiutil.h).
#pragma once

#include <string>

namespace kelvane::api::apiutil {

// Forgets the held token, or holds the given one.
void ResetAuthTokenForTest();
void SetAuthTokenForTest(std::string token);

}  // namespace kelvane::api::apiutil
