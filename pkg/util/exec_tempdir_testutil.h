// Tests only: a fresh folder for programs and scripts the test runs.
//
//   const std::string dir = testutil::MakeExecTempDir("kelvane-svc");  // "" on failure
//
// The system's temporary folder comes first. Where it is mounted noexec, as
// on hardened build machines, the folder is made beside the running test
// program instead: the system lets programs run from there.
#pragma once

#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::testutil {

inline std::string MakeExecTempDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::vector<fs::path> bases;
  std::error_code ec;
  if (fs::path tmp = fs::temp_directory_path(ec); !ec) bases.push_back(tmp);
  if (fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) bases.push_back(self.parent_path());
  for (const fs::path& base : bases) {
    struct statvfs st {};
    if (::statvfs(base.c_str(), &st) != 0 || (st.f_flag & ST_NOEXEC) != 0) continue;
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  }
  return "";
}

}  // namespace kelvane::testutil
