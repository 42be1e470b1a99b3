// Security identities and file rights of the host, in place of the
// Windows token, SID and ACL functions.
//
// An identity is a user or a group of the host, written in the usual
// text form of security identifiers: users as "S-1-22-1-<uid>", groups as
// "S-1-22-2-<gid>", and everyone as "S-1-1-0". The rights on a file are
// its owner, its group and its mode bits; seen as an access list they are
// up to three entries (owner, group, everyone) with the read, write and
// execute rights their mode bits give. "Elevated" means running as root.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::platform::security {

struct Sid {
  enum class Kind : uint8_t { User = 1, Group = 2, Everyone = 3 };
  Kind kind = Kind::User;
  uint32_t id = 0;  // uid or gid; 0 for everyone

  static Sid User(uint32_t uid) { return {Kind::User, uid}; }
  static Sid Group(uint32_t gid) { return {Kind::Group, gid}; }
  static Sid Everyone() { return {Kind::Everyone, 0}; }

  // "S-1-22-1-1000", "S-1-22-2-100", "S-1-1-0".
  std::string String() const;
  // Number of sub-authorities in the text form (2 for users and groups,
  // 1 for everyone); the binary length is 8 + 4 per sub-authority.
  uint32_t SubAuthorityCount() const { return kind == Kind::Everyone ? 1 : 2; }
  uint32_t Length() const { return 8 + 4 * SubAuthorityCount(); }

  friend bool operator==(const Sid&, const Sid&) = default;
};

// Parses the text form written by Sid::String. Anything else, including
// identities this host cannot hold, is an error.
[[nodiscard]] std::expected<Sid, util::Error> ParseSid(std::string_view text);

// Rights of one entry.
constexpr uint32_t kRightRead = 4;
constexpr uint32_t kRightWrite = 2;
constexpr uint32_t kRightExecute = 1;

struct Entry {
  Sid sid;
  uint32_t rights = 0;  // kRight* bits
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct FileRights {
  Sid owner;
  Sid group;
  uint32_t mode = 0;           // permission bits (07777)
  std::vector<Entry> entries;  // owner, group, everyone; entries without rights are left out
};

// The rights model for an owner, a group and mode bits.
FileRights RightsFromMode(uint32_t uid, uint32_t gid, uint32_t mode);

// Rights of the file at `path` (symbolic links are followed). A path that
// holds a NUL character is refused.
[[nodiscard]] std::expected<FileRights, util::Error> GetFileRights(std::string_view path);
// Rights of an open file: no gap between the check and the use.
[[nodiscard]] std::expected<FileRights, util::Error> GetFileRightsOfFd(int fd);

// The user the process runs as (its effective uid).
Sid CurrentUser();
// Whether the process runs with full rights (effective uid 0).
bool IsElevated();

}  // namespace kelvane::platform::security
