/*
 * Answers from directory listings alone whether an import could find a check module, and collects
 * the folders that ".pth" files name. CheckModuleMayExist asks FolderHolds about one folder after
 * another and stops at the first answer other than a clear no, so doubt counts as "may exist".
 * Nothing is kept between calls.
 */
#include "pkg/collector/python/module_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>

namespace kelvane::collector::python {
namespace {

bool PlainIdentifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

enum class Found { kNo, kYes, kUnknown };

// Whether `folder` holds an entry named `name` or "<name>.<anything>".
Found FolderHolds(const std::string& folder, std::string_view name) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return Found::kNo;  // absent: nothing to import there
  if (!S_ISDIR(st.st_mode)) return Found::kUnknown;          // an archive on the path
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return Found::kUnknown;
  Found found = Found::kNo;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    // For "cpu" the entries "cpu" and "cpu.py" match, but "cpux.py" and "cpu_old.py" do not. The
    // size is compared first because indexing at the end of a string_view is undefined.
    if (entry.starts_with(name) && (entry.size() == name.size() || entry[name.size()] == '.')) {
      found = Found::kYes;
      // Leaves the loop instead of returning, so that the folder is still closed.
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool CheckModuleMayExist(std::string_view name, const CheckModuleSearch& search) {
  // A wrong true only costs an interpreter start, whereas a wrong false would hide an existing
  // check.
  if (!search.complete || !PlainIdentifier(name)) return true;
  for (const auto& f : search.checkFolders) {
    if (FolderHolds(f, name) != Found::kNo) return true;
  }
  for (const auto& root : search.packageRoots) {
    if (FolderHolds(root + "/kelvane_checks", name) != Found::kNo) return true;
  }
  return false;
}

// The folders a site folder's ".pth" files add: their lines that are not
// comments or "import" statements, relative to the site folder.
std::vector<std::string> PthFolders(const std::string& site) {
  std::vector<std::string> out;
  DIR* d = ::opendir(site.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (!entry.ends_with(".pth")) continue;
    std::ifstream in(site + "/" + std::string(entry));
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      if (line.empty() || line[0] == '#' || line.starts_with("import ") || line.starts_with("import\t")) continue;
      // Trailing white space, including a carriage return, is gone by now. With the site folder
      // /opt/site, "extra" becomes "/opt/site/extra" and "/srv/x" stays as it is.
      out.push_back(line[0] == '/' ? line : site + "/" + line);
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace kelvane::collector::python
