/*
 * Finds the folder of the running program and the absolute path of a command. Folder lookups start
 * from the link target of /proc/self/exe, held in kStartPath, or from the path a test has set
 * under test_mu; path() then resolves links and Dir cuts off the last element. Command lookups use
 * none of that state: ResolvePath tests candidates with CheckExecutable and makes the first match
 * absolute.
 */
#include "pkg/util/executable/executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::executable {
namespace {

struct ProgramPath {
  std::string path;
  util::Error err;
};

// Cleans a path lexically: no repeated separators, no "." elements, ".."
// folded where it can be.
std::string Clean(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

ProgramPath ReadProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return {"", util::Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno))};
  // readlink writes no terminating zero, so the text is built from the returned length.
  return {Clean(std::string(buf, static_cast<size_t>(n))), {}};
}

// Read once, when the process starts.
const ProgramPath kStartPath = ReadProgramPath();

std::mutex test_mu;
std::string test_path;

ProgramPath Current() {
  std::lock_guard lock(test_mu);
  if (!test_path.empty()) return {Clean(test_path), {}};
  return kStartPath;
}

std::string Dir(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::expected<std::string, util::Error> path(bool allow_link_failure) {
  ProgramPath prog = Current();
  if (prog.err) return std::unexpected(prog.err);
  std::error_code ec;
  auto resolved = std::filesystem::canonical(prog.path, ec);
  if (ec) {
    // canonical fails when the path or a link target does not exist; the tolerant caller then gets
    // the cleaned but unresolved path.
    if (allow_link_failure) return prog.path;
    return std::unexpected(util::Error("lstat " + prog.path + ": " + ec.message()));
  }
  return resolved.string();
}

util::Error CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return util::Error(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return util::Error("is a directory");
  // One execute bit, whether for owner, group or others, is enough to pass.
  if ((st.st_mode & 0111) == 0) return util::Error("permission denied");
  return {};
}

}  // namespace

std::expected<std::string, util::Error> Folder() {
  auto p = path(false);
  if (!p) return std::unexpected(p.error());
  return Dir(*p);
}

std::expected<std::string, util::Error> FolderAllowSymlinkFailure() {
  auto p = path(true);
  if (!p) return std::unexpected(p.error());
  return Dir(*p);
}

std::expected<std::string, util::Error> ResolvePath(std::string_view name) {
  const std::string n(name);
  std::string found;
  if (n.find('/') != std::string::npos) {
    if (auto err = CheckExecutable(n)) return std::unexpected(util::Errorf("exec: %q: %v", n, err));
    found = n;
  } else {
    const char* env = std::getenv("PATH");
    std::string list = env ? env : "";
    size_t start = 0;
    bool ok = false;
    // "<=" lets an empty last element count: with "/a:" the second round starts at 3, equal to the
    // size, and searches ".". An unset PATH likewise gives one round in ".", while an empty name
    // skips the loop and is reported as not found.
    while (!n.empty() && start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string dir = list.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + n;
      // An unset Error means the candidate is usable; a failing one is passed over without keeping
      // its reason.
      if (!CheckExecutable(candidate)) {
        found = candidate;
        ok = true;
        break;
      }
      start = end + 1;
    }
    if (!ok) return std::unexpected(util::Errorf("exec: %q: executable file not found in $PATH", n));
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(found, ec);
  if (ec) return std::unexpected(util::Error("abs " + found + ": " + ec.message()));
  // Only the text is cleaned, so a command that is a symbolic link keeps the link's own path,
  // unlike in Folder.
  return Clean(abs.string());
}

void SetProgramPathForTest(std::string p) {
  std::lock_guard lock(test_mu);
  test_path = std::move(p);
}

}  // namespace kelvane::executable
