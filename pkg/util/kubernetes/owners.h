// Kubernetes owner names: the deployment behind a replica set and the cron
// job behind a job, recognised by the suffixes their controllers generate.
//
//   kubernetes::ParseDeploymentForReplicaSet("web-5d8f7b6c9d");   // "web"
//   kubernetes::ParseCronJobForJob("backup-27605340");            // "backup"
#pragma once

#include <string>
#include <string_view>

namespace kelvane::kubernetes {

// The name without its pod-template-hash suffix, or "" when it has none.
std::string ParseDeploymentForReplicaSet(std::string_view name);
// The name without its numeric scheduled-time suffix, or "" when it has none.
std::string ParseCronJobForJob(std::string_view name);

}  // namespace kelvane::kubernetes
