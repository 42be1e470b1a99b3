/*
 * Turns the configured path of each source into the files to tail. FilesToTail asks CollectFiles
 * for one source after another and cuts the combined list at the limit; CollectFiles takes an
 * existing path as it stands and otherwise expands wildcards through searchFiles, which orders the
 * matches and drops exclusions. Both routes go through checkTrusted, which compares resolved paths
 * with the roots prepared at construction. A source that fails gets the error in its status and
 * does not stop the ones after it.
 */
#include "pkg/logs/input/file/provider.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::input::file {
namespace {

constexpr std::string_view kOpenFilesLimitWarning = "open_files_limit_warning";

std::string_view BaseName(std::string_view p) {
  auto s = p.find_last_of('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

// glob has no return code for a malformed pattern, so the syntax is checked before calling it.
bool PatternIsMalformed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return true;
      ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
      // A ] directly after the [ or its negation is a member of the set, not its end: []a] is
      // complete, [] is unclosed.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return true;
      i = j;
    }
  }
  return false;
}

// The path with links and ".." resolved; the error when it cannot be.
std::expected<std::string, util::Error> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return std::unexpected(util::Errorf("could not resolve %s: %s", path, std::string(std::strerror(errno))));
  }
  return std::string(buf);
}

}  // namespace

std::vector<std::string> DefaultUntrustedRoots() {
  return {"/var/log/pods", "/var/log/containers", "/var/lib/docker/containers"};
}

std::expected<std::vector<std::string>, util::Error> Glob(const std::string& pattern) {
  if (PatternIsMalformed(pattern)) return std::unexpected(util::Error("syntax error in pattern"));
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // No match is an ordinary empty result here; searchFiles makes it an error for the source's own
  // pattern but accepts it for exclusions.
  if (rc != 0 && rc != GLOB_NOMATCH) return std::unexpected(util::Errorf("pattern expansion failed (%d)", rc));
  return out;
}

Provider::Provider(int filesLimit, config::Messages* warnings, std::vector<std::string> untrustedRoots)
    : filesLimit_(filesLimit), warnings_(warnings) {
  for (auto& r : untrustedRoots) {
    auto real = RealPath(r);
    // Roots are resolved because checkTrusted compares them with resolved paths; one that cannot
    // be resolved, such as a folder that does not exist yet, is kept as written.
    untrustedRoots_.push_back(real ? *real : r);
  }
}

util::Error Provider::checkTrusted(const config::LogSource& source, const std::string& path) const {
  if (!source.Config || !source.Config->Untrusted) return {};
  auto real = RealPath(path);
  if (!real) return real.error();
  for (const auto& root : untrustedRoots_) {
    // The slash test keeps sibling folders out: with root /var/log/pods, /var/log/pods/a.log
    // passes, while /var/log/podsx/a.log and the root itself do not.
    if (real->size() > root.size() && real->compare(0, root.size(), root) == 0 && (*real)[root.size()] == '/') {
      return {};
    }
  }
  return util::Errorf("path %s is outside the container log folders, refused for a source of an untrusted provider",
                      path);
}

std::expected<std::vector<File>, util::Error> Provider::CollectFiles(
    const std::shared_ptr<config::LogSource>& source) const {
  const std::string& path = source->Config->Path;
  struct stat st {};
  // An existing path wins over its reading as a pattern, so a file whose name contains * is taken
  // literally, and ExcludePaths is not consulted for it.
  if (::stat(path.c_str(), &st) == 0) {
    if (auto err = checkTrusted(*source, path)) return std::unexpected(err);
    return std::vector<File>{File{path, false, source}};
  }
  if (config::ContainsWildcard(path)) return searchFiles(path, source);
  return std::unexpected(util::Errorf("file %s does not exist", path));
}

std::expected<std::vector<File>, util::Error> Provider::searchFiles(
    const std::string& pattern, const std::shared_ptr<config::LogSource>& source) const {
  auto paths = Glob(pattern);
  if (!paths) return std::unexpected(util::Errorf("malformed pattern, could not find any file: %s", pattern));
  if (paths->empty()) {
    return std::unexpected(util::Errorf(
        "could not find any file matching pattern %s, check that all its subdirectories are executable", pattern));
  }
  // Reversing first makes the stable sort break ties in descending path order. From a/1.log,
  // a/2.log, b/1.log the result is a/2.log, b/1.log, a/1.log. The order decides which files
  // survive when the limit cuts the list.
  std::reverse(paths->begin(), paths->end());
  std::stable_sort(paths->begin(), paths->end(),
                   [](const std::string& a, const std::string& b) { return BaseName(a) > BaseName(b); });
  std::map<std::string, int> excluded;
  for (const auto& ex : source->Config->ExcludePaths) {
    auto matches = Glob(ex);
    if (!matches) return std::unexpected(util::Errorf("malformed exclusion pattern: %s, %s", ex, matches.error()));
    for (const auto& m : *matches) {
      log::Debugf("Adding excluded path: %s", m);
      if (++excluded[m] > 1) log::Debugf("Overlapping excluded path: %s", m);
    }
  }
  std::vector<File> out;
  for (auto& p : *paths) {
    // Exclusion comes before the trust check because one refused match fails the whole pattern; an
    // excluded path cannot cause that.
    if (excluded.contains(p)) continue;
    if (auto err = checkTrusted(*source, p)) return std::unexpected(err);
    out.push_back(File{std::move(p), true, source});
  }
  return out;
}

std::vector<File> Provider::FilesToTail(const std::vector<std::shared_ptr<config::LogSource>>& sources) {
  // Only the first call logs collection failures, which would otherwise repeat at every scan; the
  // source status is still updated each time.
  bool shouldLogErrors = shouldLogErrors_;
  shouldLogErrors_ = false;
  std::vector<File> out;
  // A negative limit becomes 0, as casting it straight to size_t would give a huge one.
  const size_t limit = filesLimit_ > 0 ? static_cast<size_t>(filesLimit_) : 0;
  for (const auto& source : sources) {
    const bool wildcard = config::ContainsWildcard(source->Config->Path);
    auto files = CollectFiles(source);
    if (!files) {
      source->Status.Error(files.error());
      if (wildcard)
        source->Messages.AddMessage(source->Config->Path,
                                    util::Sprintf("%d files tailed out of %d files matching", 0, 0));
      if (shouldLogErrors) log::Warnf("Could not collect files: %v", files.error());
      continue;
    }
    // Earlier sources use up the limit first: with limit 3 and sources of 2 and 4 matches, the
    // second reports 1 of 4.
    size_t taken = 0;
    for (auto& f : *files) {
      if (out.size() >= limit) break;
      out.push_back(f);
      ++taken;
    }
    if (warnings_ != nullptr) {
      if (out.size() < limit) {
        warnings_->RemoveMessage(std::string(kOpenFilesLimitWarning));
      } else {
        warnings_->AddMessage(
            std::string(kOpenFilesLimitWarning),
            util::Sprintf("The limit on the maximum number of files in use (%d) has been reached. Increase this limit "
                          "(thanks to the attribute logs_config.open_files_limit in zephrel.yaml) or decrease the "
                          "number of tailed file.",
                          filesLimit_));
      }
    }
    if (wildcard) {
      source->Messages.AddMessage(source->Config->Path,
                                  util::Sprintf("%d files tailed out of %d files matching", taken, files->size()));
    }
  }
  if (out.size() == limit) log::Warn("Reached the limit on the maximum number of files in use: ", filesLimit_);
  return out;
}

}  // namespace kelvane::logs::input::file
