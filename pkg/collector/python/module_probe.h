// Whether a Python check module could exist, judged from the folders the
// runtime's import would search, without starting the interpreter. The
// loader comes before the built-in checks: without this, a configuration
// of a built-in check ("cpu", "io") would start the interpreter only to
// learn that no Python module of that name exists.
//
//   CheckModuleSearch s{.checkFolders = {"/etc/kelvane/checks.d"}, .packageRoots = {"/opt/kelvane/bin"}};
//   if (!CheckModuleMayExist("cpu", s)) ...  // no Python module "cpu": load it as built-in
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::collector::python {

struct CheckModuleSearch {
  // Folders of bare "<name>" modules (the check folders).
  std::vector<std::string> checkFolders;
  // Folders whose "kelvane_checks" sub-folder holds "kelvane_checks.<name>"
  // modules (the runtime's library folder and the interpreter's path).
  std::vector<std::string> packageRoots;
  // False when the folders are not all known (another Python home than the
  // one the agent was built for): every name may then exist.
  bool complete = true;
};

// False only when none of the folders holds an entry the import could load
// as `name`: "<name>", "<name>.py", "<name>.pyc", "<name>.<abi>.so", a
// package or a namespace folder. A name that is not a plain identifier, a
// search path that is a file (an archive) or an unreadable folder gives
// true: the runtime then decides.
[[nodiscard]] bool CheckModuleMayExist(std::string_view name, const CheckModuleSearch& search);

// The folders the ".pth" files of the site folder `site` add to the path:
// their lines other than comments and "import" statements.
[[nodiscard]] std::vector<std::string> PthFolders(const std::string& site);

// The folders of the runtime made by Initialize, with the plain-path lines
// of the ".pth" files of its site folders; `complete` is false before
// Initialize.
[[nodiscard]] CheckModuleSearch RuntimeCheckModuleSearch();

}  // namespace kelvane::collector::python
