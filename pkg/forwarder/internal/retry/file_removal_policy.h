// The folder tree of the retry storage: the root (owner-only), one folder
// per destination domain, and the clean-up done once at start.
//
//   auto policy = FileRemovalPolicy::NewFileRemovalPolicy(root, outdated_days);
//   auto removed = (*policy)->RemoveOutdatedFiles();
//   auto folder = (*policy)->RegisterDomain(domain);     // for each destination
//   ... BuildTransactionRetryQueue(..., *folder, ...)
//   auto gone = (*policy)->RemoveUnknownDomains();       // once all are registered
//
// A domain's folder is named by the MD5 digest (32 lower-case hexadecimal
// digits) of its name with the agent version taken out of a versioned
// intake host ("https://2-19-1-viz.agent.kelvane.com" and
// "https://2-20-0-viz.agent.kelvane.com" share one folder), so an upgrade
// finds the retry files of the previous version. Callers may pass the
// domain before or after the version rewrite; they must be consistent
// between runs.
//
// Used only by the task that builds the forwarder; no lock.
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/forwarder/internal/retry/retry_telemetry.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::forwarder::retry {

// The domain name with the agent version removed from a versioned intake
// host; any other name unchanged.
std::string domainWithoutAgentVersion(std::string_view domain);
// The lower-case hexadecimal MD5 digest of `text`.
std::string md5Hex(std::string_view text);

class FileRemovalPolicy {
 public:
  // Creates the root (0700) and restricts it to the current user; files
  // older than `outdatedFileInDays` days (from `clock`'s now) are outdated.
  [[nodiscard]] static std::expected<std::unique_ptr<FileRemovalPolicy>, util::Error> NewFileRemovalPolicy(
      std::string rootPath, int64_t outdatedFileInDays, const util::Clock& clock = util::RealClock());

  // The folder of the domain (not created here).
  [[nodiscard]] std::expected<std::string, util::Error> RegisterDomain(const std::string& domainName);
  // Deletes the retry files of every domain folder modified strictly before
  // the outdated time.
  [[nodiscard]] std::expected<std::vector<std::string>, util::Error> RemoveOutdatedFiles();
  // Empties (and removes, when nothing else is left) every domain folder
  // that was not registered.
  [[nodiscard]] std::expected<std::vector<std::string>, util::Error> RemoveUnknownDomains();

  const std::string& root() const { return rootPath_; }

 private:
  FileRemovalPolicy() = default;

  std::string rootPath_;
  std::set<std::string> knownDomainFolders_;
  util::Time outdatedFileTime_{};
  FileRemovalPolicyTelemetry telemetry_;
};

}  // namespace kelvane::forwarder::retry
