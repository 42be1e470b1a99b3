/*
 * Reads a host name from the file given in the options, strips the white space around it and
 * validates it. A missing option, a file that can't be opened or read, an oversized file and an
 * invalid name each come back as an error, so the caller can go on to its next source.
 */
#include "pkg/util/hostname/file/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/config/derived.h"
#include "pkg/util/strfmt.h"

namespace kelvane::file {

namespace {

// A host name is one line; anything far longer is not a host-name file.
constexpr std::streamsize kMaxFileSize = 64 * 1024;

std::string TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::expected<std::string, util::Error> HostnameProvider(const util::Context&, const hostname::Options* options) {
  const cascara::Value* value = nullptr;
  if (options) {
    if (auto it = options->find("filename"); it != options->end()) value = &it->second;
  }
  if (!value) {
    return std::unexpected(util::Error("'file' hostname provider requires a 'filename' field in options"));
  }
  const std::string path = value->String();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(util::Errorf("Could not read hostname from %s: %v", path, util::Error(std::strerror(errno))));
  }
  std::string content(static_cast<size_t>(kMaxFileSize) + 1, '\0');
  // One byte more than the limit is asked for, so a file of 65536 bytes passes and one of 65537 is
  // refused without reading the rest.
  in.read(content.data(), kMaxFileSize + 1);
  // A short file sets the end and fail bits, which is normal here; bad() tells a broken read from
  // that.
  if (in.bad()) {
    return std::unexpected(util::Errorf("Could not read hostname from %s: %v", path, util::Error("read failed")));
  }
  content.resize(static_cast<size_t>(in.gcount()));
  if (content.size() > static_cast<size_t>(kMaxFileSize)) {
    return std::unexpected(util::Errorf("Could not read hostname from %s: %v", path,
                                        util::Errorf("file is larger than %d bytes", kMaxFileSize)));
  }
  std::string name = TrimSpace(content);
  if (auto err = config::ValidHostname(name)) return std::unexpected(err);
  return name;
}

}  // namespace kelvane::file
