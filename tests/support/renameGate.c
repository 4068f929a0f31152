/*
 * Holds a program just before one rename until the test lets it go, so a
 * test can put a second run in between a write and its rename. Preloaded
 * (LD_PRELOAD) into the program, it wraps renameat: at the first rename to
 * the name in RENAME_GATE_NAME (its last component), it creates "held" in
 * the folder RENAME_GATE_FOLDER, waits until "release" appears there, and
 * then renames. Every other call goes through at once.
 */
#define _GNU_SOURCE  /* RTLD_NEXT */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*RenameAt)(int, const char *, int, const char *);

static int
IsGatedName(const char *newPath)
{
   const char *name = getenv("RENAME_GATE_NAME");
   const char *slash = strrchr(newPath, '/');
   return name != NULL && strcmp(slash != NULL ? slash + 1 : newPath, name) == 0;
}

int
renameat(int oldFolder, const char *oldPath, int newFolder, const char *newPath)
{
   static int passed;
   RenameAt real = (RenameAt)dlsym(RTLD_NEXT, "renameat");
   const char *folder = getenv("RENAME_GATE_FOLDER");
   if (!passed && folder != NULL && IsGatedName(newPath)) {
      passed = 1;
      char path[4096];
      snprintf(path, sizeof path, "%s/held", folder);
      int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
         close(fd);
      }
      snprintf(path, sizeof path, "%s/release", folder);
      // The test's guard ends a run that is never let go.
      while (access(path, F_OK) != 0) {
         struct timespec nap = {0, 10 * 1000 * 1000};
         nanosleep(&nap, NULL);
      }
   }
   return real(oldFolder, oldPath, newFolder, newPath);
}
