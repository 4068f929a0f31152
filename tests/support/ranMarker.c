/*
 * A library that says it was loaded: its constructor appends "uid N" (the
 * loading process's real uid) to a file named as the library with ".ran"
 * added. Planted where a user's configuration names code to load, it shows
 * which process took that configuration. Plain code: it needs no sanitizer
 * runtime in the process that loads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void
RanMarker_Write(void)
{
   Dl_info self;
   if (dladdr((void *)RanMarker_Write, &self) == 0 || self.dli_fname == NULL) {
      return;
   }
   char path[4096];
   snprintf(path, sizeof path, "%s.ran", self.dli_fname);
   FILE *marker = fopen(path, "a");
   if (marker != NULL) {
      fprintf(marker, "uid %d\n", (int)getuid());
      fclose(marker);
   }
}
