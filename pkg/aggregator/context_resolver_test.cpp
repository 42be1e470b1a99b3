#include "pkg/aggregator/context_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kelvane::aggregator {
namespace {

// The resolver keeps the name, host and de-duplicated tags of each context
// and forgets exactly the expired ones.
TEST(ContextResolverTest, TracksAndExpiresManyContexts) {
  timestampContextResolver r;
  std::vector<ckey::ContextKey> keys;
  for (int i = 0; i < 2000; ++i) {
    metrics::MetricSample s;
    s.Name = "metric." + std::to_string(i);
    s.Host = "host" + std::to_string(i % 3);
    s.Tags = {"b:" + std::to_string(i % 7), "a:1", "a:1"};
    keys.push_back(r.trackContext(s, i < 1000 ? 10 : 20));
    EXPECT_EQ(r.trackContext(s, i < 1000 ? 10 : 20), keys.back());
  }
  ASSERT_EQ(r.length(), 2000u);
  auto expired = r.expireContexts(15);
  EXPECT_EQ(expired.size(), 1000u);
  ASSERT_EQ(r.length(), 1000u);
  for (int i = 0; i < 2000; ++i) {
    const Context* ctx = r.get(keys[static_cast<size_t>(i)]);
    if (i < 1000) {
      EXPECT_EQ(ctx, nullptr);
      continue;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->Name, "metric." + std::to_string(i));
    EXPECT_EQ(ctx->Host, "host" + std::to_string(i % 3));
    std::vector<std::string> tags = ctx->Tags;
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"a:1", "b:" + std::to_string(i % 7)}));
  }
}

}  // namespace
}  // namespace kelvane::aggregator
