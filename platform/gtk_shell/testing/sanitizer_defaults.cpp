// Sanitizer settings for test programs that run GTK and WebKitGTK, read by the
// sanitizer runtimes at start-up (the environment can add to them).
//
// - Leaks inside the system's font and JavaScript libraries (caches they keep
//   until exit) and allocations of library constructors are theirs; they are
//   matched by module or by the loader's own function, so no code of ours
//   hides behind them. Full allocation stacks are needed to see the loader.
// - The JavaScript engine releases its shared_ptr control blocks through the
//   program's own copy of that library code, where the type check cannot see
//   their types and reports every release (see ubsan_system_libraries.supp).

extern "C" {

const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:_dl_init\n";
}

const char* __ubsan_default_options() { return "suppressions=" ZARIM_UBSAN_SUPPRESSIONS; }

}  // extern "C"
