// Kubernetes owner names: the deployment behind a replica set and the cron
// job behind a job, recognised by the suffixes their controllers generate.
//
//   kubernetes::ParseDeploymentForReplicaSet("web-5d8f7b6c9d");   // "web"
//   kubernetes::ParseCronJobForJob("backup-27605340");            // "backup"
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvane::kubernetes {

// The name without its pod-template-hash suffix, or "" when it has none.
std::string ParseDeploymentForReplicaSet(std::string_view name);
// The name without its numeric scheduled-time suffix, or "" when it has none.
std::string ParseCronJobForJob(std::string_view name);

// The tag name of an owner kind ("Deployment" gives "kube_deployment"):
// ten kinds, exact and case-sensitive.
const std::map<std::string, std::string, std::less<>>& KindTagNames();

}  // namespace kelvane::kubernetes
