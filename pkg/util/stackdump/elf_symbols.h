// The functions of an ELF file's symbol table (.symtab) that hold given
// addresses: the names of the frames backtrace_symbols(3) cannot name,
// which reads only the dynamic symbols (the programs export none of their
// own). Read with pread(2), bounded, in one pass over the table for all the
// addresses; nothing is kept once it returns. The file is outside input: a
// malformed one gives an error (nothing named), never a crash.
//
//   std::vector<uint64_t> at = {0x4a10, 0x52f7};   // ascending, the file's addresses
//   auto found = stackdump::FindFunctions("/proc/self/exe", at);
//   if (found && found->of[0] >= 0) use(found->functions[found->of[0]].name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::stackdump {

struct ElfLimits {
  // The symbol table is refused past this.
  uint64_t maxSymtabBytes = 64 << 20;
  // Section headers are refused past this many.
  uint64_t maxSections = 4096;
  // A name longer than this (its NUL not found within) is not given.
  size_t maxNameBytes = 4096;
};

struct ElfFunction {
  // Its first address (st_value), in the file's addresses.
  uint64_t start = 0;
  // As in the table (mangled).
  std::string name;
};

struct ElfFunctions {
  // Each function found, once.
  std::vector<ElfFunction> functions;
  // For each address asked, its function's index in `functions`, or -1.
  std::vector<int> of;
};

// For each of `addrs` (ascending, in the file's addresses: a loaded
// object's address less its load bias), the smallest function (STT_FUNC,
// with a size) whose range holds it, or none; an error when the file is not
// a 64-bit ELF file of this machine's byte order with a symbol table within
// the bounds.
[[nodiscard]] std::expected<ElfFunctions, util::Error> FindFunctions(const std::string& path,
                                                                     std::span<const uint64_t> addrs,
                                                                     const ElfLimits& limits = {});

}  // namespace kelvane::stackdump
