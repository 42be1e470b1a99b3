#include "platform/security/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::platform::security {

std::string Sid::String() const {
  switch (kind) {
    case Kind::User: return "S-1-22-1-" + std::to_string(id);
    case Kind::Group: return "S-1-22-2-" + std::to_string(id);
    case Kind::Everyone: return "S-1-1-0";
  }
  return "S-1-0-0";
}

std::expected<Sid, util::Error> ParseSid(std::string_view text) {
  if (text == "S-1-1-0") return Sid::Everyone();
  Sid::Kind kind;
  std::string_view rest;
  if (text.starts_with("S-1-22-1-")) {
    kind = Sid::Kind::User;
    rest = text.substr(9);
  } else if (text.starts_with("S-1-22-2-")) {
    kind = Sid::Kind::Group;
    rest = text.substr(9);
  } else {
    return std::unexpected(util::Errorf("invalid security identifier %q", text));
  }
  uint32_t id = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size()) {
    return std::unexpected(util::Errorf("invalid security identifier %q", text));
  }
  return Sid{kind, id};
}

FileRights RightsFromMode(uint32_t uid, uint32_t gid, uint32_t mode) {
  FileRights r;
  r.owner = Sid::User(uid);
  r.group = Sid::Group(gid);
  r.mode = mode & 07777;
  const uint32_t owner = (mode >> 6) & 7, group = (mode >> 3) & 7, other = mode & 7;
  if (owner) r.entries.push_back({r.owner, owner});
  if (group) r.entries.push_back({r.group, group});
  if (other) r.entries.push_back({Sid::Everyone(), other});
  return r;
}

std::expected<FileRights, util::Error> GetFileRights(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(util::Errorf("invalid file name %q: it holds a NUL character", path));
  }
  struct stat st{};
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    int e = errno;
    return std::unexpected(util::Errorf("stat %s: %s", p, std::strerror(e)));
  }
  return RightsFromMode(st.st_uid, st.st_gid, st.st_mode);
}

std::expected<FileRights, util::Error> GetFileRightsOfFd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    return std::unexpected(util::Errorf("fstat: %s", std::strerror(e)));
  }
  return RightsFromMode(st.st_uid, st.st_gid, st.st_mode);
}

Sid CurrentUser() { return Sid::User(static_cast<uint32_t>(::geteuid())); }

bool IsElevated() { return ::geteuid() == 0; }

}  // namespace kelvane::platform::security
