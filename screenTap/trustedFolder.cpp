#include "screenTap/trustedFolder.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <vector>

namespace {

/* Links followed on one path at most, as the kernel's own limit. */
const int kMaxLinks = 40;

/* A FUSE file system's owners and modes are whatever its user's daemon answers. */
const long kFuseMagic = 0x65735546;

std::vector<std::string>
Components(const std::string &path)
{
   std::vector<std::string> parts;
   size_t start = 0;
   while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) {
         end = path.size();
      }
      if (end > start) {
         parts.push_back(path.substr(start, end - start));
      }
      start = end + 1;
   }
   return parts;
}

std::string
Join(const std::string &folder, const std::string &name)
{
   return folder == "/" ? "/" + name : folder + "/" + name;
}

struct Step {
   std::string path;
   bool sharedSticky;   // others may add entries here, but not take ours away
};

/* Whether a folder met on the way, owned rightly, keeps its entries from others; its Step when it does. */
bool
CheckFolder(const std::string &path, const struct stat &info, Step *step, std::string *why)
{
   if (!S_ISDIR(info.st_mode)) {
      *why = path + " is not a folder";
      return false;
   }
   struct statfs mounted;
   if (statfs(path.c_str(), &mounted) != 0) {
      *why = path + " cannot be looked at: " + strerror(errno);
      return false;
   }
   if (mounted.f_type == kFuseMagic) {
      *why = path + " is on a FUSE file system, whose owners its user's daemon tells";
      return false;
   }
   bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
   if (othersWrite && (info.st_mode & S_ISVTX) == 0) {
      *why = path + " may be written by others";
      return false;
   }
   *step = {path, othersWrite};
   return true;
}

bool
OwnedRight(const std::string &path, const struct stat &info, uid_t owner, std::string *why)
{
   if (info.st_uid != 0 && info.st_uid != owner) {
      *why = path + " belongs to uid " + std::to_string((unsigned)info.st_uid);
      return false;
   }
   return true;
}

}  // namespace

bool
TrustedFolder_Check(const std::string &path, uid_t owner, std::string *why)
{
   if (path.empty() || path[0] != '/') {
      *why = "\"" + path + "\" is not an absolute path";
      return false;
   }
   struct stat info;
   if (lstat("/", &info) != 0) {
      *why = std::string("/ cannot be looked at: ") + strerror(errno);
      return false;
   }
   std::vector<Step> walked(1);
   if (!OwnedRight("/", info, owner, why) || !CheckFolder("/", info, &walked[0], why)) {
      return false;
   }
   std::vector<std::string> pending = Components(path);
   int links = 0;
   for (size_t next = 0; next < pending.size();) {
      const std::string name = pending[next++];
      if (name == ".") {
         continue;
      }
      if (name == "..") {
         if (walked.size() > 1) {
            walked.pop_back();
         }
         continue;
      }
      const Step &at = walked.back();
      const std::string candidate = Join(at.path, name);
      if (lstat(candidate.c_str(), &info) != 0) {
         if (errno != ENOENT) {
            *why = candidate + " cannot be looked at: " + strerror(errno);
            return false;
         }
         // Only root or owner could make it, unless others may add entries to the folder it would be in.
         if (at.sharedSticky) {
            *why = candidate + " is missing in a folder that others may write";
            return false;
         }
         return true;
      }
      if (!OwnedRight(candidate, info, owner, why)) {
         return false;
      }
      if (S_ISLNK(info.st_mode)) {
         if (++links > kMaxLinks) {
            *why = path + " has too many symbolic links";
            return false;
         }
         char target[PATH_MAX];
         ssize_t length = readlink(candidate.c_str(), target, sizeof target - 1);
         if (length < 0) {
            *why = candidate + " cannot be read: " + strerror(errno);
            return false;
         }
         target[length] = '\0';
         // The link is walked as its target, from the folder it is in or from the root.
         std::vector<std::string> rest = Components(target);
         rest.insert(rest.end(), pending.begin() + (long)next, pending.end());
         pending = rest;
         next = 0;
         if (target[0] == '/') {
            walked.resize(1);
         }
         continue;
      }
      Step step;
      if (!CheckFolder(candidate, info, &step, why)) {
         return false;
      }
      walked.push_back(step);
   }
   // A shared folder keeps only the entries that are ours: others may add their own files to it.
   if (walked.back().sharedSticky) {
      *why = walked.back().path + " is a folder that others may write";
      return false;
   }
   return true;
}
