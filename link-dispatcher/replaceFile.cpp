/*
 * Replaces a file's content in one step, creates folders and removes paths, handing failures back
 * as text for the caller to report. New content goes to a temporary file beside the target and is
 * renamed over it only once written, given its mode, flushed and closed. Until that rename, the
 * old file stays as it was.
 */
#include "link-dispatcher/replaceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

static std::string
Describe(const char *step, const std::string &path, int error)
{
   return std::string(step) + " " + path + ": " + strerror(error);
}

mode_t
DefaultFileMode()
{
   // The mask can be read only by setting it, so it is put back at once; a mask of 022 gives 0644.
   mode_t mask = umask(0);
   umask(mask);
   return 0666 & ~mask;
}

bool
MakeFolders(const std::string &path, std::string &error)
{
   std::error_code code;
   std::filesystem::create_directories(path, code);
   if (code) {
      error = "cannot create " + path + ": " + code.message();
      return false;
   }
   return true;
}

bool
WriteAllBytes(int fd, const std::string &content)
{
   size_t done = 0;
   while (done < content.size()) {
      ssize_t wrote = write(fd, content.data() + done, content.size() - done);
      if (wrote < 0 && errno == EINTR) {
         continue;
      }
      if (wrote <= 0) {
         return false;
      }
      // A write may take only part: after 4 of 10 bytes, the next starts at offset 4 with 6 left.
      done += (size_t)wrote;
   }
   return true;
}

ReplaceResult
ReplaceFileContent(const std::string &path, const std::string &content, mode_t mode, std::string &error,
                   int &errorNumber)
{
   size_t slash = path.rfind('/');
   std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
   std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   // The same folder keeps the rename within one file system; "a.conf" gives "./.a.conf.XXXXXX".
   std::string temporary = folder + "/." + name + ".XXXXXX";
   int fd = mkostemp(&temporary[0], O_CLOEXEC);
   if (fd < 0) {
      errorNumber = errno;
      error = Describe("cannot create a temporary file in", folder, errorNumber);
      return REPLACE_OPEN_FAILED;
   }
   const char *step = nullptr;
   if (!WriteAllBytes(fd, content)) {
      // mkostemp creates the file as 0600, so the mode is set explicitly, unaffected by the umask.
      step = "cannot write";
   } else if (fchmod(fd, mode) != 0) {
      step = "cannot set the mode of";
   } else if (fsync(fd) != 0) {
      step = "cannot flush";
   }
   // Kept now because close and unlink may overwrite errno.
   int saved = errno;
   // A delayed write error shows only at close.
   if (close(fd) != 0 && step == nullptr) {
      step = "cannot close";
      saved = errno;
   }
   if (step == nullptr && rename(temporary.c_str(), path.c_str()) != 0) {
      step = "cannot move the new content over";
      saved = errno;
   }
   if (step != nullptr) {
      unlink(temporary.c_str());
      errorNumber = saved;
      error = Describe(step, path, saved);
      return REPLACE_WRITE_FAILED;
   }
   return REPLACE_DONE;
}

bool
RemoveIfPresent(const std::string &path, bool &removed, std::string &error)
{
   removed = false;
   struct stat st;
   // lstat does not follow a symbolic link, so the link itself is removed, even a dangling one.
   if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
         return true;
      }
      error = Describe("cannot look at", path, errno);
      return false;
   }
   // rmdir fails on a folder that is not empty, so contents are never deleted.
   int result = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
   if (result != 0) {
      error = Describe("cannot remove", path, errno);
      return false;
   }
   removed = true;
   return true;
}
