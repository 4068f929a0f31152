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

// glibc's setlocale keeps the composite LC_ALL name it builds with argz for
// the process's life; tests that switch locales (ScopedLocale) would report it.
extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:__argz_add_sep\n";
}
