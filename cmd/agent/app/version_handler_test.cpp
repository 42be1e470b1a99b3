#include "cmd/agent/app/version_handler.h"

#include <gtest/gtest.h>

namespace kelvane::agent::app {
namespace {

TEST(GetVersion, RecordAsJSON) {
  httpserver::Response r = GetVersionOf("7.1.0-rc.1+git.5.commit.abc12", "abc12");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.body,
            "{\"Major\":7,\"Minor\":1,\"Patch\":0,\"Pre\":\"rc.1\",\"Meta\":\"git.5.commit.abc12\",\"Commit\":\"abc12\"}\n");
  EXPECT_EQ(GetVersionOf("not a version", "c").body,
            "{\"Major\":0,\"Minor\":0,\"Patch\":0,\"Pre\":\"\",\"Meta\":\"\",\"Commit\":\"\"}\n");
}

}  // namespace
}  // namespace kelvane::agent::app
