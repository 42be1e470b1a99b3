# Writes the kernel probe, gzip-compressed, as a C++ array:
#   cmake -DINPUT=<file.o> -DOUTPUT=<file.cpp> -P embed.cmake
execute_process(COMMAND gzip -9 -n -c ${INPUT} OUTPUT_FILE ${INPUT}.gz RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${INPUT} failed: ${rc}")
endif()
file(READ ${INPUT}.gz hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from connprobe.bpf.c at build time; do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n\n"
  "namespace kelvane::connprobe::tracer {\n"
  "extern const uint8_t kConnprobeEbpfGz[] = {\n    ${bytes}\n};\n"
  "extern const size_t kConnprobeEbpfGzSize = ${size};\n"
  "}  // namespace kelvane::connprobe::tracer\n")
