/*
 * Copies two shipped files, the native-messaging manifest and the URL allow list, from the plug-in
 * folder into a Chrome and an Edge folder each. Both entry points use the same copy step, which
 * reads the source whole, makes the target folder and replaces the target file. Both browsers are
 * tried even when the first copy fails, and each failure is logged on its own.
 */
#include "link-dispatcher/install/browserFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "link-dispatcher/install/installPaths.h"
#include "link-dispatcher/install/replaceFile.h"
#include "log/unitLog.h"

/* Reads the shipped file whole (they are small); false with a description. */
static bool
ReadShippedFile(const std::string &path, std::string &content, mode_t &mode, std::string &error)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   struct stat st;
   // When open fails, fstat is not called, so errno still belongs to the call that failed.
   if (fd < 0 || fstat(fd, &st) != 0) {
      error = "cannot read " + path + ": " + strerror(errno);
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   char chunk[4096];
   ssize_t got;
   while ((got = read(fd, chunk, sizeof chunk)) > 0) {
      content.append(chunk, (size_t)got);
   }
   // close may change errno, so the read's value is kept first; it means something only when got
   // is negative.
   int saved = errno;
   close(fd);
   if (got < 0) {
      error = "cannot read " + path + ": " + strerror(saved);
      return false;
   }
   // Drops the file type bits and keeps the permissions with the set-id and sticky bits.
   mode = st.st_mode & 07777;
   return true;
}

/* One copy step: the target folder with its ancestors, then the file; false with the error's description. */
static bool
CopyShippedFile(const char *name, const char *targetFolder, std::string &error)
{
   std::string content;
   mode_t mode = 0;
   // The source is read first, so an unreadable one fails the step before any target folder is
   // made.
   if (!ReadShippedFile(std::string(PLUGIN_FOLDER "/") + name, content, mode, error) ||
       !MakeFolders(targetFolder, error)) {
      return false;
   }
   int errorNumber = 0;
   // Browsers read these as policy: nobody but root may change the copies.
   mode_t copyMode = mode & ~(mode_t)(S_IWGRP | S_IWOTH);
   // A shipped mode of 0664 arrives here as 0644, while 0755 stays as it is. A failed open and a
   // failed write both count as false; error carries the difference to the caller's log line.
   return ReplaceFileContent(std::string(targetFolder) + "/" + name, content, copyMode, error, errorNumber) ==
          REPLACE_DONE;
}

bool
InstallNativeMessagingHostInSystem()
{
   static const char kName[] = "InstallNativeMessagingHostInSystem";
   std::string error;
   bool chrome = CopyShippedFile(NATIVE_HOST_MANIFEST_NAME, CHROME_NATIVE_HOSTS_FOLDER, error);
   if (!chrome) {
      UnitLog_Error("%s: Error installing Chrome Native Messaging Host in system and error = %s\n", kName,
                    error.c_str());
   }
   // Reuses error, which is safe to overwrite because Chrome's failure has already been logged.
   bool edge = CopyShippedFile(NATIVE_HOST_MANIFEST_NAME, EDGE_NATIVE_HOSTS_FOLDER, error);
   if (!edge) {
      UnitLog_Error("%s: Error installing Edge Native Messaging Host in system and error = %s\n", kName,
                    error.c_str());
   }
   // One working browser is enough here, unlike the allow list, which needs both.
   return chrome || edge;
}

bool
CreateUrlAllowlistInSystem()
{
   static const char kName[] = "CreateUrlAllowlistInSystem";
   std::string error;
   UnitLog_Info("%s: Creating URL allowlist files in system...\n", kName);
   UnitLog_Info("%s: Creating Chrome URL allowlist at: %s\n", kName,
                CHROME_MANAGED_POLICIES_FOLDER "/" URL_ALLOWLIST_NAME);
   bool chrome = CopyShippedFile(URL_ALLOWLIST_NAME, CHROME_MANAGED_POLICIES_FOLDER, error);
   if (!chrome) {
      UnitLog_Error("%s: Error creating Chrome URL allowlist and error = %s\n", kName, error.c_str());
   }
   UnitLog_Info("%s: Creating Edge URL allowlist at: %s\n", kName, EDGE_MANAGED_POLICIES_FOLDER "/" URL_ALLOWLIST_NAME);
   bool edge = CopyShippedFile(URL_ALLOWLIST_NAME, EDGE_MANAGED_POLICIES_FOLDER, error);
   if (!edge) {
      UnitLog_Error("%s: Error creating Edge URL allowlist and error = %s\n", kName, error.c_str());
   }
   // Both copies have been tried by now, so a false result can still leave one browser's list in
   // place; nothing is rolled back.
   bool result = chrome && edge;
   UnitLog_Info("%s: URL allowlist creation completed with result: %s\n", kName, result ? "success" : "failure");
   return result;
}
