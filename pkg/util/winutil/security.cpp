/*
 * Presents the platform layer's identity and file rights in the form of Windows security calls.
 * GetNamedSecurityInfo reads a file's rights and has AclFromRights turn them into an access list,
 * which callers then examine with GetAclInformation and GetAce. Those two return an empty error on
 * success.
 */
#include "pkg/util/winutil/security.h"

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::winutil {
namespace {

// ERROR_INVALID_PARAMETER
util::Error InvalidParameter() { return util::Error("The parameter is incorrect."); }

}  // namespace

std::expected<bool, util::Error> IsProcessElevated() { return platform::security::IsElevated(); }

std::expected<Sid, util::Error> GetSidFromUser() {
  log::Infof("Getting sidstring from user");
  // The identity goes through its text form and back, so what the caller
  // gets is exactly what the text names.
  const std::string text = platform::security::CurrentUser().String();
  auto sid = platform::security::ParseSid(text);
  if (!sid) return std::unexpected(sid.error());
  return *sid;
}

// Sizes follow the binary layout: 8 bytes for the list, and for each entry 8 plus its identity.
// Identities of 16 and 12 bytes give entries of 24 and 20 and an AclSize of 52. Read and execute
// together give the mask 0x1200A9.
Acl AclFromRights(const platform::security::FileRights& rights) {
  Acl acl;
  uint32_t size = 8;
  for (const auto& e : rights.entries) {
    AccessAllowedAce ace;
    if (e.rights & platform::security::kRightRead) ace.AccessMask |= FILE_GENERIC_READ;
    if (e.rights & platform::security::kRightWrite) ace.AccessMask |= FILE_GENERIC_WRITE;
    if (e.rights & platform::security::kRightExecute) ace.AccessMask |= FILE_GENERIC_EXECUTE;
    ace.SidStart = e.sid;
    ace.AceSize = static_cast<uint16_t>(8 + e.sid.Length());
    size += ace.AceSize;
    acl.Aces.push_back(ace);
  }
  acl.AclSize = static_cast<uint16_t>(size);
  acl.AceCount = static_cast<uint16_t>(acl.Aces.size());
  return acl;
}

std::expected<SecurityDescriptor, util::Error> GetNamedSecurityInfo(std::string_view object_name, int32_t object_type,
                                                                    uint32_t security_info) {
  if (object_type != SE_FILE_OBJECT) {
    return std::unexpected(util::Errorf("unsupported security object type %d", object_type));
  }
  auto rights = platform::security::GetFileRights(object_name);
  if (!rights) return std::unexpected(rights.error());
  SecurityDescriptor sd;
  // The flags combine, and a part not asked for stays unset. A Dacl that is set but has no entries
  // is different: it grants nothing.
  if (security_info & OWNER_SECURITY_INFORMATION) sd.Owner = rights->owner;
  if (security_info & GROUP_SECURITY_INFORMATION) sd.Group = rights->group;
  if (security_info & DACL_SECURITY_INFORMATION) sd.Dacl = AclFromRights(*rights);
  return sd;
}

util::Error GetAclInformation(const Acl* acl, AclSizeInformation* info, uint32_t information_class) {
  if (acl == nullptr || info == nullptr || information_class != AclSizeInformationClass) return InvalidParameter();
  info->AceCount = acl->AceCount;
  info->AclBytesInUse = acl->AclSize;
  info->AclBytesFree = 0;
  return {};
}

// Copies the entry out, so the result does not depend on the list's lifetime. On an error the
// target is left unchanged.
util::Error GetAce(const Acl* acl, uint32_t index, AccessAllowedAce* ace) {
  if (acl == nullptr || ace == nullptr || index >= acl->Aces.size()) return InvalidParameter();
  *ace = acl->Aces[index];
  return {};
}

}  // namespace kelvane::winutil
