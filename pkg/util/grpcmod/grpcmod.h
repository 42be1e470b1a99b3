// The gRPC module: the code that needs grpc++ and libprotobuf (the local
// API's gRPC services and REST gateway, the containerd client) lives in
// "libkelvane-grpc.so" beside the program, loaded on first use, so that an
// agent no client asks over gRPC maps none of grpc++, libprotobuf or
// abseil, and runs none of their start-up code. spanhub has its own,
// "libkelvane-spanhub-grpc.so" (the OTLP receiver, the remote tagger and
// configuration), loaded the same way.
//
// A program that links the module's code itself (its tests, spanhub, the
// benchmarks) loads nothing: each entry is declared weak where it is used,
// and its address is handed in.
//
//   extern "C" [[gnu::weak]] Backend* kelvane_grpcmod_new_backend(Options);
//   auto fn = grpcmod::Entry<decltype(&kelvane_grpcmod_new_backend)>(
//       "kelvane_grpcmod_new_backend", &kelvane_grpcmod_new_backend);
//   if (!fn) return std::unexpected(fn.error());  // the module is missing or broken
//   auto* b = (*fn)(opts);
#pragma once

#include <expected>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::grpcmod {

// The file name of the agent's module.
inline constexpr const char* kLibrary = "libkelvane-grpc.so";

// The file name of this program's module (kLibrary until set): a program
// with a module of its own sets it at start, before any entry is resolved.
void SetLibraryName(std::string fileName);

// The address of the module's entry `name`: `linked` when the program holds
// the entry itself, else the module's, loading it at the first call (its
// set-up entry, "kelvane_grpcmod_init", runs once right after). A module
// that cannot be loaded gives the same error to every later call.
[[nodiscard]] std::expected<void*, util::Error> Resolve(const char* name, void* linked);

template <typename Fn>
[[nodiscard]] std::expected<Fn, util::Error> Entry(const char* name, Fn linked) {
  auto p = Resolve(name, reinterpret_cast<void*>(linked));
  if (!p) return std::unexpected(p.error());
  return reinterpret_cast<Fn>(*p);
}

// Whether this process has loaded the module.
bool Loaded();

// Where the module is looked for (the program's folder); for tests.
std::string LibraryPath();
void SetLibraryFolderForTest(std::string folder);

}  // namespace kelvane::grpcmod
