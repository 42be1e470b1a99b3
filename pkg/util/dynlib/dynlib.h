// A shared library that the program loads when the component that needs it
// first runs, not at its own start: a library in the program's needed list
// is mapped, relocated and initialised by every process, whether or not it
// ever calls it, together with the libraries it needs in turn.
//
//   dynlib::Library& Lmdb() {
//     static dynlib::Library lib(KELVANE_LMDB_SONAME, {"mdb_env_create", "mdb_env_open"});
//     return lib;
//   }
//   if (util::Error err = Lmdb().Load()) return err;   // before the first call
//   KELVANE_DYNLIB(Lmdb(), mdb_env_create)(&env);
//
// The library's header still declares its functions and arrays (their
// types come from it); only the link to the library goes, and with it the
// program's own copies of the arrays it reads (KELVANE_DYNLIB_DATA). The
// build gives the library's SONAME (kelvane_dynlib in cmake/Kelvane.cmake).
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::dynlib {

class Library {
 public:
  // `symbols`: every function and array the program uses in it, checked at
  // the load (texts that live as long as the program: literals).
  Library(std::string soname, std::initializer_list<const char*> symbols);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library and resolves its symbols on the first call; every
  // later call returns the first one's result. The error names the library
  // and why it could not be loaded ("libfoo.so.1 cannot be loaded: ..."),
  // or the first symbol it lacks.
  util::Error Load();

  // The address of `name`, one of the symbols given; nullptr unless Load()
  // succeeded on this thread or one whose Load() it followed.
  void* Symbol(std::string_view name) const;

 private:
  std::string soname_;
  std::vector<const char*> wanted_;
  std::once_flag once_;
  util::Error error_;
  // Written once, under once_, before Load() returns without an error.
  std::unordered_map<std::string_view, void*> symbols_;
};

}  // namespace kelvane::dynlib

// The function `fn` of `lib` (a dynlib::Library) with the type its header
// declares; only after lib.Load() succeeded.
#define KELVANE_DYNLIB(lib, fn) (reinterpret_cast<decltype(&::fn)>((lib).Symbol(#fn)))

// The array `name` of `lib` that its header declares, as a pointer to its
// first element; only after lib.Load() succeeded.
#define KELVANE_DYNLIB_DATA(lib, name) (static_cast<std::decay_t<decltype(::name)>>((lib).Symbol(#name)))
