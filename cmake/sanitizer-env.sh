#!/bin/sh
# Runs a test of a sanitizer build (a test binary, or an end-to-end test and
# the programs it starts) with the sanitizers' options of the suite: any
# report fails the test (UndefinedBehaviorSanitizer stops at its first, as
# AddressSanitizer does), and the leak check passes over only what
# lsan.supp beside this script names: memory a third-party library keeps
# until the process exits. Options already set in the environment come
# after, so they win. ctest runs each test through it when KELVANE_SANITIZE
# is set (cmake/Kelvane.cmake).
#
#   cmake/sanitizer-env.sh <command> [args...]
here=$(cd "$(dirname "$0")" && pwd)
# A smaller quarantine of freed blocks than the default 256 MB: the
# end-to-end tests run many programs side by side.
# The allocation stacks are unwound from the debug information
# (fast_unwind_on_malloc=0): the embedded interpreter keeps no frame
# pointers, so the fast unwinder stops at the function that made a block,
# and the leak list could then pass over the interpreter's kept objects
# only by the functions that make every object, our callbacks' leaks
# among them (lsan.supp).
ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=64:fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The embedded interpreter allocates each object with malloc: the leak
# check then follows the references its objects hold, and names the
# function that made a block (lsan.supp), where pymalloc's arenas hide
# both.
PYTHONMALLOC=${PYTHONMALLOC:-malloc}
# The tray (Qt) draws without OpenGL here: Mesa's software driver, which
# Qt's X11 integration would load, is unloaded before exit with a block it
# never freed, a leak no suppression can name (its module is gone).
QT_XCB_GL_INTEGRATION=${QT_XCB_GL_INTEGRATION:-none}
export ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC QT_XCB_GL_INTEGRATION
exec "$@"
