/*
 * Builds a tiny ELF image in memory, lets a case alter it, writes it to a temporary file and
 * flattens what FindFunctions answers for a fixed list of addresses into one string. A case is
 * therefore a change to the image plus the expected string. The cases cover lookup at range edges,
 * malformed headers and symbols, the limits, and the bound on overlapping functions.
 */
#include "pkg/util/stackdump/elf_symbols.h"

#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane::stackdump {
namespace {

// A small ELF file: functions "alpha" [0x1000, 0x1100) and "beta" [0x1100,
// 0x1180), an object "data" at 0x1180, then the section headers (none, the
// symbol table, its string table).
struct Image {
  static constexpr size_t kSymtab = sizeof(Elf64_Ehdr);
  static constexpr size_t kSymbols = 4;
  static constexpr size_t kStrtab = kSymtab + kSymbols * sizeof(Elf64_Sym);
  static constexpr char kNames[] = "\0alpha\0beta\0data";  // with its final NUL: 17 bytes
  // Rounded up to a multiple of 8 because section() reads the headers in place as Elf64_Shdr. The
  // names start at 64 + 4 * 24 = 160 and end at 177, so the headers start at 184.
  static constexpr size_t kSections = (kStrtab + sizeof kNames + 7) / 8 * 8;

  // Zero-filled, which leaves symbol 0 and section 0 as the null entries: neither matches the type
  // FindFunctions looks for.
  std::vector<char> bytes = std::vector<char>(kSections + 3 * sizeof(Elf64_Shdr));

  Image() {
    Elf64_Ehdr& h = header();
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_shoff = kSections;
    h.e_shentsize = sizeof(Elf64_Shdr);
    h.e_shnum = 3;
    // st_name is a byte offset into kNames: 1 for "alpha", 7 for "beta", 12 for "data". Section
    // index 5 has no header here; FindFunctions only asks that it is not SHN_UNDEF.
    symbol(1) = {.st_name = 1,
                 .st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC),
                 .st_shndx = 5,
                 .st_value = 0x1000,
                 .st_size = 0x100};
    symbol(2) = {.st_name = 7,
                 .st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC),
                 .st_shndx = 5,
                 .st_value = 0x1100,
                 .st_size = 0x80};
    symbol(3) = {.st_name = 12,
                 .st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT),
                 .st_shndx = 6,
                 .st_value = 0x1180,
                 .st_size = 0x10};
    std::memcpy(bytes.data() + kStrtab, kNames, sizeof kNames);
    section(1) = {.sh_type = SHT_SYMTAB,
                  .sh_offset = kSymtab,
                  .sh_size = kSymbols * sizeof(Elf64_Sym),
                  .sh_link = 2,
                  .sh_entsize = sizeof(Elf64_Sym)};
    section(2) = {.sh_type = SHT_STRTAB, .sh_offset = kStrtab, .sh_size = sizeof kNames};
  }
  // The accessors work out their place from bytes.data() on each call, so they stay right after a
  // case resizes the vector, but a reference taken before the resize does not.
  Elf64_Ehdr& header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
  Elf64_Sym& symbol(size_t i) { return reinterpret_cast<Elf64_Sym*>(bytes.data() + kSymtab)[i]; }
  Elf64_Shdr& section(size_t i) { return reinterpret_cast<Elf64_Shdr*>(bytes.data() + kSections)[i]; }
};

// Both edges of each function, the address just below alpha, the object's address and one past
// everything. They must stay ascending, because FindFunctions searches them with lower_bound.
const std::vector<uint64_t> kAddrs = {0x0fff, 0x1000, 0x10ff, 0x1100, 0x117f, 0x1180, 0x2000};

// Each address's function name, "" for none; "error" when the file is refused.
std::string Names(const std::function<void(Image&)>& change, const ElfLimits& limits = {}) {
  Image image;
  change(image);
  // The process ID keeps test programs running at the same time from overwriting each other's
  // image.
  const auto path =
      std::filesystem::path(::testing::TempDir()) / ("elf_symbols_test." + std::to_string(::getpid()) + ".elf");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // FindFunctions opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(image.bytes.data(), image.bytes.size());
  const auto found = FindFunctions(path.string(), kAddrs, limits);
  std::filesystem::remove(path);
  if (!found) return "error";
  EXPECT_EQ(found->of.size(), kAddrs.size());
  std::string out;
  for (int i : found->of) {
    if (i >= 0)
      out += found->functions.at(static_cast<size_t>(i)).name + "@" +
             std::to_string(found->functions[static_cast<size_t>(i)].start);
    out += ",";
  }
  return out;
}

TEST(FindFunctions, NamesEachAddressFromTheFunctionsThatHoldIt) {
  // Seven addresses give seven commas, and starts print in decimal: 0x1000 is 4096, 0x1100 is
  // 4352. The object at 0x1180 stays unnamed because it is not STT_FUNC, until the widened alpha
  // below covers that address.
  EXPECT_EQ(Names([](Image&) {}), ",alpha@4096,alpha@4096,beta@4352,beta@4352,,,");
  // Of two functions that hold an address, the smaller.
  EXPECT_EQ(Names([](Image& i) { i.symbol(1).st_size = 0x1000; }),
            ",alpha@4096,alpha@4096,beta@4352,beta@4352,alpha@4096,,");
}

