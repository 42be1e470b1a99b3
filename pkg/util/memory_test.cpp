#include "pkg/util/memory.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::util {
namespace {

#if defined(__GLIBC__)

// Heap bytes held from the system by every heap (not counting blocks with
// pages of their own).
size_t HeapBytes() { return ::mallinfo2().arena; }

// A large block comes and goes, then a burst of small blocks: the heap
// must give the burst's memory back once it is freed (left to itself the C
// library would have raised its trim threshold to twice the large block).
// Exits 0 when it did, 1 with the figures otherwise.
[[noreturn]] void BurstAfterLargeBlock() {
  KeepHeapReleasable();
  constexpr size_t kLarge = 16 << 20;
  void* large = std::malloc(kLarge);
  if (large == nullptr) std::_Exit(2);
  static_cast<volatile char*>(large)[0] = 1;
  std::free(large);

  const size_t before = HeapBytes();
  constexpr size_t kBlocks = 8192;
  std::vector<void*> blocks(kBlocks);
  for (auto& b : blocks) {
    b = std::malloc(1024);
    if (b == nullptr) std::_Exit(2);
    static_cast<volatile char*>(b)[0] = 1;
  }
  const size_t grown = HeapBytes();
  // In allocation order: each block joins the free space before it, and
  // the last one the end of the heap.
  for (void* b : blocks) std::free(b);
  const size_t after = HeapBytes();
  std::fprintf(stderr, "heap bytes: %zu before the burst, %zu with it, %zu after it\n", before, grown, after);
  std::_Exit(grown >= before + kBlocks * 1024 / 2 && after < before + (1 << 20) ? 0 : 1);
}

// In a process of its own, so that no other test's threads or leftovers
// share the heap being measured.
TEST(KeepHeapReleasable, BurstAfterLargeBlockIsGivenBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BurstAfterLargeBlock(), ::testing::ExitedWithCode(0), "");
}

// Whether the page at `addr` is mapped in this process (/proc/self/pagemap's
// "present" bit, readable without privileges).
bool PageMapped(uintptr_t addr) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no /proc/self/pagemap");
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uint64_t entry = 0;
  const ssize_t n = ::pread(fd, &entry, sizeof entry, static_cast<off_t>(addr / page * sizeof entry));
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof entry)) throw std::runtime_error("short read of /proc/self/pagemap");
  return (entry >> 63) != 0;
}

// The first whole page of the test binary's own relocation table, touched
// again here so that it is mapped before the release.
uintptr_t TouchedRelocationPage() {
  uintptr_t found = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // the program is the nameless one
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          uintptr_t rela = 0;
          size_t size = 0;
          for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_RELA) rela = dyn->d_un.d_ptr;
            if (dyn->d_tag == DT_RELASZ) size = dyn->d_un.d_val;
          }
          if (rela < info->dlpi_addr) rela += info->dlpi_addr;
          const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
          const uintptr_t first = (rela + page - 1) & ~(page - 1);
          if (rela != 0 && first + page <= rela + size) {
            (void)*reinterpret_cast<const volatile char*>(first);  // a read, as the loader's
            *static_cast<uintptr_t*>(data) = first;
          }
        }
        return 1;
      },
      &found);
  return found;
}

// Pointers the loader relocated at start: they live in pages of their own
// (written, not the file's) and must keep their values.
const char* const kRelocated[] = {"first", "second", "third"};

TEST(ReleaseRelocationTables, UnmapsTheTablesAndKeepsWhatTheyRelocated) {
  const uintptr_t page = TouchedRelocationPage();
  ASSERT_NE(page, 0u) << "the test binary has no whole page of relocations";
  ASSERT_TRUE(PageMapped(page));

  const size_t released = ReleaseRelocationTables();
  EXPECT_GT(released, 0u);
  EXPECT_FALSE(PageMapped(page));
  EXPECT_EQ(std::string(kRelocated[1]), "second");

  // The process goes on as before: exceptions unwind, a library loaded now
  // is relocated and its functions are bound at their first call.
  EXPECT_THROW(throw std::runtime_error("unwound"), std::runtime_error);
  void* lib = ::dlopen("libutf8proc.so.2", RTLD_NOW);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto* lower = reinterpret_cast<int32_t (*)(int32_t)>(::dlsym(lib, "utf8proc_tolower"));
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower('K'), 'k');
  ::dlclose(lib);
}

// The bounds of the test binary's code (its executable loaded segment).
std::pair<uintptr_t, uintptr_t> OwnCode() {
  std::pair<uintptr_t, uintptr_t> code;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
            *static_cast<std::pair<uintptr_t, uintptr_t>*>(data) = {lo, lo + ph.p_filesz};
          }
        }
        return 1;
      },
      &code);
  return code;
}

// Pointers of constant tables, which the loader relocated at start: their
// pages were written and must keep their values.
const char* const kNames[] = {"alpha", "beta", "gamma"};

TEST(ReleaseReadOnlyPages, UnmapsFilePagesAndKeepsWrittenOnes) {
  const auto [lo, hi] = OwnCode();
  ASSERT_LT(lo, hi);
  // Two windows of the code away from what this test runs (the kernel maps
  // a fault's neighbours with it, up to 64 KiB around).
  const auto runs = {reinterpret_cast<uintptr_t>(&PageMapped), reinterpret_cast<uintptr_t>(&ReleaseReadOnlyPages),
                     reinterpret_cast<uintptr_t>(&OwnCode)};
  constexpr uintptr_t kWindow = 64 << 10;
  std::vector<uintptr_t> windows;
  for (uintptr_t w = (lo + kWindow - 1) & ~(kWindow - 1); w + kWindow <= hi && windows.size() < 2; w += 2 * kWindow) {
    bool far = true;
    for (uintptr_t r : runs) far = far && (r + 2 * kWindow < w || r > w + 3 * kWindow);
    if (far) windows.push_back(w);
  }
  ASSERT_EQ(windows.size(), 2u) << "the test binary's code is too small";
  const uintptr_t clean = windows[0] + 4096, written = windows[1] + 4096;
  (void)*reinterpret_cast<const volatile char*>(clean);
  // A page of code the process wrote to, as a debugger's breakpoint is
  // (the same byte written back: only the copy matters).
  if (::mprotect(reinterpret_cast<void*>(written), 4096, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    GTEST_SKIP() << "code cannot be made writable here: " << std::strerror(errno);
  }
  auto* byte = reinterpret_cast<volatile unsigned char*>(written);
  *byte = *byte;
  ASSERT_EQ(::mprotect(reinterpret_cast<void*>(written), 4096, PROT_READ | PROT_EXEC), 0);
  ASSERT_TRUE(PageMapped(clean));
  ASSERT_TRUE(PageMapped(written));

  EXPECT_GT(ReleaseReadOnlyPages(), 0u);
  EXPECT_FALSE(PageMapped(clean));
  EXPECT_TRUE(PageMapped(written));
  EXPECT_EQ(std::string(kNames[2]), "gamma");
  EXPECT_THROW(throw std::runtime_error("unwound"), std::runtime_error);
}

#endif

}  // namespace
}  // namespace kelvane::util
