#include "pkg/pidfile/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/util/process_alive.h"
#include "pkg/util/strfmt.h"

namespace kelvane::pidfile {
namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// The process ID the file holds: its content without surrounding blanks,
// as a decimal number. Nothing for a file that cannot be read or holds
// anything else.
std::optional<long> ReadPID(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A pid file is a few bytes; read no more than a page of it.
  char chunk[4096];
  in.read(chunk, sizeof chunk);
  const std::string content = Trim(std::string_view(chunk, static_cast<size_t>(in.gcount())));
  long pid = 0;
  auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), pid);
  if (content.empty() || ec != std::errc() || end != content.data() + content.size()) return std::nullopt;
  return pid;
}

}  // namespace

bool isProcess(long pid) { return util::ProcessAlive(pid); }

util::Error WritePIDFor(std::string_view path, int pid, std::string_view program) {
  const std::string p(path);
  if (std::optional<long> old = ReadPID(p); old && isProcess(*old)) {
    return util::Errorf("Pidfile already exists, please check %s isn't running or remove %s", program, path);
  }

  const std::filesystem::path fp(p);
  if (fp.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(fp.parent_path(), ec);
    if (ec) return util::Errorf("mkdir %s: %s", fp.parent_path().string(), ec.message());
    ::chmod(fp.parent_path().c_str(), 0755);
  }

  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::Errorf("open %s: %s", path, std::strerror(errno));
  const std::string text = std::to_string(pid);
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return util::Errorf("write %s: %s", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return util::Errorf("close %s: %s", path, std::strerror(errno));
  return {};
}

bool RemovePIDFor(std::string_view path, long pid) {
  const std::string p(path);
  if (p.empty() || ReadPID(p) != pid) return false;
  return ::unlink(p.c_str()) == 0;
}

bool RemovePID(std::string_view path) { return RemovePIDFor(path, static_cast<long>(::getpid())); }

util::Error WritePID(std::string_view path) { return WritePIDFor(path, static_cast<int>(::getpid()), ProgramPath()); }

}  // namespace kelvane::pidfile
