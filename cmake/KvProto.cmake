# Our own message classes, generated at build time from proto/ by Debian's
# protoc and cmake/protoc-gen-kelvane. Nothing generated is committed.
#
#   kelvane_proto_library(<target>
#     ROOTS <include roots, relative to the source tree>...   # -I for protoc;
#                                  # a file's name under its root is its
#                                  # registered name
#     PROTOS <files relative to a root>...
#     NAMESPACE <C++ namespace>
#     FLAVOUR taskwatch|process    # codec family (see the plugin)
#     [BYVALUE <full.Message.field>...])  # singular message fields held by value
#
# The target is a static library; users include "<file without .proto>.kv.h"
# and call its Register...() at start. Each file gives three units: the
# codec in two halves (<stem>.kv.cc, <stem>.kv_2.cc: about half of the
# messages each, built side by side) and its forms (<stem>.kv_forms.cc:
# text, JSON, equality).
# The plugin runs on Debian's python3 (its shebang), which has python3-protobuf;
# no interpreter is looked up here (another one on PATH would then become the
# embedded runtime's too).
set(KELVANE_PROTOC_GEN_KELVANE ${PROJECT_SOURCE_DIR}/cmake/protoc-gen-kelvane)

function(kelvane_proto_library target)
  cmake_parse_arguments(P "" "NAMESPACE;FLAVOUR" "ROOTS;PROTOS;BYVALUE" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/gen/kvproto/${target})
  file(MAKE_DIRECTORY ${out})
  set(includes)
  set(deps ${KELVANE_PROTOC_GEN_KELVANE})
  foreach(r ${P_ROOTS})
    list(APPEND includes -I${PROJECT_SOURCE_DIR}/${r})
  endforeach()
  set(srcs)
  set(forms)
  set(hdrs)
  foreach(p ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${p})
    list(APPEND srcs ${out}/${stem}.kv.cc ${out}/${stem}.kv_2.cc)
    list(APPEND forms ${out}/${stem}.kv_forms.cc)
    list(APPEND hdrs ${out}/${stem}.kv.h)
    set(found)
    foreach(r ${P_ROOTS})
      if(EXISTS ${PROJECT_SOURCE_DIR}/${r}/${p})
        set(found ${PROJECT_SOURCE_DIR}/${r}/${p})
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "kelvane_proto_library(${target}): ${p} is under none of ${P_ROOTS}")
    endif()
    list(APPEND deps ${found})
  endforeach()
  string(REPLACE ";" "+" byvalue "${P_BYVALUE}")
  set(opt "namespace=${P_NAMESPACE},flavour=${P_FLAVOUR}")
  if(byvalue)
    set(opt "${opt},byvalue=${byvalue}")
  endif()
  add_custom_command(
    OUTPUT ${srcs} ${forms} ${hdrs}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} ${includes}
      --plugin=protoc-gen-kelvane=${KELVANE_PROTOC_GEN_KELVANE}
      --kelvane_opt=${opt} --kelvane_out=${out} ${P_PROTOS}
    DEPENDS ${deps} ${Protobuf_PROTOC_EXECUTABLE}
    COMMENT "protoc-gen-kelvane ${target}"
    VERBATIM)
  add_library(${target} STATIC ${srcs} ${forms} ${hdrs})
  # The codec (sizes, encoder, decoder) keeps the build's optimisation; the
  # text and JSON forms and equality are built at -O1, which halves
  # what the optimiser spends on them.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_BUILD_TYPE STREQUAL "")
    set_source_files_properties(${forms} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${target} PUBLIC ${out})
  target_compile_options(${target} PRIVATE ${KELVANE_WARNINGS})
  target_link_libraries(${target} PUBLIC kelvane::schema)
endfunction()

# Only the compressed descriptors of a set of schema files, as a table for
# code that serves them (reflection-style lookups) without message classes:
#
#   kelvane_proto_descriptors(<target> LABEL <label> ROOT <include root> PROTOS <files>...)
#
# adds descriptors_<label>.inc (static arrays and kDescriptorFiles_<label>,
# an array of DescriptorFile {label, file name, data, size} that the includer
# declares) to <target>'s sources and include path.
function(kelvane_proto_descriptors target)
  cmake_parse_arguments(P "" "LABEL;ROOT" "PROTOS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/gen/kvproto/descriptors)
  file(MAKE_DIRECTORY ${out})
  set(deps ${KELVANE_PROTOC_GEN_KELVANE})
  foreach(p ${P_PROTOS})
    list(APPEND deps ${PROJECT_SOURCE_DIR}/${P_ROOT}/${p})
  endforeach()
  set(inc ${out}/descriptors_${P_LABEL}.inc)
  add_custom_command(
    OUTPUT ${inc}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${PROJECT_SOURCE_DIR}/${P_ROOT}
      --plugin=protoc-gen-kelvane=${KELVANE_PROTOC_GEN_KELVANE}
      --kelvane_opt=descriptors=${P_LABEL} --kelvane_out=${out} ${P_PROTOS}
    DEPENDS ${deps} ${Protobuf_PROTOC_EXECUTABLE}
    COMMENT "protoc-gen-kelvane descriptors ${P_LABEL}"
    VERBATIM)
  target_sources(${target} PRIVATE ${inc})
  target_include_directories(${target} PRIVATE ${out})
endfunction()
