# The build stamp: the version, the source revision (nine hexadecimal
# digits), its branch and its date, written into one small generated
# source at every build (cmake/BuildStampWrite.cmake). The source is
# rewritten only when its text changes, so a build after a new commit
# recompiles that one file and relinks what takes it, and a build with
# nothing new recompiles nothing.
#
#   kelvane_build_stamp(NAME <step target> SOURCE_DIR <git tree> TEMPLATE <in> OUTPUT <cpp> VERSION <text>)
#   add_dependencies(<library compiling OUTPUT> <step target>)
#
# The template's @KELVANE_COMMIT@, @KELVANE_BRANCH@ (escaped for a C++
# literal), @KELVANE_BUILD_DATE@ and @PROJECT_VERSION@ are filled. The date
# is the revision's commit date, or SOURCE_DATE_EPOCH when it is set at
# build time; a tree outside git gets the time it was configured.
set(kelvane_build_stamp_writer ${CMAKE_CURRENT_LIST_DIR}/BuildStampWrite.cmake)

function(kelvane_build_stamp)
  cmake_parse_arguments(S "" "NAME;SOURCE_DIR;TEMPLATE;OUTPUT;VERSION" "" ${ARGN})
  string(TIMESTAMP configured "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(command ${CMAKE_COMMAND} -DSOURCE_DIR=${S_SOURCE_DIR} -DTEMPLATE=${S_TEMPLATE} -DOUTPUT=${S_OUTPUT}
    -DPROJECT_VERSION=${S_VERSION} -DFALLBACK_DATE=${configured} -P ${kelvane_build_stamp_writer})
  # Written once now too, so that tools reading the configured tree find it.
  execute_process(COMMAND ${command} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the build stamp could not be written to ${S_OUTPUT}")
  endif()
  # A target with no output file runs at every build; the stamp is its
  # by-product, which Ninja looks at again after the step, so what compiles
  # it follows only when the step changed it.
  add_custom_target(${S_NAME}
    COMMAND ${command}
    BYPRODUCTS ${S_OUTPUT}
    VERBATIM)
endfunction()
