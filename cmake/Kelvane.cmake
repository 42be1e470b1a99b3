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
# Build cost: libraries reuse one precompiled standard-library header and
# test binaries another that adds the test framework (cmake/pch/); test
# libraries and test binaries are unity builds of a few files a unit
# (KELVANE_UNITY_BATCH, KELVANE_UNITY_TEST_BATCH). Both can be switched off
# (-DKELVANE_PCH=OFF -DKELVANE_UNITY=OFF), e.g. to check that every file
# includes what it uses.

set(KELVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

option(KELVANE_PCH "Precompile the standard library and test framework headers" ON)
option(KELVANE_UNITY "Compile libraries and test binaries as unity units of a few files" ON)
set(KELVANE_UNITY_BATCH 8 CACHE STRING "Library files per unity unit")
set(KELVANE_UNITY_TEST_BATCH 12 CACHE STRING "Test files per unity unit")
# Test code is compiled at -O1 in optimised builds: what a test checks is the
# libraries' code, which keeps the build type's optimisation; a test unit
# spends most of its time optimising GoogleTest and JSON templates, and -O1
# halves that. Set it empty to compile tests like the libraries.
set(KELVANE_TEST_OPT "-O1" CACHE STRING "Optimisation of test code in optimised builds")
set(kelvane_test_opt)
if(KELVANE_TEST_OPT AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_BUILD_TYPE STREQUAL "")
  set(kelvane_test_opt ${KELVANE_TEST_OPT})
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

# The linker: lld when the toolchain has it (about half the time of the
# default one on the test binaries); KELVANE_LINKER="" keeps the default.
set(KELVANE_LINKER "lld" CACHE STRING "Linker for -fuse-ld (empty: the compiler's default)")
if(KELVANE_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${KELVANE_LINKER}" KELVANE_LINKER_WORKS)
  if(KELVANE_LINKER_WORKS)
    add_link_options(-fuse-ld=${KELVANE_LINKER})
  endif()
endif()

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

# The two precompiled headers, each owned by a small target that every
# other target takes it from (REUSE_FROM), so each is built once. A unit
# whose flags do not match the header's is compiled without it; -Winvalid-pch
# says so.
if(KELVANE_PCH)
  add_library(kelvane_pch_code STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_compile_options(kelvane_pch_code PRIVATE ${KELVANE_WARNINGS})
    target_precompile_headers(kelvane_pch_code PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/std.h)
  if(KELVANE_BUILD_TESTS)
    add_library(kelvane_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
    target_compile_options(kelvane_pch_test PRIVATE ${KELVANE_WARNINGS} ${kelvane_test_opt})
    target_link_libraries(kelvane_pch_test PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
    target_precompile_headers(kelvane_pch_test PRIVATE
      ${PROJECT_SOURCE_DIR}/cmake/pch/std.h ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
  endif()
  list(APPEND KELVANE_WARNINGS -Winvalid-pch)
endif()

# Build-cost settings of a library, program or benchmark target.
function(kelvane_code_target target)
  if(KELVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM kelvane_pch_code)
  endif()
  if(KELVANE_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVANE_UNITY_BATCH})
  endif()
endfunction()

# Build-cost settings of a test binary.
function(kelvane_test_target target)
  target_compile_options(${target} PRIVATE ${kelvane_test_opt})
  if(KELVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM kelvane_pch_test)
  endif()
  if(KELVANE_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVANE_UNITY_TEST_BATCH})
  endif()
endfunction()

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
      target_link_libraries(${testutil} PUBLIC ${target} GTest::gmock GTest::gtest)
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
        GTest::gmock GTest::gtest GTest::gtest_main)
      kelvane_test_target(${test_target})
      gtest_discover_tests(${test_target}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${P_LABEL}."
        PROPERTIES LABELS ${P_LABEL} TIMEOUT 120 ENVIRONMENT "KELVANE_SOURCE=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()

# End-to-end tests: a pytest file under test/ run by ctest with a label.
function(kelvane_e2e_test NAME FILE)
  cmake_parse_arguments(E "" "" "LABELS" ${ARGN})
  add_test(NAME e2e.${NAME}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/${FILE}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(e2e.${NAME} PROPERTIES
    LABELS "e2e;${E_LABELS}" TIMEOUT 600
    ENVIRONMENT "KELVANE_BIN=${CMAKE_BINARY_DIR}/bin;KELVANE_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()
