/*
 * Does all loading inside one call_once, which leaves behind either an error or a full symbol
 * table. Symbol() only reads that table and never starts a load.
 */
#include "pkg/util/dynlib/dynlib.h"

#include <dlfcn.h>

#include "pkg/util/strfmt.h"

namespace kelvane::dynlib {

Library::Library(std::string soname, std::initializer_list<const char*> symbols)
    : soname_(std::move(soname)), wanted_(symbols) {}

util::Error Library::Load() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL: its names serve no other library the program loads.
    void* handle = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      error_ = util::Errorf("%s cannot be loaded: %s", soname_, why != nullptr ? why : "unknown error");
      return;
    }
    // Collected locally first, so a missing symbol leaves symbols_ empty, not half filled.
    std::unordered_map<std::string_view, void*> found;
    for (const char* name : wanted_) {
      void* sym = ::dlsym(handle, name);
      if (sym == nullptr) {
        error_ = util::Errorf("%s has no %s", soname_, name);
        ::dlclose(handle);
        return;
      }
      found.emplace(name, sym);
    }
    // The handle is not closed on success: the addresses stay valid only while the library is
    // mapped.
    symbols_ = std::move(found);
  });
  return error_;
}

void* Library::Symbol(std::string_view name) const {
  auto it = symbols_.find(name);
  return it == symbols_.end() ? nullptr : it->second;
}

}  // namespace kelvane::dynlib
