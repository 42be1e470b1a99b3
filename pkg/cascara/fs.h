// The file-system abstraction the store finds, reads and writes files
// through. `OsFs` is the operating system's; tests may substitute another.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::cascara {

class Fs {
 public:
  virtual ~Fs() = default;
  // No error when the status of the path can be read (it exists).
  virtual util::Error Stat(const std::string& path) const = 0;
  [[nodiscard]] virtual std::expected<std::string, util::Error> ReadFile(const std::string& path) const = 0;
  // Writes the whole file with permissions 0644. With `exclusive` the file
  // must not exist yet (created atomically); otherwise it is created or
  // emptied first.
  virtual util::Error WriteFile(const std::string& path, std::string_view data, bool exclusive) = 0;
};

// Returned by an exclusive WriteFile when the path exists already.
class FileExistsError : public util::ErrorNode {
 public:
  explicit FileExistsError(std::string path) : path(std::move(path)) {}
  std::string Message() const override { return "open " + path + ": file exists"; }
  std::string path;
};

std::shared_ptr<Fs> OsFs();

}  // namespace kelvane::cascara
