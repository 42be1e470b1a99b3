# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET netsnmp)
# The CPU profiler of spanhub's -cpuprofile flag and the profile pages
# (libgoogle-perftools-dev; linked by pkg/util/pprof).
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The deflate blocks of the agent's metric payloads (libdeflate-dev).
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# The gzip of spanhub's trace and stats payloads (libisal-dev): ISA-L's
# level 1 compresses them several times faster than libdeflate's fastest.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(CURL REQUIRED)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()

if(KELVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KELVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
