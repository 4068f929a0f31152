#include "support/testLocale.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#ifndef QV_TEST_LOCALE_DIR
#define QV_TEST_LOCALE_DIR "/tmp/qvtest-locales"
#endif

static bool
RunLocaledef(const std::string &input, const std::string &charmap, const std::string &target)
{
   pid_t pid = fork();
   if (pid < 0) {
      return false;
   }
   if (pid == 0) {
      // localedef writes warnings for some locale sources; they are not errors.
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("localedef", "localedef", "-i", input.c_str(), "-f", charmap.c_str(), target.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
   }
   int status = 0;
   while (waitpid(pid, &status, 0) < 0) {
   }
   // Exit status 1 means warnings only; the locale is written.
   return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

/*
 * Test programs run in parallel, each its own process: the generation is
 * serialised across processes with a lock file, and each locale is written
 * into a temporary folder that is renamed into place whole, so that no process
 * ever loads a half-written locale.
 */
bool
TestLocale_Ensure(const std::string &name)
{
   static std::mutex lock;
   std::lock_guard<std::mutex> guard(lock);

   std::string dir = QV_TEST_LOCALE_DIR;
   mkdir(dir.c_str(), 0755);
   setenv("LOCPATH", dir.c_str(), 1);

   std::string target = dir + "/" + name;
   struct stat st;
   if (stat(target.c_str(), &st) != 0) {
      int lockFd = open((dir + "/.generating").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0) {
         if (lockFd >= 0) {
            close(lockFd);
         }
         return false;
      }
      bool made = stat(target.c_str(), &st) == 0;  // another process may have made it meanwhile
      if (!made) {
         size_t dot = name.find('.');
         std::string input = name.substr(0, dot);
         std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
         std::string partial = target + ".partial-" + std::to_string(getpid());
         made = RunLocaledef(input, charmap, partial) && rename(partial.c_str(), target.c_str()) == 0;
      }
      close(lockFd);
      if (!made) {
         return false;
      }
   }
   locale_t probe = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0));
   if (probe == static_cast<locale_t>(0)) {
      return false;
   }
   freelocale(probe);
   return true;
}

ScopedLocale::ScopedLocale(const std::string &name)
{
   const char *current = setlocale(LC_ALL, nullptr);
   previous_ = current != nullptr ? current : "C";
   ok_ = TestLocale_Ensure(name) && setlocale(LC_ALL, name.c_str()) != nullptr;
}

ScopedLocale::~ScopedLocale()
{
   setlocale(LC_ALL, previous_.c_str());
}
