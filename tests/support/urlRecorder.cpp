/*
 * urlRecorder: a previous URL handler for tests. It writes its argument
 * vector, each element followed by a NUL, to the file that the environment
 * variable URL_RECORDER_OUTPUT names (written under a temporary name and
 * renamed, so a reader never sees half of it), and exits 0.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int
main(int argc, char **argv)
{
   const char *output = getenv("URL_RECORDER_OUTPUT");
   if (output == nullptr || output[0] == '\0') {
      return 2;
   }
   std::string partial = std::string(output) + ".part";
   FILE *file = fopen(partial.c_str(), "wb");
   if (file == nullptr) {
      return 1;
   }
   for (int i = 0; i < argc; i++) {
      fwrite(argv[i], 1, strlen(argv[i]) + 1, file);
   }
   if (fclose(file) != 0 || rename(partial.c_str(), output) != 0) {
      return 1;
   }
   return 0;
}
