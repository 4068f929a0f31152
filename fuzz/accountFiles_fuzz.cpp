// What root's runs of link-dispatcher read of a user's files, on arbitrary
// text: the account file reader, a mimeapps.list, a scheme list and the users
// tracker. The input's first byte picks the read limit; its next two lines
// are a scheme and an entry name, the rest is the file's text.
//
// The reader gives the file's first limit bytes and its whole size. A
// mimeapps.list names an entry only inside [Default Applications], and a line
// added there names it whatever came before; sections after it change
// nothing. The scheme list is the items between ";", "x-scheme-handler/"
// taken off. The tracker's names have no white space, and a tracker written
// from them reads back as the same names.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "link-dispatcher/install/accountFiles.h"
#include "link-dispatcher/install/schemeRegistration.h"
#include "link-dispatcher/install/userTracker.h"
#include "link-dispatcher/redirect/urlConfig.h"

namespace {

const char kFileName[] = "mimeapps.list";

/* A plain array, so that it outlives every exit handler. */
char gFolderPath[4096];

void
RemoveFolder()
{
   std::string folder = gFolderPath;
   for (const char *name : {kFileName, "link", "fifo"}) {
      unlink((folder + "/" + name).c_str());
   }
   rmdir(gFolderPath);
}

/*
 * The scratch folder of the process, in memory where possible, with a link
 * and a FIFO beside the file that each input rewrites; the descriptor.
 */
int
Folder()
{
   static int folder = -1;
   if (folder < 0) {
      const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
      snprintf(gFolderPath, sizeof gFolderPath, "%s/accountFilesFuzz-XXXXXX",
               base != nullptr && *base != '\0' ? base : "/tmp");
      FuzzCheck(mkdtemp(gFolderPath) != nullptr);
      atexit(RemoveFolder);
      folder = open(gFolderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      FuzzCheck(folder >= 0);
      FuzzCheck(symlinkat(kFileName, folder, "link") == 0);
      FuzzCheck(mkfifoat(folder, "fifo", 0600) == 0);
   }
   return folder;
}

void
WriteFile(int folder, const std::string &text)
{
   int fd = openat(folder, kFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   FuzzCheck(fd >= 0);
   FuzzCheck(write(fd, text.data(), text.size()) == (ssize_t)text.size());
   close(fd);
}

void
CheckReader(const std::string &text, size_t limit)
{
   int folder = Folder();
   WriteFile(folder, text);
   std::string read;
   off_t size = -1;
   FuzzCheck(ReadAccountFileAt(folder, kFileName, limit, read, size) == ACCOUNT_FILE_READ);
   FuzzCheck(read == text.substr(0, limit));
   FuzzCheck(size == (off_t)text.size());
   // A link is not followed and a FIFO is not waited on, whatever the file holds.
   FuzzCheck(ReadAccountFileAt(folder, "link", limit, read, size) == ACCOUNT_FILE_MISSING && read.empty());
   FuzzCheck(ReadAccountFileAt(folder, "fifo", limit, read, size) == ACCOUNT_FILE_NOT_REGULAR && read.empty());
}

bool
HasLineStarting(const std::string &text, const std::string &prefix)
{
   for (size_t at = 0; at <= text.size();) {
      if (text.compare(at, prefix.size(), prefix) == 0) {
         return true;
      }
      size_t end = text.find('\n', at);
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   return false;
}

void
CheckMimeApps(const std::string &text, const std::string &scheme, const std::string &entry)
{
   bool names = MimeAppsNamesDefault(text, scheme, entry);
   FuzzCheck(!names || HasLineStarting(text, "[Default Applications]"));
   std::string line = SCHEME_HANDLER_PREFIX + scheme + "=other.desktop;" + entry + ";\n";
   FuzzCheck(MimeAppsNamesDefault(text + "\n[Added Associations]\n" + line, scheme, entry) == names);
   if (!entry.empty() && entry.find(';') == std::string::npos) {
      FuzzCheck(MimeAppsNamesDefault(text + "\n[Default Applications]\n" + line, scheme, entry));
   }
}

void
CheckSchemes(const std::string &list)
{
   std::vector<std::string> expected;
   for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(';', start);
      std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (item.compare(0, strlen(SCHEME_HANDLER_PREFIX), SCHEME_HANDLER_PREFIX) == 0) {
         item.erase(0, strlen(SCHEME_HANDLER_PREFIX));
      }
      if (!item.empty()) {
         expected.push_back(item);
      }
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
   FuzzCheck(SchemesOfList(list) == expected);
}

void
CheckTracker(const std::string &text)
{
   std::vector<std::string> names = TrackedUsersOfText(text);
   std::string written = USERS_TRACKER_SECTION "\n";
   for (const std::string &name : names) {
      FuzzCheck(!name.empty() && name.find_first_of(" \t\n\v\f\r") == std::string::npos);
      written += "user=" + name + "\n";
   }
   FuzzCheck(TrackedUsersOfText(written) == names);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
   // Limits from none to past the text, around the reader's 4096-byte chunks.
   const size_t limit = data[0] < 128 ? data[0] : (size_t)(data[0] - 128) * 64;
   size_t schemeEnd = input.find('\n');
   size_t entryEnd = schemeEnd == std::string::npos ? std::string::npos : input.find('\n', schemeEnd + 1);
   std::string scheme = input.substr(0, schemeEnd);
   std::string entry = schemeEnd == std::string::npos ? std::string()
                                                      : input.substr(schemeEnd + 1, entryEnd == std::string::npos
                                                                                       ? std::string::npos
                                                                                       : entryEnd - schemeEnd - 1);
   std::string text = entryEnd == std::string::npos ? std::string() : input.substr(entryEnd + 1);

   CheckReader(input, limit);
   CheckMimeApps(text, scheme, entry);
   CheckSchemes(input);
   CheckTracker(input);
   return 0;
}
