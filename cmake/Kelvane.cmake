# Build conventions shared by every package.
#
#   kelvane_package(NAME <name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...]
#                   [TEST_DEPS ...] [TESTUTIL ...])
#     One static library per package folder, target kelvane_<name>.
#     With no SOURCES, every .cpp in the folder that is not a *_test.cpp
#     or a *_testutil.cpp is taken. Tests (*_test.cpp beside the code)
#     become one GoogleTest binary per package, registered with ctest
#     under the label <name>.
#     Test helpers with code (TESTUTIL, by default the folder's
#     *_testutil.cpp) become kelvane_<name>_testutil, linked into the
#     package's tests; other packages' tests name it in TEST_DEPS
#     (kelvane::<name>_testutil). No library or program links it.
#
# Build cost: every target reuses one of two precompiled headers
# (cmake/pch/): the standard library for code, and with the test framework
# for test binaries; libraries
# and test binaries are unity builds of a few files a unit
# (KELVANE_UNITY_BATCH, KELVANE_UNITY_TEST_BATCH). Both can be switched off
# (-DKELVANE_PCH=OFF -DKELVANE_UNITY=OFF), e.g. to check that every file
# includes what it uses.

set(KELVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# CI builds with warnings as errors: the project's own code says nothing, so
# a warning is news. Third-party headers come in as system headers.
option(KELVANE_WERROR "Treat the project's compiler warnings as errors" OFF)
if(KELVANE_WERROR)
  list(APPEND KELVANE_WARNINGS -Werror)
endif()

option(KELVANE_PCH "Precompile the standard library and test framework headers" ON)
option(KELVANE_UNITY "Compile libraries and test binaries as unity units of a few files" ON)
set(KELVANE_UNITY_BATCH 8 CACHE STRING "Library files per unity unit")
set(KELVANE_UNITY_TEST_BATCH 12 CACHE STRING "Test files per unity unit")
# Test code is compiled at -Og in optimised builds: what a test checks is the
# libraries' code, which keeps the build type's optimisation; a test unit
# spends most of its time optimising GoogleTest and JSON templates. -Og takes
# about a fifth less time than -O1 for objects of the same size (-O0 saves
# less and makes them two to three times as large), and debugs best. Set it
# empty to compile tests like the libraries.
set(KELVANE_TEST_OPT "-Og" CACHE STRING "Optimisation of test code in optimised builds")
set(kelvane_test_opt)
if(KELVANE_TEST_OPT AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_BUILD_TYPE STREQUAL "")
  set(kelvane_test_opt ${KELVANE_TEST_OPT})
endif()

# g++ collects its garbage once its heap has grown past ggc-min-heapsize
# (128 MB by default), and a precompiled header alone is 100-150 MB of heap:
# -ftime-report puts garbage collection at 4-9% of a unit's time, the most
# in test units. Past 1 GB hardly a unit collects at all; the peak memory of
# a unit grows by 100-250 MB.
set(KELVANE_GCC_MIN_HEAP_KB 1048576 CACHE STRING "g++'s heap (KB) before its first garbage collection (empty: g++'s default)")
if(KELVANE_GCC_MIN_HEAP_KB AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=${KELVANE_GCC_MIN_HEAP_KB}>")
endif()

# In a unity unit every .cpp is an included file to the compiler, so a class
# of one .cpp that holds a type from that file's anonymous namespace draws a
# -Wsubobject-linkage warning that means nothing for the real file.
if(KELVANE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KELVANE_WARNINGS -Wno-subobject-linkage)
endif()

# Every unit is built for threads (-pthread defines _REENTRANT), so all of
# them match the precompiled headers whichever libraries they link.
add_compile_options(-pthread)
add_link_options(-pthread)

# Every function in a section of its own, so that each link can leave out
# the ones no one calls (--gc-sections below).
add_compile_options(-ffunction-sections)

# The linker: lld when the toolchain has it (about half the time of the
# default one on the test binaries); KELVANE_LINKER="" keeps the default.
set(KELVANE_LINKER "lld" CACHE STRING "Linker for -fuse-ld (empty: the compiler's default)")
# Where the compiler looks for that linker first: lld 19 when installed
# (scripts/install-deps.sh), which packs relative relocations (below) where
# Debian 12's lld 14 cannot. Empty: the one on the PATH.
set(kelvane_linker_dir_default "")
if(KELVANE_LINKER STREQUAL "lld" AND EXISTS /usr/lib/llvm-19/bin/ld.lld)
  set(kelvane_linker_dir_default /usr/lib/llvm-19/bin)
endif()
set(KELVANE_LINKER_DIR "${kelvane_linker_dir_default}" CACHE PATH "Folder of the linker for -fuse-ld (empty: the PATH's)")
if(KELVANE_LINKER)
  include(CheckLinkerFlag)
  set(kelvane_linker_options -fuse-ld=${KELVANE_LINKER})
  if(KELVANE_LINKER_DIR)
    list(PREPEND kelvane_linker_options -B${KELVANE_LINKER_DIR}/)
  endif()
  set(CMAKE_REQUIRED_LINK_OPTIONS ${kelvane_linker_options})
  check_linker_flag(CXX "-fuse-ld=${KELVANE_LINKER}" KELVANE_LINKER_WORKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(KELVANE_LINKER_WORKS)
    add_link_options(${kelvane_linker_options})
  endif()
endif()

# A position-independent program's relative relocations (a pointer in its
# data, its vtables and its initializer list each) packed as DT_RELR
# (glibc 2.36): the agent's 19,000 take 4 KB instead of 450 KB, which the
# dynamic loader reads at every start before main. lld 15 and later.
include(CheckLinkerFlag)
if(KELVANE_LINKER_WORKS)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${kelvane_linker_options})
endif()
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KELVANE_LINKER_PACKS_RELOCATIONS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(KELVANE_LINKER_PACKS_RELOCATIONS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

# Which linker made the binaries, and whether it packed their relocations:
# the figures of a benchmark (a start's time, a program's size) depend on
# it, so the benchmarks print it (bench/build_info.sh reads the build's
# "linker.txt"; kelvane-bench has it built in as KELVANE_LINKER_USED).
if(KELVANE_LINKER_WORKS)
  set(kelvane_linker_probe ${kelvane_linker_options})
else()
  set(kelvane_linker_probe "")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${kelvane_linker_probe} -Wl,--version
                OUTPUT_VARIABLE kelvane_linker_version ERROR_QUIET RESULT_VARIABLE kelvane_linker_probe_result)
string(REGEX REPLACE "\n.*" "" kelvane_linker_version "${kelvane_linker_version}")
if(NOT kelvane_linker_probe_result EQUAL 0 OR kelvane_linker_version STREQUAL "")
  set(kelvane_linker_version "unknown")
endif()
if(KELVANE_LINKER_PACKS_RELOCATIONS)
  set(KELVANE_LINKER_USED "${kelvane_linker_version}; relative relocations packed")
else()
  set(KELVANE_LINKER_USED "${kelvane_linker_version}; relative relocations not packed")
endif()
message(STATUS "Linker: ${KELVANE_LINKER_USED}")
file(WRITE "${CMAKE_BINARY_DIR}/linker.txt" "${KELVANE_LINKER_USED}\n")

# Functions no one calls are left out of each link (every function has a
# section of its own): a test binary calls a small part of the libraries it
# links, and its line tables shrink with its code. What a program exports
# (the symbols its gRPC module takes from it) and what it names --undefined
# are kept.
add_link_options(-Wl,--gc-sections)

# Static libraries are thin archives: they name the object files of the
# build tree instead of holding copies of them (a fifth of the tree's size,
# and no copying at each archive step). They are for linking in this tree
# only, which is all they are used for.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Programs and test binaries keep their line tables compressed: half the size
# on disk (over a hundred test binaries each carry the libraries' debug
# information) for a few tenths of a second per link; gdb and the
# sanitizers read them as they are.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" KELVANE_LINKER_COMPRESSES)
if(KELVANE_LINKER_COMPRESSES)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(KELVANE_SANITIZE)
  add_compile_options(-fsanitize=${KELVANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELVANE_SANITIZE})
endif()

# How many times longer than in a plain build the tests may take: ctest's
# time limits and the end-to-end tests' waits (KELVANE_TIME_FACTOR in their
# environment, read by test/conftest.py and tools/receiver_client.py) are
# multiplied by it, so that a test that runs out of time hangs rather than
# runs slowly. A sanitizer build runs its programs about three times slower.
set(KELVANE_TIME_FACTOR "" CACHE STRING "Test time limits multiplied by this (empty: 4 with sanitizers, else 1)")
if(KELVANE_TIME_FACTOR)
  set(kelvane_time_factor ${KELVANE_TIME_FACTOR})
elseif(KELVANE_SANITIZE)
  set(kelvane_time_factor 4)
else()
  set(kelvane_time_factor 1)
endif()
math(EXPR kelvane_unit_timeout "120 * ${kelvane_time_factor}")
math(EXPR kelvane_e2e_timeout "600 * ${kelvane_time_factor}")
math(EXPR kelvane_discovery_timeout "5 * ${kelvane_time_factor}")

# A sanitizer build runs every test (unit, end-to-end, fuzz corpus) through
# cmake/sanitizer-env.sh, which gives the sanitizers the suite's options.
set(kelvane_test_launcher)
if(KELVANE_SANITIZE)
  set(kelvane_test_launcher ${PROJECT_SOURCE_DIR}/cmake/sanitizer-env.sh)
endif()

# File names in log lines, assertions and debug information are relative to
# the checkout ("pkg/util/log/log.cpp"), whichever folder the build runs in;
# this is also what lets fresh clones share ccache's results.
file(RELATIVE_PATH kelvane_src_from_build ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" kelvane_src_from_build "${kelvane_src_from_build}")
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(kelvane_src_from_build)
  add_compile_options(-fmacro-prefix-map=${kelvane_src_from_build}/=)
endif()

# Headers are included as "pkg/util/chan.h": the repository root is the
# include root for everything.
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})

# The precompiled headers, each owned by a small target that every other
# target takes it from (REUSE_FROM), so each is built once:
#   kelvane_pch_code       std.h                  libraries and programs
#   kelvane_pch_test       std.h, test.h          test binaries
# A header costs every unit that takes it even when the unit uses none of it
# (for the templates its inline code instantiates), and each is 100-150 MB
# of the build folder, which is why there are not more of them. The JSON
# reader is not in one: a unit that parses it where the header's template
# work is done anyway spends about 0.2 s more than with a header of its own,
# and the two headers with it were 270 MB. One for Boost.Asio and Beast
# (227 MB) saved its six units about a second each, within noise.
# A unit whose flags do not match the header's is compiled without it;
# -Winvalid-pch says so.
if(KELVANE_PCH)
  set(kelvane_pch ${PROJECT_SOURCE_DIR}/cmake/pch)
  function(kelvane_pch_target name)
    cmake_parse_arguments(H "" "" "HEADERS;OPTIONS;LINK" ${ARGN})
    add_library(${name} STATIC ${kelvane_pch}/empty.cpp)
    target_compile_options(${name} PRIVATE ${KELVANE_WARNINGS} ${H_OPTIONS})
    target_link_libraries(${name} PRIVATE ${H_LINK})
    target_precompile_headers(${name} PRIVATE ${H_HEADERS})
  endfunction()
  kelvane_pch_target(kelvane_pch_code HEADERS ${kelvane_pch}/std.h)
  # The gRPC module's parts are compiled as position-independent code for a
  # shared library: their header is built the same way.
  kelvane_pch_target(kelvane_pch_pic HEADERS ${kelvane_pch}/std.h)
  set_target_properties(kelvane_pch_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(KELVANE_BUILD_TESTS)
    kelvane_pch_target(kelvane_pch_test HEADERS ${kelvane_pch}/std.h ${kelvane_pch}/test.h
      OPTIONS ${kelvane_test_opt} LINK GTest::gmock GTest::gtest)
  endif()
  list(APPEND KELVANE_WARNINGS -Winvalid-pch)
endif()

# kelvane_json_headers(<out>): the JSON reader's header
# ("pkg/util/nlohmann/json.h", or <nlohmann/json.hpp> itself) and the
# project headers that include it, directly or through other project headers
# (read once per configure): a file that includes one of them uses the
# reader.
function(kelvane_json_headers out)
  get_property(found GLOBAL PROPERTY KELVANE_JSON_HEADERS SET)
  if(NOT found)
    set(roots)
    foreach(d bench cmd pkg platform relaypack runbridge test)
      list(APPEND roots ${PROJECT_SOURCE_DIR}/${d}/*.h)
    endforeach()
    file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} ${roots})
    set(json_headers nlohmann/json.hpp pkg/util/nlohmann/json.h)
    set(i 0)
    foreach(h ${headers})
      file(STRINGS ${PROJECT_SOURCE_DIR}/${h} includes REGEX "^#include [<\"]")
      set(names)
      foreach(line ${includes})
        string(REGEX REPLACE "^#include [<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
        list(APPEND names ${name})
      endforeach()
      set(includes_${i} ${names})
      math(EXPR i "${i} + 1")
    endforeach()
    set(changed TRUE)
    while(changed)
      set(changed FALSE)
      set(i 0)
      foreach(h ${headers})
        if(NOT h IN_LIST json_headers)
          foreach(name ${includes_${i}})
            if(name IN_LIST json_headers)
              list(APPEND json_headers ${h})
              set(changed TRUE)
              break()
            endif()
          endforeach()
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
    endwhile()
    set_property(GLOBAL PROPERTY KELVANE_JSON_HEADERS ${json_headers})
  endif()
  get_property(json_headers GLOBAL PROPERTY KELVANE_JSON_HEADERS)
  set(${out} ${json_headers} PARENT_SCOPE)
endfunction()

# kelvane_json_link(<target>): a target whose own source files reach the
# JSON reader links its instances (kelvane_util_nlohmann), which the
# reader's header declares for every unit instead of each compiling its own.
function(kelvane_json_link target)
  if(target STREQUAL "kelvane_util_nlohmann")
    return()
  endif()
  kelvane_json_headers(json_headers)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(f ${sources})
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${dir})
    if(NOT f MATCHES "\\.(cpp|cc|cxx|h)$" OR NOT EXISTS ${f})
      continue()
    endif()
    file(STRINGS ${f} includes REGEX "^#include [<\"]")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include [<\"]([^>\"]+)[>\"].*" "\\1" name "${line}")
      if(name IN_LIST json_headers)
        target_link_libraries(${target} PRIVATE kelvane_util_nlohmann)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

# Build-cost settings of a library, program or benchmark target (after its
# sources are added).
function(kelvane_code_target target)
  if(KELVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM kelvane_pch_code)
  endif()
  kelvane_json_link(${target})
  if(KELVANE_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVANE_UNITY_BATCH})
  endif()
endfunction()

# Build-cost settings of a test binary.
function(kelvane_test_target target)
  target_compile_options(${target} PRIVATE ${kelvane_test_opt})
  # A test binary is not position-independent: no dynamic relocations for
  # the loader (a fiftieth of its size) and less for the linker to write.
  # The sanitizers' runtimes want the default.
  # Nor does it keep a symbol table: the names of the functions its
  # libraries hold, mangled, are a quarter of it, and the tests' 650 MB of
  # binaries are the build folder's largest part. gdb finds and names
  # functions from the debug information (the line tables and the .dwo
  # files), which stays: a breakpoint on a function's plain name, a
  # backtrace; a fully qualified name needs the symbol table. The dynamic
  # symbols stay. Sanitizer builds keep everything, for their reports.
  if(NOT KELVANE_SANITIZE AND NOT KELVANE_FUZZ)
    target_link_options(${target} PRIVATE -no-pie LINKER:--discard-all)
    if(CMAKE_OBJCOPY)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --strip-all "--keep-section=.debug_*" $<TARGET_FILE:${target}>
        VERBATIM)
    endif()
  endif()
  if(KELVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM kelvane_pch_test)
  endif()
  kelvane_json_link(${target})
  if(KELVANE_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVANE_UNITY_TEST_BATCH})
  endif()
endfunction()

# The test framework (GoogleTest and its mocks) as one shared library,
# kelvane_gtest in build/tests, instead of a copy in each of the three
# hundred test binaries (a third of a megabyte of code each, and its
# linking): Debian ships it as static archives only, of position-independent
# code. Its globals keep the usual binding (a flag a test sets is the one the
# framework reads). Test binaries link it and gtest_main (main(), from its
# archive).
if(KELVANE_BUILD_TESTS)
  add_library(kelvane_gtest SHARED ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  set_target_properties(kelvane_gtest PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(kelvane_gtest
    PRIVATE -Wl,--whole-archive $<TARGET_LINKER_FILE:GTest::gmock> $<TARGET_LINKER_FILE:GTest::gtest>
      -Wl,--no-whole-archive
    PUBLIC Threads::Threads)
  target_compile_options(kelvane_gtest INTERFACE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  target_include_directories(kelvane_gtest SYSTEM INTERFACE
    $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>)
endif()

function(kelvane_package)
  cmake_parse_arguments(P "" "NAME;LABEL" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TESTUTIL" ${ARGN})
  if(NOT P_LABEL)
    get_filename_component(P_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "_test(util)?\\.cpp$")
  endif()
  if(NOT P_TESTUTIL)
    file(GLOB P_TESTUTIL CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cpp)
  endif()
  set(target kelvane_${P_NAME})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_compile_options(${target} PRIVATE ${KELVANE_WARNINGS})
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    kelvane_code_target(${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  add_library(kelvane::${P_NAME} ALIAS ${target})
  # The benchmark binary links every package.
  set_property(GLOBAL APPEND PROPERTY KELVANE_ALL_PACKAGES ${target})

  if(KELVANE_BUILD_TESTS)
    set(testutil)
    if(P_TESTUTIL)
      set(testutil ${target}_testutil)
      add_library(${testutil} STATIC ${P_TESTUTIL})
      target_compile_options(${testutil} PRIVATE ${KELVANE_WARNINGS})
      target_link_libraries(${testutil} PUBLIC ${target} kelvane_gtest)
      kelvane_code_target(${testutil})
      add_library(kelvane::${P_NAME}_testutil ALIAS ${testutil})
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      set(test_target ${target}_test)
      add_executable(${test_target} ${tests})
      set_target_properties(${test_target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_compile_options(${test_target} PRIVATE ${KELVANE_WARNINGS})
      target_link_libraries(${test_target} PRIVATE ${target} ${testutil} ${P_TEST_DEPS}
        kelvane_gtest $<TARGET_LINKER_FILE:GTest::gtest_main>)
      kelvane_test_target(${test_target})
      if(kelvane_test_launcher)
        set_target_properties(${test_target} PROPERTIES CROSSCOMPILING_EMULATOR ${kelvane_test_launcher})
      endif()
      gtest_discover_tests(${test_target}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${P_LABEL}."
        DISCOVERY_TIMEOUT ${kelvane_discovery_timeout}
        PROPERTIES LABELS ${P_LABEL} TIMEOUT ${kelvane_unit_timeout} PROCESSORS 2
          FIXTURES_REQUIRED product_folders
          ENVIRONMENT "KELVANE_SOURCE=${PROJECT_SOURCE_DIR}"
          ENVIRONMENT_MODIFICATION "KEL_CLOUD_PROVIDER_METADATA=set:none")
    endif()
  endif()
endfunction()

# ctest's slots: `make test` runs ctest with two per core (JOBS * 2). A
# unit test, the fuzz corpora and the style checks work the processor the
# whole time and take two slots, a core; an end-to-end test mostly waits on
# the programs and peers it started (on two cores they use under half of
# them) and takes one, so that twice as many run side by side.

# End-to-end tests: a pytest file under test/ run by ctest with a label.
function(kelvane_e2e_test NAME FILE)
  cmake_parse_arguments(E "" "" "LABELS" ${ARGN})
  add_test(NAME e2e.${NAME}
    COMMAND ${kelvane_test_launcher} /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${FILE}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(e2e.${NAME} PROPERTIES
    LABELS "e2e;${E_LABELS}" TIMEOUT ${kelvane_e2e_timeout} FIXTURES_REQUIRED product_folders
    ENVIRONMENT "KELVANE_BIN=${CMAKE_BINARY_DIR}/bin;KELVANE_SOURCE=${PROJECT_SOURCE_DIR};KELVANE_TIME_FACTOR=${kelvane_time_factor}")
endfunction()

# A library of a program's gRPC module (cmd/agent/grpcmod for `agent`,
# cmd/spanhub/grpcmod for `spanhub`; MODULES names the programs, `agent`
# when not given): built position-independent, linked whole into each
# module named. Its ENTRIES are the module's C entries it defines; whatever
# links the library directly pulls them in, so the weak references of the
# callers find them in place.
function(kelvane_grpcmod_part target)
  cmake_parse_arguments(G "" "" "ENTRIES;MODULES" ${ARGN})
  if(NOT G_MODULES)
    set(G_MODULES agent)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(KELVANE_PCH)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reuse STREQUAL "kelvane_pch_code")
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kelvane_pch_pic)
    endif()
  endif()
  foreach(e ${G_ENTRIES})
    target_link_options(${target} INTERFACE "LINKER:--undefined=${e}")
  endforeach()
  foreach(m ${G_MODULES})
    set_property(GLOBAL APPEND PROPERTY KELVANE_GRPCMOD_PARTS_${m} ${target})
  endforeach()
endfunction()

# The gRPC module <target> of PROGRAM, the shared library OUTPUT_NAME in
# build/bin beside it, from SOURCES (its "kelvane_grpcmod_init") and every
# part named for the program. Its parts' references to the rest of the
# program resolve, at load, to the definitions the program exports for
# them (cmd/agent/grpcmod/symbols.sh); kelvane_grpcmod_host links the
# program to match.
function(kelvane_grpcmod target)
  cmake_parse_arguments(M "" "PROGRAM;OUTPUT_NAME" "SOURCES" ${ARGN})
  get_property(parts GLOBAL PROPERTY KELVANE_GRPCMOD_PARTS_${M_PROGRAM})
  set(part_files)
  foreach(p ${parts})
    list(APPEND part_files $<TARGET_FILE:${p}>)
  endforeach()
  add_library(${target} SHARED ${M_SOURCES})
  target_compile_options(${target} PRIVATE ${KELVANE_WARNINGS})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${M_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    POSITION_INDEPENDENT_CODE ON)
  add_dependencies(${target} ${parts})
  pkg_check_modules(GPR REQUIRED IMPORTED_TARGET gpr)
  target_link_libraries(${target} PRIVATE
    -Wl,--whole-archive ${part_files} -Wl,--no-whole-archive
    PkgConfig::GRPCPP protobuf::libprotobuf PkgConfig::GPR)

  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${M_PROGRAM}.exports)
  set(undefined ${CMAKE_CURRENT_BINARY_DIR}/${M_PROGRAM}.undefined)
  add_custom_command(OUTPUT ${exports} ${undefined}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmd/agent/grpcmod/symbols.sh $<TARGET_FILE:${target}> ${exports} ${undefined}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmd/agent/grpcmod/symbols.sh
    COMMENT "Reading the symbols the gRPC module takes from ${M_PROGRAM}")
  add_custom_target(${target}_symbols DEPENDS ${exports} ${undefined})

  # The libraries the parts use from the rest of the program: the program
  # links them so that it holds every definition the module takes from it.
  set(host_deps)
  foreach(p ${parts})
    get_target_property(libs ${p} LINK_LIBRARIES)
    foreach(l ${libs})
      if(l MATCHES "^kelvane::" AND TARGET ${l})
        get_target_property(real ${l} ALIASED_TARGET)
        if(NOT real IN_LIST parts)
          list(APPEND host_deps ${l})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES host_deps)
  set_target_properties(${target} PROPERTIES
    KELVANE_GRPCMOD_EXPORTS ${exports} KELVANE_GRPCMOD_UNDEFINED ${undefined} KELVANE_GRPCMOD_HOST_DEPS "${host_deps}")
endfunction()

# The program side of the gRPC module <module>: <program> links what the
# module takes from it and exports it, and the build checks after each
# link that the module finds it all there and that the program itself
# needs none of grpc++, libprotobuf or abseil (cmd/agent/grpcmod/check.sh).
function(kelvane_grpcmod_host program module)
  get_target_property(exports ${module} KELVANE_GRPCMOD_EXPORTS)
  get_target_property(undefined ${module} KELVANE_GRPCMOD_UNDEFINED)
  get_target_property(host_deps ${module} KELVANE_GRPCMOD_HOST_DEPS)
  add_dependencies(${program} ${module}_symbols)
  target_link_libraries(${program} PRIVATE ${host_deps})
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmd/agent/grpcmod/check.sh $<TARGET_FILE:${program}> $<TARGET_FILE:${module}>
    VERBATIM)
  target_link_options(${program} PRIVATE -Wl,--dynamic-list=${exports} -Wl,@${undefined})
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${exports} ${undefined})
endfunction()
