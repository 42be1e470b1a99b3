# Build conventions shared by every package.
#
#   kelvane_package(NAME <name> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#     One static library per package folder, target kelvane_<name>.
#     With no SOURCES, every .cpp in the folder that is not a *_test.cpp
#     is taken. Tests (*_test.cpp beside the code) become one GoogleTest
#     binary per package, registered with ctest under the label <name>.

set(KELVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

if(KELVANE_SANITIZE)
  add_compile_options(-fsanitize=${KELVANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KELVANE_SANITIZE})
endif()

# File names in log lines and assertions are relative to the checkout
# ("pkg/util/log/log.cpp"), whichever folder the build runs in.
file(RELATIVE_PATH kelvane_src_from_build ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" kelvane_src_from_build "${kelvane_src_from_build}")
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(kelvane_src_from_build)
  add_compile_options(-fmacro-prefix-map=${kelvane_src_from_build}/=)
endif()

# Headers are included as "pkg/util/chan.h": the repository root is the
# include root for everything.
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})

function(kelvane_package)
  cmake_parse_arguments(P "" "NAME;LABEL" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT P_LABEL)
    get_filename_component(P_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  if(NOT P_SOURCES)
    file(GLOB P_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER P_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  set(target kelvane_${P_NAME})
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_compile_options(${target} PRIVATE ${KELVANE_WARNINGS})
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  add_library(kelvane::${P_NAME} ALIAS ${target})
  # The benchmark binary links every package.
  set_property(GLOBAL APPEND PROPERTY KELVANE_ALL_PACKAGES ${target})

  if(KELVANE_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      set(test_target ${target}_test)
      add_executable(${test_target} ${tests})
      set_target_properties(${test_target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
      target_compile_options(${test_target} PRIVATE ${KELVANE_WARNINGS})
      target_link_libraries(${test_target} PRIVATE ${target} ${P_TEST_DEPS}
        GTest::gmock GTest::gtest GTest::gtest_main)
      gtest_discover_tests(${test_target}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${P_LABEL}."
        PROPERTIES LABELS ${P_LABEL} TIMEOUT 120)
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
