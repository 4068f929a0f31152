// Tests provoke allocation failures on purpose (huge requests); under the
// sanitizers the allocator must then answer null like the system allocator
// does, not abort. Linked into every test program.
extern "C" const char *
__asan_default_options()
{
   return "allocator_may_return_null=1";
}

extern "C" const char *
__tsan_default_options()
{
   return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}

// glibc's setlocale keeps a block it builds from LOCPATH (generated test
// locales) past its last reference; it is the C library's, not ours.
extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:argz_add_sep\n";
}

// GLib is not built with the thread sanitizer: the wake-up of a main context
// posted to from another thread (g_idle_add) synchronises inside it, out of sight.
extern "C" const char *
__tsan_default_suppressions()
{
   return "race:libglib-2.0.so\n";
}
