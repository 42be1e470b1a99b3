# Writes the build stamp (cmake/BuildStamp.cmake): cmake -DSOURCE_DIR=...
# -DTEMPLATE=... -DOUTPUT=... -DPROJECT_VERSION=... -DFALLBACK_DATE=... -P
# this file. OUTPUT is left untouched when its text would not change.
foreach(var SOURCE_DIR TEMPLATE OUTPUT FALLBACK_DATE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "BuildStampWrite.cmake needs -D${var}=")
  endif()
endforeach()

execute_process(COMMAND git rev-parse --verify --quiet HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE no_head)
set(KELVANE_COMMIT "")
set(KELVANE_BRANCH "")
set(commit_time "")
if(NOT no_head AND head MATCHES "^[0-9a-f]+$")
  # The short revision has nine digits, however many an unambiguous
  # abbreviation would need.
  string(SUBSTRING "${head}" 0 9 KELVANE_COMMIT)
  # A detached checkout is on no branch: "HEAD" is not stamped.
  execute_process(COMMAND git rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE KELVANE_BRANCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(KELVANE_BRANCH STREQUAL "HEAD")
    set(KELVANE_BRANCH "")
  endif()
  execute_process(COMMAND git log -1 --format=%ct HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# A branch name may hold a double quote or a backslash: escaped for the C++
# literal.
string(REPLACE "\\" "\\\\" KELVANE_BRANCH "${KELVANE_BRANCH}")
string(REPLACE "\"" "\\\"" KELVANE_BRANCH "${KELVANE_BRANCH}")

set(date_format "%Y-%m-%dT%H:%M:%SZ")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP KELVANE_BUILD_DATE "${date_format}" UTC)
elseif(commit_time MATCHES "^[0-9]+$")
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH: set for this one call.
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  string(TIMESTAMP KELVANE_BUILD_DATE "${date_format}" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(KELVANE_BUILD_DATE "${FALLBACK_DATE}")
endif()

# configure_file leaves a file whose text is unchanged as it is.
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
