// Volume usage and owner-only access to files and folders.
//
//   filesystem::Disk disk;
//   auto usage = disk.GetUsage("/var/lib/kelvane");   // Total, Available (bytes)
//
//   auto perm = filesystem::NewPermission();
//   if (perm) err = perm->RestrictAccessToUser("/var/lib/kelvane/transactions_to_retry");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::filesystem {

struct DiskUsage {
  uint64_t Total = 0;      // bytes of the volume
  uint64_t Available = 0;  // bytes free for the calling user (quotas and reserved blocks honoured)
};

class Disk {
 public:
  // The usage of the volume that holds `path`, or the system's error.
  [[nodiscard]] std::expected<DiskUsage, util::Error> GetUsage(std::string_view path) const;
};

// Who keeps access to a restricted file: the user that runs the process
// and the system's administrators (here: the superuser, who stands for both
// the Administrators group and the local system account).
class Permission {
 public:
  // Gives the file or folder at `path` to the current user alone: the
  // owner becomes the current user (when it is not already), the group
  // and others lose every access, the owner gets read and write (and
  // search on folders, execute where it had it), and extended access
  // lists are removed so that the mode is the whole story. A folder
  // closed this way keeps every other user out of what it holds.
  util::Error RestrictAccessToUser(std::string_view path) const;

  uid_t current_user() const { return currentUser_; }

 private:
  friend std::expected<Permission, util::Error> NewPermission();
  uid_t currentUser_ = 0;
};

[[nodiscard]] std::expected<Permission, util::Error> NewPermission();

}  // namespace kelvane::filesystem
