#include "pkg/forwarder/internal/retry/file_removal_policy.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "pkg/forwarder/internal/retry/retry_files.h"
#include "pkg/util/filesystem/filesystem.h"
#include "pkg/util/strfmt.h"

namespace kelvane::forwarder::retry {
namespace {

using DeletedFn = std::function<std::expected<std::vector<std::string>, util::Error>(const std::string&)>;

// Deletes the retry files of `folder` that pass `test`; failures are
// gathered and the other files still tried.
std::expected<std::vector<std::string>, util::Error> removeRetryFiles(
    const std::string& folder, const std::function<bool(const RetryFileInfo&)>& test) {
  auto files = listRetryFiles(folder);
  if (!files) return std::unexpected(files.error());
  std::vector<std::string> deleted;
  std::string failures;
  for (const auto& f : *files) {
    if (!test(f)) continue;
    if (::unlink(f.path.c_str()) != 0) {
      if (!failures.empty()) failures += "; ";
      failures += util::Sprintf("remove %s: %s", f.path, std::strerror(errno));
      continue;
    }
    deleted.push_back(f.path);
  }
  if (!failures.empty()) return std::unexpected(util::Errorf("cannot remove retry files: %s", failures));
  return deleted;
}

}  // namespace

std::string domainWithoutAgentVersion(std::string_view domain) {
  static const re2::RE2 versioned(R"(^([A-Za-z][A-Za-z0-9+.\-]*://)\d+-\d+-\d+-([A-Za-z0-9\-]+\.agent\.))");
  std::string out(domain);
  re2::RE2::Replace(&out, versioned, R"(\1\2)");
  return out;
}

std::string md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

std::expected<std::unique_ptr<FileRemovalPolicy>, util::Error> FileRemovalPolicy::NewFileRemovalPolicy(
    std::string rootPath, int64_t outdatedFileInDays, const util::Clock& clock) {
  if (auto err = mkdirAllOwnerOnly(rootPath)) return std::unexpected(err);
  auto perm = filesystem::NewPermission();
  if (!perm) return std::unexpected(perm.error());
  if (auto err = perm->RestrictAccessToUser(rootPath)) return std::unexpected(err);
  std::unique_ptr<FileRemovalPolicy> p(new FileRemovalPolicy());
  p->rootPath_ = std::move(rootPath);
  p->telemetry_.setNewRemovalPolicyCount(1);
  p->outdatedFileTime_ = clock.Now() - std::chrono::hours(24) * outdatedFileInDays;
  return p;
}

std::expected<std::string, util::Error> FileRemovalPolicy::RegisterDomain(const std::string& domainName) {
  std::string folder = rootPath_ + "/" + md5Hex(domainWithoutAgentVersion(domainName));
  knownDomainFolders_.insert(folder);
  telemetry_.setRegisteredDomainCount(static_cast<int64_t>(knownDomainFolders_.size()), domainName);
  return folder;
}

namespace {

std::expected<std::vector<std::string>, util::Error> forEachDomainPath(const std::string& root, const DeletedFn& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return std::unexpected(util::Errorf("open %s: %s", root, std::strerror(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (auto* ent = ::readdir(dir.get())) {
    std::string name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::lstat((root + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  if (errno != 0) return std::unexpected(util::Errorf("read %s: %s", root, std::strerror(errno)));
  std::sort(names.begin(), names.end());
  std::vector<std::string> all;
  for (const auto& name : names) {
    auto deleted = fn(root + "/" + name);
    if (!deleted) return std::unexpected(deleted.error());
    all.insert(all.end(), deleted->begin(), deleted->end());
  }
  return all;
}

}  // namespace

std::expected<std::vector<std::string>, util::Error> FileRemovalPolicy::RemoveOutdatedFiles() {
  const auto limit = outdatedFileTime_;
  auto r = forEachDomainPath(rootPath_, [&](const std::string& folder) {
    return removeRetryFiles(folder, [&](const RetryFileInfo& f) { return f.modTime < limit; });
  });
  telemetry_.setOutdatedFilesCount(r ? static_cast<int64_t>(r->size()) : 0);
  return r;
}

std::expected<std::vector<std::string>, util::Error> FileRemovalPolicy::RemoveUnknownDomains() {
  auto r = forEachDomainPath(rootPath_,
                             [&](const std::string& folder) -> std::expected<std::vector<std::string>, util::Error> {
                               if (knownDomainFolders_.contains(folder)) return std::vector<std::string>{};
                               auto deleted = removeRetryFiles(folder, [](const RetryFileInfo&) { return true; });
                               if (!deleted) return deleted;
                               // A folder that still holds other files stays.
                               ::rmdir(folder.c_str());
                               return deleted;
                             });
  telemetry_.setFilesFromUnknownDomainCount(r ? static_cast<int64_t>(r->size()) : 0);
  return r;
}

}  // namespace kelvane::forwarder::retry