// Malformed files: refused, or the symbols they spoil left out; never a
// crash, never a read past a bound.
TEST(FindFunctions, MalformedFilesNameNothingWrong) {
  // So near the top that adding a size wraps: a symbol table here with its 96 bytes would seem to
  // end at 87, inside the file. Within subtracts instead of adding, and a function starting here
  // is skipped because its end would overflow.
  const uint64_t kHuge = UINT64_MAX - 8;
  // A broken header or table refuses the whole file, while a broken symbol or name loses only the
  // functions it touches. With the string table cut to 4 bytes, "alpha" has no NUL in reach and
  // "beta" starts past the end, so both go unnamed.
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
    std::string names;
  } cases[] = {
      {"empty", [](Image& i) { i.bytes.clear(); }, "error"},
      {"cut in the header", [](Image& i) { i.bytes.resize(40); }, "error"},
      {"cut in the symbols", [](Image& i) { i.bytes.resize(Image::kSymtab + 30); }, "error"},
      {"cut in the section headers", [](Image& i) { i.bytes.resize(i.bytes.size() - 10); }, "error"},
      {"bad magic", [](Image& i) { i.bytes[1] = 'X'; }, "error"},
      {"32-bit", [](Image& i) { i.header().e_ident[EI_CLASS] = ELFCLASS32; }, "error"},
      {"other byte order", [](Image& i) { i.header().e_ident[EI_DATA] = ELFDATA2MSB; }, "error"},
      {"section headers past the end", [](Image& i) { i.header().e_shoff = kHuge; }, "error"},
      {"too many section headers", [](Image& i) { i.header().e_shnum = 60000; }, "error"},
      {"no section headers", [](Image& i) { i.header().e_shnum = 0; }, "error"},
      {"section header size", [](Image& i) { i.header().e_shentsize = 40; }, "error"},
      {"no symbol table", [](Image& i) { i.section(1).sh_type = SHT_PROGBITS; }, "error"},
      {"huge symbol table", [](Image& i) { i.section(1).sh_size = uint64_t{1} << 40; }, "error"},
      {"symbol table past the end", [](Image& i) { i.section(1).sh_offset = kHuge; }, "error"},
      {"symbol size", [](Image& i) { i.section(1).sh_entsize = 0; }, "error"},
      {"symbol table not whole symbols", [](Image& i) { i.section(1).sh_size -= 5; }, "error"},
      {"string table out of range", [](Image& i) { i.section(1).sh_link = 9; }, "error"},
      {"string table not one", [](Image& i) { i.section(1).sh_link = 1; }, "error"},
      {"string table past the end", [](Image& i) { i.section(2).sh_size = kHuge; }, "error"},
      {"name past the string table", [](Image& i) { i.symbol(1).st_name = 1000; }, ",,,beta@4352,beta@4352,,,"},
      {"name without its NUL", [](Image& i) { i.section(2).sh_size = 4; }, ",,,,,,,"},
      {"function past the end of the addresses", [](Image& i) { i.symbol(1).st_value = kHuge; },
       ",,,beta@4352,beta@4352,,,"},
      {"function undefined", [](Image& i) { i.symbol(2).st_shndx = SHN_UNDEF; }, ",alpha@4096,alpha@4096,,,,,"},
      {"function of no size", [](Image& i) { i.symbol(2).st_size = 0; }, ",alpha@4096,alpha@4096,,,,,"},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.change), c.names) << c.what;

  // The four symbols take 96 bytes, over the limit of 64.
  EXPECT_EQ(Names([](Image&) {}, {.maxSymtabBytes = 64}), "error");
  // The limit counts the NUL: "alpha" needs 6 bytes and is dropped, "beta" needs exactly 5 and is
  // kept.
  EXPECT_EQ(Names([](Image&) {}, {.maxNameBytes = 5}), ",,,beta@4352,beta@4352,,,");
  EXPECT_EQ(FindFunctions("/nonexistent/elf", kAddrs).error().message(), "/nonexistent/elf: No such file or directory");
  // A directory can be opened for reading, so it is the regular-file check that refuses it.
  EXPECT_FALSE(FindFunctions("/proc/self", kAddrs));
}

// A table whose functions all hold every address is refused once it passes
// the bound of work, whatever its size.
TEST(FindFunctions, OverlappingFunctionsBounded) {
  const auto overlapping = [](Image& i) {
    // Copied out rather than referenced, since the insert below may move the image's bytes.
    Elf64_Sym wide = i.symbol(1);
    wide.st_value = 0;
    wide.st_size = UINT64_MAX / 2;
    // Each function holds all seven addresses and the bound is 64 * (7 + 1) = 512 matches, so the
    // 74th symbol passes it. The table's 480000 bytes are well under the default size limit, which
    // leaves the overlap as the reason for refusal.
    const size_t n = 20000;
    std::vector<char> table(n * sizeof(Elf64_Sym));
    for (size_t k = 0; k < n; k++) std::memcpy(table.data() + k * sizeof(Elf64_Sym), &wide, sizeof wide);
    // Appending the table at the end leaves the section headers where e_shoff says they are.
    const size_t at = i.bytes.size();
    i.bytes.insert(i.bytes.end(), table.begin(), table.end());
    i.section(1).sh_offset = at;
    i.section(1).sh_size = table.size();
  };
  EXPECT_EQ(Names(overlapping), "error");
}

}  // namespace
}  // namespace kelvane::stackdump
