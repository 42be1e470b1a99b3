// The capture file of the statsd traffic capture, and the few file-system
// steps its writer takes.
//
// Layout (all integers little-endian), compressed or not (a compressed
// capture is these bytes through one zstd stream):
//
//   D4 74 D0 60 | F0+version | FF 00 00           8-byte header, version 3
//   { u32 N | N bytes: one UnixZepstatsdMsg }*     the records
//   00 00 00 00                                    end of the records
//   S bytes: one TaggerState                       (S may be 0)
//   u32 S
//
//   std::string rec;
//   AppendRecord(rec, {.Timestamp = ns, .Payload = datagram});
//   auto loc = OpenLocation(dir, /*given=*/true);  // the folder, opened once
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/util/error.h"

namespace kelvane::zepstatsd::replay {

inline constexpr uint8_t kHeader[8] = {0xD4, 0x74, 0xD0, 0x60, 0xF3, 0xFF, 0x00, 0x00};
inline constexpr int kFormatVersion = 3;
inline constexpr uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// One received datagram as the writer records it (the fields of
// UnixZepstatsdMsg); the bytes stay where they were received.
struct UnixZepstatsdMsgView {
  int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  std::string_view Payload;
  int32_t Pid = 0;
  std::string_view Ancillary;
};

// The protobuf encoding of `m` (payloadSize and ancillarySize are the
// lengths of the two byte fields), as libprotobuf writes it.
size_t EncodedSize(const UnixZepstatsdMsgView& m);
// Appends the encoding of `m` before its payload (`head`), and what
// follows the payload (`tail`), so that the payload is written from where
// it lies: head + payload + tail is the encoding.
void EncodeAround(const UnixZepstatsdMsgView& m, std::string& head, std::string& tail);
// Appends the u32 length and the encoding: one record of the file.
void AppendRecord(std::string& out, const UnixZepstatsdMsgView& m);

// Whether `b` starts with a capture header (the magic, the high four bits
// of byte 4 set, FF 00 00): the "zephrel/capture" type's matcher.
bool IsCaptureHeader(std::string_view b);

// A file descriptor closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A capture folder, opened once: the file is created in it by descriptor,
// so a folder swapped for a symbolic link after the checks cannot redirect
// the write.
struct Location {
  std::string path;
  UniqueFd dir;
};

// Opens and checks the folder `path`. `given`: the caller named it (it
// must exist and grant write to others); else it is created with its
// missing parents (0755) when absent. A symbolic link is "not a
// directory". Errors are logged at error level and returned, as
// "specified location does not exist: %v ", "specified location is not a
// directory: %v ", "specified location (%v) is not world writable: %v".
[[nodiscard]] std::expected<Location, util::Error> OpenLocation(const std::string& path, bool given);

// "drwxrwxrwt": the permission bits as Go's file modes print them.
std::string ModeString(uint32_t mode);
// "no such file or directory": an errno as this system's messages write it.
std::string ErrnoText(int err);

}  // namespace kelvane::zepstatsd::replay
