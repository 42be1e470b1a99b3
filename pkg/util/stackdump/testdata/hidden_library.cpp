// A shared library whose frame on a stack no dynamic symbol names: a dump
// names it from the library's file, which its test replaces.
namespace {

[[gnu::noinline]] void CallsBackWhereNoDynamicSymbolNamesIt(void (*f)(void*), void* arg) {
  f(arg);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

}  // namespace

extern "C" [[gnu::visibility("default")]] void RunInLibrary(void (*f)(void*), void* arg) {
  CallsBackWhereNoDynamicSymbolNamesIt(f, arg);
  asm volatile("" ::: "memory");
}
