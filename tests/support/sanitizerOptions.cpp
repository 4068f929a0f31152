// Tests provoke allocation failures on purpose (huge requests); under ASan the
// allocator must then answer null like the system allocator does, not abort.
extern "C" const char *
__asan_default_options()
{
   return "allocator_may_return_null=1";
}
