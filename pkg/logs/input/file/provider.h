// Resolves file sources to the files to tail: a plain path, or a wildcard
// pattern minus exclusions, within a global limit on open files.
//
//   file::Provider p(100, &globalWarnings);
//   auto files = p.CollectFiles(source);          // or an error such as "file %s does not exist"
//   std::vector<file::File> all = p.FilesToTail(activeSources);
//
// Sources whose configuration is marked untrusted only reach files that,
// once links and ".." are resolved, lie under the container log folders.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/input/file/file.h"
#include "pkg/util/error.h"

namespace kelvane::logs::input::file {

// The folders an untrusted source may read from.
std::vector<std::string> DefaultUntrustedRoots();

class Provider {
 public:
  // `warnings`: the logs agent's global warnings, may be null.
  Provider(int filesLimit, config::Messages* warnings,
           std::vector<std::string> untrustedRoots = DefaultUntrustedRoots());

  [[nodiscard]] std::expected<std::vector<File>, util::Error> CollectFiles(
      const std::shared_ptr<config::LogSource>& source) const;
  // At most the limit, earlier sources first.
  std::vector<File> FilesToTail(const std::vector<std::shared_ptr<config::LogSource>>& sources);

 private:
  [[nodiscard]] std::expected<std::vector<File>, util::Error> searchFiles(
      const std::string& pattern, const std::shared_ptr<config::LogSource>& source) const;
  [[nodiscard]] util::Error checkTrusted(const config::LogSource& source, const std::string& path) const;

  int filesLimit_;
  bool shouldLogErrors_ = true;
  config::Messages* warnings_;
  std::vector<std::string> untrustedRoots_;
};

// Expands a glob pattern; matches in lexical order. An unclosed bracket or
// a trailing backslash is a malformed pattern.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> Glob(const std::string& pattern);

}  // namespace kelvane::logs::input::file
