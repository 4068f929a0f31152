/*
 * Puts whole files in place by writing a temporary sibling and renaming it over the target, and
 * clears away what interrupted runs of that leave behind. The path form opens the target's folder
 * and the descriptor form is handed one; both then run the same steps relative to that descriptor.
 * Writer and cleaner are tied together by the temporary name's shape, so a change to how the name
 * is built must also reach the check that recognises it. Failures come back as text, and for
 * replacements also as an errno.
 */
#include "link-dispatcher/install/replaceFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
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
   // The mask can only be read by setting it, so the next call puts it straight back. With a mask
   // of 022 the result is 0644.
   mode_t mask = umask(0);
   umask(mask);
   return 0666 & ~mask;
}

bool
MakeFolders(const std::string &path, std::string &error)
{
   std::error_code code;
   std::filesystem::create_directories(path, code);
   // The error code decides, not the call's return value, which is also false when the folder
   // already exists.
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
      // A write that returns 0 counts as a failure too, since retrying it could loop forever.
      if (wrote <= 0) {
         return false;
      }
      done += (size_t)wrote;
   }
   return true;
}

/* The temporary name of a replacement: ".<name>." and this many of these letters. */
static const char kTemporaryLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static const size_t kTemporaryRandomLength = 8;

static bool
IsTemporaryNameOf(const std::string &entry, const std::string &name)
{
   const std::string prefix = "." + name + ".";
   // The length test comes first, so exactly eight characters remain to be checked against the
   // letters. For "a.desktop" the prefix ".a.desktop." has 11 characters, so only names of 19 can
   // match.
   return entry.size() == prefix.size() + kTemporaryRandomLength && entry.compare(0, prefix.size(), prefix) == 0 &&
          entry.find_first_not_of(kTemporaryLetters, prefix.size()) == std::string::npos;
}

/* Creates a new file named ".<name>.<random>" in the folder; its descriptor, or -1 with errno set. */
static int
CreateTemporaryAt(int folderFd, const std::string &name, std::string &temporary)
{
   for (int attempt = 0; attempt < 100; attempt++) {
      unsigned char random[kTemporaryRandomLength];
      if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) {
         return -1;
      }
      temporary = "." + name + ".";
      for (unsigned char byte : random) {
         // The 1 taken off leaves out the string's closing NUL, giving 62 letters; byte 200 picks
         // index 14, "o".
         temporary += kTemporaryLetters[byte % (sizeof kTemporaryLetters - 1)];
      }
      int fd = openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // Only a name already taken is worth another attempt with new random letters; any other
      // error goes to the caller with errno intact.
      if (fd >= 0 || errno != EEXIST) {
         return fd;
      }
   }
   errno = EEXIST;
   return -1;
}

/* The replacement in an open folder; shown names the target in error texts. */
static ReplaceResult
ReplaceInFolder(int folderFd, const std::string &name, const std::string &shown, const std::string &content,
                mode_t mode, std::string &error, int &errorNumber)
{
   std::string temporary;
   int fd = CreateTemporaryAt(folderFd, name, temporary);
   if (fd < 0) {
      errorNumber = errno;
      error = Describe("cannot create a temporary file for", shown, errorNumber);
      return REPLACE_OPEN_FAILED;
   }
   // Stays null while everything succeeds. The chain stops at the first failure, so errno still
   // belongs to the step named here.
   const char *step = nullptr;
   if (!WriteAllBytes(fd, content)) {
      step = "cannot write";
   } else if (fchmod(fd, mode) != 0) {
      step = "cannot set the mode of";
   } else if (fsync(fd) != 0) {
      step = "cannot flush";
   }
   // Kept now because the close below, and later the unlink, may overwrite errno.
   int saved = errno;
   // A delayed write error shows only at close.
   if (close(fd) != 0 && step == nullptr) {
      step = "cannot close";
      saved = errno;
   }
   // The rename runs only after every earlier step succeeded, so incomplete content never reaches
   // the target's name.
   if (step == nullptr && renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
      step = "cannot move the new content over";
      saved = errno;
   }
   if (step != nullptr) {
      unlinkat(folderFd, temporary.c_str(), 0);
      errorNumber = saved;
      error = Describe(step, shown, saved);
      return REPLACE_WRITE_FAILED;
   }
   // The rename is durable only once the folder is; the new content is in place either way.
   fsync(folderFd);
   return REPLACE_DONE;
}

ReplaceResult
ReplaceFileContentAt(int folderFd, const std::string &name, const std::string &content, mode_t mode,
                     std::string &error, int &errorNumber)
{
   // The folder's path is not known here, so error texts show the bare name.
   return ReplaceInFolder(folderFd, name, name, content, mode, error, errorNumber);
}

std::vector<std::string>
RemoveTemporaryLeftoversAt(int folderFd, const std::string &name)
{
   std::vector<std::string> removed;
   // A descriptor of its own: reading the folder moves its offset.
   int listFd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   DIR *folder = listFd >= 0 ? fdopendir(listFd) : nullptr;
   if (folder == nullptr) {
      // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on
      // failure must it be closed here.
      if (listFd >= 0) {
         close(listFd);
      }
      return removed;
   }
   // Names are gathered first and removed after the listing ends, so the folder does not change
   // while it is being read.
   std::vector<std::string> candidates;
   for (struct dirent *entry; (entry = readdir(folder)) != nullptr;) {
      if (IsTemporaryNameOf(entry->d_name, name)) {
         candidates.push_back(entry->d_name);
      }
   }
   closedir(folder);
   for (const std::string &candidate : candidates) {
      struct stat st;
      // Only what a replacement of ours leaves: a regular file of ours with its one name. A user's file or link
      // of that name, or a link to one of our files elsewhere, stays.
      if (fstatat(folderFd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == geteuid() && st.st_nlink == 1 && unlinkat(folderFd, candidate.c_str(), 0) == 0) {
         removed.push_back(candidate);
      }
   }
   // Candidates that fail a check or cannot be unlinked are left out without an error, and a
   // folder that cannot be listed also gives an empty answer.
   return removed;
}

ReplaceResult
ReplaceFileContent(const std::string &path, const std::string &content, mode_t mode, std::string &error,
                   int &errorNumber)
{
   size_t slash = path.rfind('/');
   // "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc"; without the middle case
   // the root would become an empty path.
   std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
   std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
   int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (folderFd < 0) {
      errorNumber = errno;
      error = Describe("cannot open the folder of", path, errorNumber);
      return REPLACE_OPEN_FAILED;
   }
   ReplaceResult result = ReplaceInFolder(folderFd, name, path, content, mode, error, errorNumber);
   close(folderFd);
   return result;
}

bool
RemoveIfPresent(const std::string &path, bool &removed, std::string &error)
{
   removed = false;
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
         return true;
      }
      error = Describe("cannot look at", path, errno);
      return false;
   }
   // lstat does not follow a link, so a link to a folder goes to unlink; rmdir refuses a folder
   // that still has entries, which is reported as an error.
   int result = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
   if (result != 0) {
      error = Describe("cannot remove", path, errno);
      return false;
   }
   removed = true;
   return true;
}
