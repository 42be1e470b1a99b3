// The cluster name and the cluster ID, looked up once and then fixed.
//
//   clustername::InstallClusterNameLookup();   // at start-up: GetClusterName uses it
//   auto id = clustername::GetClusterID();     // 36 characters, or an error
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::clustername {

using Provider = std::function<std::expected<std::string, util::Error>(const util::Context&)>;

struct clusterNameData {
  std::string clusterName;
  bool initDone = false;
  std::mutex mutex;
  std::map<std::string, Provider> providers;  // "gce", "azure", "ec2"
  std::function<std::expected<std::string, util::Error>(const util::Context&)> nodeLabel;
};
// The record with the cloud providers and the node label as sources.
std::unique_ptr<clusterNameData> newClusterNameData();

std::string getClusterName(const util::Context& ctx, clusterNameData& data, std::string_view hostname);
// Makes clustername::GetClusterName answer from the process-wide record.
void InstallClusterNameLookup();

std::expected<std::string, util::Error> GetClusterID();

// The cluster-name pattern.
bool ValidClusterName(std::string_view name);

}  // namespace kelvane::clustername
