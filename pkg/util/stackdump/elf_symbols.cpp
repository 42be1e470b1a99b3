#include "pkg/util/stackdump/elf_symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "pkg/util/strfmt.h"

namespace kelvane::stackdump {
namespace {

// Symbols read at once.
constexpr size_t kSymbolsPerRead = 256;
// Functions whose range holds one address, on average: a file past it (an
// address in a great many functions' ranges) is refused, which bounds the
// work of a pass.
constexpr uint64_t kMatchesPerAddress = 64;

// Opened without blocking: a path that is now a FIFO (or a device) gives a
// descriptor at once, which fstat then refuses as no regular file; reads of
// a regular file do not heed the flag.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }

  // Exactly `n` bytes at `offset`, or false.
  bool Read(uint64_t offset, void* out, size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

// Whether [offset, offset + size) lies within a file of `fileSize` bytes.
bool Within(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

struct Table {
  Elf64_Shdr symtab{};
  Elf64_Shdr strtab{};
};

std::expected<Table, util::Error> FindTable(const File& f, uint64_t fileSize, const ElfLimits& limits) {
  Elf64_Ehdr eh{};
  if (!f.Read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    return std::unexpected(util::Error("not an ELF file"));
  }
  const unsigned char order = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != order) {
    return std::unexpected(util::Error("not a 64-bit ELF file of this byte order"));
  }
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > limits.maxSections ||
      !Within(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), fileSize)) {
    return std::unexpected(util::Errorf("section headers out of bounds (%d at %d)", eh.e_shnum, eh.e_shoff));
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!f.Read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return std::unexpected(util::Error("section headers cannot be read"));
  }
  const auto symtab =
      std::find_if(sections.begin(), sections.end(), [](const Elf64_Shdr& s) { return s.sh_type == SHT_SYMTAB; });
  if (symtab == sections.end()) return std::unexpected(util::Error("no symbol table"));
  Table t{.symtab = *symtab};
  if (t.symtab.sh_entsize != sizeof(Elf64_Sym) || t.symtab.sh_size % sizeof(Elf64_Sym) != 0 ||
      t.symtab.sh_size > limits.maxSymtabBytes || !Within(t.symtab.sh_offset, t.symtab.sh_size, fileSize)) {
    return std::unexpected(
        util::Errorf("symbol table out of bounds (%d bytes at %d)", t.symtab.sh_size, t.symtab.sh_offset));
  }
  if (t.symtab.sh_link >= sections.size() || sections[t.symtab.sh_link].sh_type != SHT_STRTAB) {
    return std::unexpected(util::Error("symbol table without its string table"));
  }
  t.strtab = sections[t.symtab.sh_link];
  if (!Within(t.strtab.sh_offset, t.strtab.sh_size, fileSize)) {
    return std::unexpected(util::Error("string table out of bounds"));
  }
  return t;
}

// The name at `offset` of the string table, or empty: past its end, or no
// NUL within the bound.
std::string ReadName(const File& f, const Elf64_Shdr& strtab, uint64_t offset, size_t maxBytes) {
  std::string name;
  char buf[256];
  while (offset < strtab.sh_size && name.size() < maxBytes) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>({sizeof buf, strtab.sh_size - offset, maxBytes - name.size()}));
    if (!f.Read(strtab.sh_offset + offset, buf, n)) return "";
    if (const void* end = std::memchr(buf, '\0', n)) {
      name.append(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
      return name;
    }
    name.append(buf, n);
    offset += n;
  }
  return "";
}

}  // namespace

std::expected<ElfFunctions, util::Error> FindFunctions(const std::string& path, std::span<const uint64_t> addrs,
                                                       const ElfLimits& limits) {
  const File f(path);
  struct stat st {};
  if (f.fd() < 0 || ::fstat(f.fd(), &st) != 0) {
    return std::unexpected(util::Errorf("%s: %s", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::Errorf("%s: not a file", path));
  auto table = FindTable(f, static_cast<uint64_t>(st.st_size), limits);
  if (!table) return std::unexpected(util::Errorf("%s: %s", path, table.error().message()));

  // One pass over the table: each function's range holds the addresses
  // from the first at or past its start; the smallest range wins.
  std::vector<Elf64_Sym> best(addrs.size());
  std::vector<Elf64_Sym> chunk(kSymbolsPerRead);
  uint64_t matches = 0;
  const uint64_t count = table->symtab.sh_size / sizeof(Elf64_Sym);
  for (uint64_t at = 0; at < count; at += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), count - at));
    if (!f.Read(table->symtab.sh_offset + at * sizeof(Elf64_Sym), chunk.data(), n * sizeof(Elf64_Sym))) {
      return std::unexpected(util::Errorf("%s: symbol table cannot be read", path));
    }
    for (size_t i = 0; i < n; i++) {
      const Elf64_Sym& s = chunk[i];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_size == 0 ||
          s.st_value > UINT64_MAX - s.st_size) {
        continue;
      }
      for (auto a = std::lower_bound(addrs.begin(), addrs.end(), s.st_value);
           a != addrs.end() && *a < s.st_value + s.st_size; ++a) {
        if (++matches > kMatchesPerAddress * (addrs.size() + 1)) {
          return std::unexpected(util::Errorf("%s: functions overlap past the bound", path));
        }
        Elf64_Sym& b = best[static_cast<size_t>(a - addrs.begin())];
        if (b.st_size == 0 || s.st_size < b.st_size) b = s;
      }
    }
  }

  ElfFunctions out{.of = std::vector<int>(addrs.size(), -1)};
  for (size_t i = 0; i < addrs.size(); i++) {
    if (best[i].st_size == 0) continue;
    // Neighbouring addresses mostly fall in one function: it is read once.
    if (i > 0 && out.of[i - 1] >= 0 && best[i].st_value == best[i - 1].st_value &&
        best[i].st_name == best[i - 1].st_name) {
      out.of[i] = out.of[i - 1];
      continue;
    }
    std::string name = ReadName(f, table->strtab, best[i].st_name, limits.maxNameBytes);
    if (name.empty()) continue;
    out.of[i] = static_cast<int>(out.functions.size());
    out.functions.push_back({.start = best[i].st_value, .name = std::move(name)});
  }
  return out;
}

}  // namespace kelvane::stackdump
