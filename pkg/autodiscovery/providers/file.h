// The file config provider: check configurations from folders on disk.
// Each YAML file directly in a search folder, and each YAML file in a
// "<integration>.d" sub-folder (one level deep), is one configuration
// named after the integration; "*.default" files are used only when no
// other file configures the integration; "metrics.yaml" in a ".d" folder
// holds JMX metrics. Never polled: edits reach the agent at restart.
//
//   providers::FileConfigProvider p({"/etc/kelvane/conf.d", "/opt/kelvane/conf.d", ""}, ignoreAutoconf);
//   auto configs = p.Collect(ctx);
//   for (auto& [check, err] : p.Errors()) ...   // the files that failed, by check name
#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "pkg/autodiscovery/providers/provider.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::providers {

class FileConfigProvider final : public ConfigProvider {
 public:
  // `ignoreAutoconf`: the integrations whose "auto_conf.yaml" is skipped.
  FileConfigProvider(std::vector<std::string> paths, std::vector<std::string> ignoreAutoconf);

  std::expected<std::vector<integration::Config>, util::Error> Collect(const util::Context& ctx) override;
  std::map<std::string, ErrorMsgSet> GetConfigErrors() override { return {}; }
  std::expected<bool, util::Error> IsUpToDate(const util::Context&) override { return false; }
  std::string String() const override { return "file"; }

  // The error text of each integration's last invalid file (a copy).
  std::map<std::string, std::string> Errors() const;

 private:
  struct Entry;
  struct Folder;
  Folder ReadFolder(const std::string& parent, const std::string& name);
  Entry ReadEntry(const std::string& folder, const std::string& fileName, const std::string& integration);

  const std::vector<std::string> paths_;
  const std::vector<std::string> ignoreAutoconf_;
  mutable util::Mutex mu_;
  std::map<std::string, std::string> errors_ GUARDED_BY(mu_);
};

// Reads one check-configuration file. On error nothing of the config may
// be used.
[[nodiscard]] std::expected<integration::Config, util::Error> GetIntegrationConfigFromFile(const std::string& name,
                                                                                           const std::string& path);

}  // namespace kelvane::providers
