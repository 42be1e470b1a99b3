/*
 * Checks that the static collector sends its tags at detection and not again on a pull, that it
 * declines off Fargate, and that it registers under its name and priority. Each detection case
 * gets a configuration of its own, so the global one stays unchanged.
 */
#include "pkg/tagger/collectors/static/static.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"

namespace kelvane::tagger::collectors {
namespace {

std::shared_ptr<config::Config> Settings(bool fargate) {
  auto cfg = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
  config::InitConfig(*cfg);
  cfg->Set("eks_fargate", fargate);
  cfg->Set("tags", std::vector<std::string>{"team:a", "env:prod"});
  return cfg;
}

TEST(StaticCollector, FilesTheConfiguredTagsOnFargateOnly) {
  auto on = Settings(true);
  // The collector keeps a bare pointer, so `on` has to outlive it.
  StaticCollector c(on.get());
  TagInfoChan out(2);
  ASSERT_EQ(c.Detect(util::Background(), &out).value(), PullCollection);
  auto batch = out.TryRecv();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].Source, "static");
  EXPECT_EQ((*batch)[0].Entity, kGlobalEntity);
  EXPECT_EQ((*batch)[0].LowCardTags, (std::vector<std::string>{"team:a", "env:prod"}));
  EXPECT_FALSE(c.Pull(util::Background()));
  EXPECT_FALSE(out.TryRecv());  // filed once

  auto off = Settings(false);
  StaticCollector skipped(off.get());
  TagInfoChan none(2);
  EXPECT_EQ(skipped.Detect(util::Background(), &none).value(), NoCollection);
  EXPECT_FALSE(none.TryRecv());
}

TEST(StaticCollector, RegistersWithTheOrchestratorPriority) {
  RegisterStaticCollector();
  // The second call must be harmless; the checks below look at the state after both.
  RegisterStaticCollector();
  EXPECT_TRUE(DefaultCatalog().contains("static"));
  EXPECT_EQ(PriorityOf("static"), NodeOrchestrator);
}

}  // namespace
}  // namespace kelvane::tagger::collectors
