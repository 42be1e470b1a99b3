#include "pkg/util/kubernetes/owners.h"

#include <gtest/gtest.h>

namespace kelvane::kubernetes {
namespace {

struct Case {
  const char* name;
  const char* deployment;
  const char* cronjob;
};

TEST(OwnersTest, GeneratedSuffixesGiveTheOwner) {
  for (const Case& c : std::vector<Case>{
           {"redis-7d4b8c9f5", "redis", ""},
           {"web-5d6f7", "web", ""},
           {"viz-api-1234567", "viz-api", "viz-api"},  // digits only: both sets accept it
           {"web-abc", "", ""},                        // "a" is in neither set
           {"web-12", "", ""},                         // 2 bytes
           {"web-", "", ""},
           {"web", "", ""},
           {"web-5d0", "", ""},  // a letter with 0
           {"web-5d1", "", ""},
           {"web-5d3", "", ""},
           {"web-BCD", "", ""},  // upper case
           {"web-bcd", "web", ""},
           {"backup-271", "backup", "backup"},
           {"backup-16a", "", ""},
           {"backup-1", "", ""},
           {"-271", "", ""},
           {"a-b-271", "a-b", "a-b"},
           {"web-5d6", "web", ""},         // three characters are enough
           {"api-1234567", "api", "api"},  // digits name a deployment too
           {"db-migrate-2", "", ""},       // one digit names no cron job
       }) {
    EXPECT_EQ(ParseDeploymentForReplicaSet(c.name), c.deployment) << c.name;
    EXPECT_EQ(ParseCronJobForJob(c.name), c.cronjob) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::kubernetes
