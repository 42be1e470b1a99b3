// Who the process runs as and who may do what with a file, in the shape
// the secrets backend and the status pages use: elevation, the user's
// security identifier, and a file's owner, group and access list with
// its size information and entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/security/security.h"
#include "pkg/util/error.h"

namespace kelvane::winutil {

using Sid = platform::security::Sid;

// Object kinds and the parts of a security descriptor to read.
constexpr int32_t SE_FILE_OBJECT = 1;
constexpr uint32_t OWNER_SECURITY_INFORMATION = 1;
constexpr uint32_t GROUP_SECURITY_INFORMATION = 2;
constexpr uint32_t DACL_SECURITY_INFORMATION = 4;

// Information classes of GetAclInformation.
constexpr uint32_t AclRevisionInformation = 1;
constexpr uint32_t AclSizeInformationClass = 2;

constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACL_REVISION = 2;

// Access masks of the entries.
constexpr uint32_t FILE_GENERIC_READ = 0x120089;
constexpr uint32_t FILE_GENERIC_WRITE = 0x120116;
constexpr uint32_t FILE_GENERIC_EXECUTE = 0x1200A0;

struct AccessAllowedAce {
  uint8_t AceType = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t AceFlags = 0;
  uint16_t AceSize = 0;  // 8 + the identity's length
  uint32_t AccessMask = 0;
  Sid SidStart;
};

struct Acl {
  uint8_t AclRevision = ACL_REVISION;
  uint8_t Sbz1 = 0;
  uint16_t AclSize = 0;  // 8 + the sizes of the entries
  uint16_t AceCount = 0;
  uint16_t Sbz2 = 0;
  std::vector<AccessAllowedAce> Aces;
};

struct AclSizeInformation {
  uint32_t AceCount = 0;
  uint32_t AclBytesInUse = 0;
  uint32_t AclBytesFree = 0;
};

// The parts of a security descriptor that were asked for.
struct SecurityDescriptor {
  std::optional<Sid> Owner;
  std::optional<Sid> Group;
  std::optional<Acl> Dacl;
};

// Whether the process runs with full rights.
[[nodiscard]] std::expected<bool, util::Error> IsProcessElevated();

// The identity of the user the process runs as; the result is the
// caller's own copy.
[[nodiscard]] std::expected<Sid, util::Error> GetSidFromUser();

// The access list of a set of file rights (owner, group, everyone; an
// entry for each class of the mode bits that grants something).
Acl AclFromRights(const platform::security::FileRights& rights);

// Reads the owner, group and/or access list of a file. Only files
// (SE_FILE_OBJECT) are known; a name holding a NUL character is refused.
[[nodiscard]] std::expected<SecurityDescriptor, util::Error> GetNamedSecurityInfo(std::string_view object_name,
                                                                                  int32_t object_type,
                                                                                  uint32_t security_info);

// Size information (class AclSizeInformationClass) of an access list.
util::Error GetAclInformation(const Acl* acl, AclSizeInformation* info, uint32_t information_class);

// Entry `index` of an access list.
util::Error GetAce(const Acl* acl, uint32_t index, AccessAllowedAce* ace);

}  // namespace kelvane::winutil
