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
# The tests that run the embedded interpreter unwind their allocation
# stacks from the debug information (fast_unwind_on_malloc=0): the
# interpreter keeps no frame pointers, so the fast unwinder stops at the
# function that made a block, and the leak list can pass over the objects
# the interpreter keeps after it ends only by the frames of the module that
# made them (lsan.supp). That unwinding costs every allocation several
# times over, so the other tests keep the fast one: a test not named here
# that runs the interpreter fails with a leak the interpreter's own
# functions made (a stack of two frames), and belongs here.
case " $* " in
  *kelvane_runbridge_test* | *kelvane_collector_python_test* | *kelvane_test_wiring_test* | \
  */test_python_*.py* | */test_check_command.py* | */test_integration_command.py* | */test_gui.py* | \
  */test_kubelet.py* | */test_container_discovery.py* | */test_container_runtimes.py* | */test_logs.py* | \
  */test_obfuscate.py* | */test_stop.py* | */test_child_descriptors.py*)
    unwind=":fast_unwind_on_malloc=0" ;;
  *) unwind= ;;
esac
# A smaller quarantine of freed blocks than the default 256 MB: the
# end-to-end tests run many programs side by side.
ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=64${unwind}${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The embedded interpreter allocates each object with malloc: the leak
# check then follows the references its objects hold, and sees where each
# block was made (lsan.supp), where pymalloc's arenas hide both.
PYTHONMALLOC=${PYTHONMALLOC:-malloc}
# The tray (Qt) draws without OpenGL here: Mesa's software driver, which
# Qt's X11 integration would load, is unloaded before exit with a block it
# never freed, a leak no suppression can name (its module is gone).
QT_XCB_GL_INTEGRATION=${QT_XCB_GL_INTEGRATION:-none}
export ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC QT_XCB_GL_INTEGRATION
exec "$@"
