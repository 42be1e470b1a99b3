# Fuzz targets: one libFuzzer entry point (LLVMFuzzerTestOneInput) per
# parser of outside input, under test/fuzz/<name>/ with its seed corpus in
# corpus/.
#
#   kelvane_fuzz_target(NAME <name> SOURCES <files> LINK <libraries>
#                       [PENDING <folder> <reason>])
#
# Two builds of each target:
#   - the normal build (g++): fuzz_<name> linked with the standalone driver
#     (test/fuzz/driver), which feeds every file of the corpus to the entry
#     point once; ctest runs it as fuzz.<name> (label "fuzz"), the
#     regression run of `make test`.
#   - KELVANE_FUZZ=ON (clang-19, `make fuzz` in build-fuzz/): fuzz_<name>
#     linked with libFuzzer, with ASan and UBSan, run by scripts/run-fuzz.sh.
# PENDING names a folder of inputs that still fail until a known fault is
# mended elsewhere: they are registered as a disabled test, to be moved
# into corpus/ once the fault is fixed.

option(KELVANE_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)

if(KELVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELVANE_FUZZ needs clang (make fuzz uses clang++-19)")
  endif()
  # Every library is instrumented for coverage; only the targets link the
  # fuzzer's main. Sanitizer findings stop the run (a finding is a crash).
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=all)
  add_link_options(-fno-sanitize-recover=all)
  add_custom_target(kelvane_fuzz_all)
endif()

function(kelvane_fuzz_target)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LINK;PENDING" ${ARGN})
  set(target fuzz_${F_NAME})
  if(KELVANE_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(kelvane_fuzz_all ${target})
  elseif(KELVANE_BUILD_TESTS)
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/test/fuzz/driver/standalone_main.cpp)
    target_compile_options(${target} PRIVATE ${kelvane_test_opt})
  else()
    return()
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${target} PRIVATE ${KELVANE_WARNINGS})
  target_link_libraries(${target} PRIVATE ${F_LINK})
  kelvane_code_target(${target})
  set_property(GLOBAL APPEND PROPERTY KELVANE_FUZZ_TARGETS ${F_NAME})

  if(NOT KELVANE_FUZZ)
    add_test(NAME fuzz.${F_NAME} COMMAND ${kelvane_test_launcher} $<TARGET_FILE:${target}> ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}/corpus)
    set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT ${kelvane_unit_timeout} PROCESSORS 2
      FIXTURES_REQUIRED product_folders)
    if(F_PENDING)
      list(GET F_PENDING 0 folder)
      list(GET F_PENDING 1 reason)
      add_test(NAME fuzz.${F_NAME}.pending COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}/${folder})
      set_tests_properties(fuzz.${F_NAME}.pending PROPERTIES LABELS fuzz DISABLED TRUE)
      message(STATUS "fuzz.${F_NAME}.pending disabled: ${reason}")
    endif()
  endif()
endfunction()
