/*
 * Builds the bytes of capture records and opens the folder a capture is written to. AppendRecord
 * writes the length from EncodedSize, then has EncodeAround lay the fields around the payload, so
 * the size calculation and the encoder must change together. IsCaptureHeader is the test the
 * reader applies to loaded contents. OpenLocation checks the folder through its open descriptor
 * and passes that on in a UniqueFd, with ErrnoText and ModeString wording its errors.
 */
#include "pkg/zepstatsd/replay/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "pkg/schema/wire.h"
#include "pkg/util/log/log.h"

namespace kelvane::zepstatsd::replay {
namespace {

// Low seven bits go first, with the high bit set while more follow: 300 becomes AC 02, and 0 still
// takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// int32 fields are sign-extended to 64 bits, as libprotobuf writes them.
uint64_t Int32Varint(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

}  // namespace

// Mirrors EncodeAround field by field; each leading 1 is a one-byte tag. A five-byte payload with
// the other fields unset gives 2 + 2 + 5 = 9. A negative Pid takes 11 bytes with its tag, because
// it is sign-extended.
size_t EncodedSize(const UnixZepstatsdMsgView& m) {
  size_t s = 0;
  if (m.Timestamp != 0) s += 1 + schema::Sov(static_cast<uint64_t>(m.Timestamp));
  if (!m.Payload.empty()) {
    s += 1 + schema::Sov(Int32Varint(static_cast<int32_t>(m.Payload.size())));
    s += 1 + schema::Sov(m.Payload.size()) + m.Payload.size();
  }
  if (m.Pid != 0) s += 1 + schema::Sov(Int32Varint(m.Pid));
  if (!m.Ancillary.empty()) {
    s += 1 + schema::Sov(Int32Varint(static_cast<int32_t>(m.Ancillary.size())));
    s += 1 + schema::Sov(m.Ancillary.size()) + m.Ancillary.size();
  }
  return s;
}

// A tag is the field number shifted left by 3, plus the wire type: 0x1A is field 3,
// length-delimited. `head` ends with the payload's length, so the payload bytes must follow it
// directly.
void EncodeAround(const UnixZepstatsdMsgView& m, std::string& head, std::string& tail) {
  if (m.Timestamp != 0) {
    head.push_back(0x08);
    PutVarint(head, static_cast<uint64_t>(m.Timestamp));
  }
  if (!m.Payload.empty()) {
    head.push_back(0x10);
    PutVarint(head, Int32Varint(static_cast<int32_t>(m.Payload.size())));
    head.push_back(0x1A);
    PutVarint(head, m.Payload.size());
  }
  if (m.Pid != 0) {
    tail.push_back(0x20);
    PutVarint(tail, Int32Varint(m.Pid));
  }
  if (!m.Ancillary.empty()) {
    tail.push_back(0x28);
    PutVarint(tail, Int32Varint(static_cast<int32_t>(m.Ancillary.size())));
    tail.push_back(0x32);
    PutVarint(tail, m.Ancillary.size());
    tail.append(m.Ancillary);
  }
}

// `out` doubles as the head, which puts the fields right behind the length. The view needs at
// least one set field, since a length of 0 marks the end of the records.
void AppendRecord(std::string& out, const UnixZepstatsdMsgView& m) {
  PutU32(out, static_cast<uint32_t>(EncodedSize(m)));
  std::string tail;
  EncodeAround(m, out, tail);
  out.append(m.Payload);
  out.append(tail);
}

// Accepts whatever version the low four bits of byte 4 hold; judging it is left to the reader.
bool IsCaptureHeader(std::string_view b) {
  if (b.size() < 8) return false;
  const auto* u = reinterpret_cast<const uint8_t*>(b.data());
  return u[0] == kHeader[0] && u[1] == kHeader[1] && u[2] == kHeader[2] && u[3] == kHeader[3] &&
         (u[4] & 0xF0) == 0xF0 && u[5] == 0xFF && u[6] == 0x00 && u[7] == 0x00;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Type and special bits come first as letters, then nine permission places: 040755 gives
// "drwxr-xr-x", and 041777 gives "dtrwxrwxrwx".
std::string ModeString(uint32_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s += 'd';
  if (S_ISLNK(mode)) s += 'L';
  if (S_ISFIFO(mode)) s += 'p';
  if (S_ISSOCK(mode)) s += 'S';
  if ((mode & S_ISUID) != 0) s += 'u';
  if ((mode & S_ISGID) != 0) s += 'g';
  if (S_ISCHR(mode)) s += 'c';
  if ((mode & S_ISVTX) != 0) s += 't';
  if (S_ISBLK(mode)) s += 'D';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-';
  return s;
}

namespace {

// mkdir -p with 0755 for every folder it makes.
util::Error MkdirAll(const std::string& path) {
  if (path.empty()) return util::Error("mkdir : no such file or directory");
  // Starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b". EEXIST passes even for a
  // non-directory, which the OpenDir that follows refuses.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return util::Error("mkdir " + part + ": " + ErrnoText(errno));
    }
  }
  return {};
}

int OpenDir(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::expected<Location, util::Error> OpenLocation(const std::string& path, bool given) {
  const std::string shown = given ? path : "";
  int fd = OpenDir(path);
  if (fd < 0 && errno == ENOENT) {
    if (given) {
      return std::unexpected(
          log::Errorf("specified location does not exist: %v ", "stat " + path + ": no such file or directory"));
    }
    if (util::Error err = MkdirAll(path)) return std::unexpected(err);
    fd = OpenDir(path);
  }
  if (fd < 0) {
    // Saved first, because building the messages may change errno.
    const int err = errno;
    if (err == ENOTDIR || err == ELOOP) {
      return std::unexpected(log::Errorf("specified location is not a directory: %v ", shown));
    }
    return std::unexpected(util::Error("open " + path + ": " + ErrnoText(err)));
  }
  // Owns the descriptor from here on, so the error returns below close it.
  Location loc{path, UniqueFd(fd)};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(util::Error("stat " + path + ": " + ErrnoText(errno)));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(log::Errorf("specified location is not a directory: %v ", shown));
  }
  // Applies to a folder the caller named; one created here with 0755 would not pass.
  if (given && (st.st_mode & 0002) == 0) {
    return std::unexpected(
        log::Errorf("specified location (%v) is not world writable: %v", path, ModeString(st.st_mode)));
  }
  return loc;
}

}  // namespace kelvane::zepstatsd::replay
