#include "pkg/util/grpcmod/grpcmod.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::grpcmod {
namespace {

util::Mutex mu;
void* handle GUARDED_BY(mu) = nullptr;
std::optional<util::Error> loadError GUARDED_BY(mu);
std::string testFolder GUARDED_BY(mu);
std::string libraryName GUARDED_BY(mu) = kLibrary;
std::map<std::string, void*, std::less<>> entries GUARDED_BY(mu);  // resolved once

std::string Folder() {
  {
    util::MutexLock lock(mu);
    if (!testFolder.empty()) return testFolder;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

const char* DlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// Loads the module once.
std::expected<void*, util::Error> Load(const std::string& path) REQUIRES(mu) {
  if (handle != nullptr) return handle;
  if (loadError) return std::unexpected(*loadError);
  // RTLD_LOCAL: the module's symbols stay its own; its references to the
  // program's code resolve to the program's exported definitions.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    loadError = util::Error("Unable to load the gRPC module " + path + ": " + DlError());
    (void)log::Errorf("%s", loadError->message());
    return std::unexpected(*loadError);
  }
  dlerror();
  if (auto init = reinterpret_cast<void (*)()>(dlsym(h, "kelvane_grpcmod_init"))) init();
  handle = h;
  log::Debugf("Loaded the gRPC module %s", path);
  return handle;
}

}  // namespace

std::expected<void*, util::Error> Resolve(const char* name, void* linked) {
  if (linked != nullptr) return linked;
  // The path only for the first load: callers on a hot path (a decode per
  // container and run) find the entry in the table.
  const std::string path = Loaded() ? std::string() : LibraryPath();
  util::MutexLock lock(mu);
  if (auto it = entries.find(name); it != entries.end()) return it->second;
  auto h = Load(path);
  if (!h) return std::unexpected(h.error());
  dlerror();
  void* p = dlsym(*h, name);
  if (p == nullptr) return std::unexpected(util::Error(std::string("the gRPC module has no entry ") + name + ": " + DlError()));
  entries.emplace(name, p);
  return p;
}

bool Loaded() {
  util::MutexLock lock(mu);
  return handle != nullptr;
}

std::string LibraryPath() {
  std::string name;
  {
    util::MutexLock lock(mu);
    name = libraryName;
  }
  return (std::filesystem::path(Folder()) / name).string();
}

void SetLibraryName(std::string fileName) {
  util::MutexLock lock(mu);
  libraryName = std::move(fileName);
}

void SetLibraryFolderForTest(std::string folder) {
  util::MutexLock lock(mu);
  testFolder = std::move(folder);
}

}  // namespace kelvane::grpcmod
