# libprotobuf and grpc++ classes generated at build time by Debian's protoc
# (and grpc_cpp_plugin), for the schemas whose users need libprotobuf's own
# message classes: the gRPC services and clients (grpc++'s generated handlers
# are templated on protobuf::MessageLite). Nothing generated is committed.
#
#   kelvane_cc_proto_library(<target>
#     ROOT <include root, relative to the source tree, e.g. proto>
#     PROTOS <files relative to ROOT>...
#     [GRPC]                 # also the services' stubs (*.grpc.pb.{h,cc})
#     [DEPS <other kelvane_cc_proto_library targets whose files these import>...])
#
# The target is a static library; its users include "<path under ROOT>.pb.h".
# The generated code builds without the project's warnings-as-errors.
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_program(KELVANE_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(kelvane_cc_proto_library target)
  cmake_parse_arguments(P "GRPC" "ROOT" "PROTOS;DEPS" ${ARGN})
  set(root ${PROJECT_SOURCE_DIR}/${P_ROOT})
  set(out ${CMAKE_BINARY_DIR}/gen/ccproto/${target})
  file(MAKE_DIRECTORY ${out})
  set(srcs)
  set(deps)
  foreach(p ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${p})
    list(APPEND srcs ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    if(P_GRPC)
      list(APPEND srcs ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
    endif()
    list(APPEND deps ${root}/${p})
  endforeach()
  set(grpc_args)
  if(P_GRPC)
    set(grpc_args --plugin=protoc-gen-grpc=${KELVANE_GRPC_CPP_PLUGIN} --grpc_out=${out})
  endif()
  add_custom_command(
    OUTPUT ${srcs}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${root} --cpp_out=${out} ${grpc_args} ${P_PROTOS}
    DEPENDS ${deps} ${Protobuf_PROTOC_EXECUTABLE}
    WORKING_DIRECTORY ${root}
    COMMENT "protoc ${target}"
    VERBATIM)
  add_library(${target} STATIC ${srcs})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_compile_options(${target} PRIVATE -w)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
endfunction()
