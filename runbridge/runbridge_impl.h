// runbridge's internals for its tests: where the runtime library is looked
// for.
//
//   runbridge::SetLibraryFolderForTest(testutil::BuildDir() + "/bin");
#pragma once

#include <string>

namespace kelvane::runbridge {

// The library file names of the two runtime builds.
inline constexpr const char* kLibraryThree = "libzephrel-agent-three.so";
inline constexpr const char* kLibraryTwo = "libzephrel-agent-two.so";

// The absolute path the library `name` is loaded from for the Python home
// `home`: "<home>/lib/<name>" when that file exists (an embedded home
// ships its own build), otherwise "<program folder>/<name>".
std::string LibraryPath(const std::string& home, const std::string& name);

// Replaces the program folder in LibraryPath; empty restores it.
void SetLibraryFolderForTest(std::string folder);

}  // namespace kelvane::runbridge
