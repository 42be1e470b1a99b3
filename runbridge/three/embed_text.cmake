# Writes the file IN as a C++ raw string constant kRuntimeHelperSource to OUT.
file(READ ${IN} text)
file(WRITE ${OUT} "// Generated from runtime_helper.py.\n#pragma once\nstatic const char* const kRuntimeHelperSource = R\"KELVANEPY(${text})KELVANEPY\";\n")
