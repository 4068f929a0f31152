/*
 * Measures browser caches on disk and deletes parts of them to meet a size or age limit. Each
 * clean-up lists its folders first and deletes afterwards; a flock on the session lock file tells
 * whether a folder is in use. The content redirection clean-up runs in phases that share one
 * running byte count: a whole foreign server folder, then profile subfolders, then single files.
 * Each phase lowers that count by what it frees, and the final verdict measures the disk again.
 * Helpers may throw; the clean-up functions catch, log and turn that into their result.
 */
#include "html5mmr/server/cacheSizeLimiter.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "object/threadLogLine.h"

namespace fs = std::filesystem;

namespace {

const uint64_t BYTES_PER_MB = 1048576;
const int64_t SECONDS_PER_DAY = 86400;

/* Built before main, like the program's other static tables. */
const std::unordered_set<std::string> ProtectedProfileNames = {
   "Cookies", "Network", "Local Storage", "Visited Links", "History", "Preferences", "Secure Preferences",
   "Login Data", "Login Data For Account", "IndexedDB", "Session Storage", "Sessions", "Web Data",
   "Account Web Data", "Favicons", "QuotaManager", "Top Sites", "Shortcuts", "TransportSecurity", "Extensions",
   "Extension State", "Extension Rules", "Extension Scripts", "Local Extension Settings", "Sync Extension Settings",
   "Managed Extension Settings", "Service Worker", "Storage", "databases", "File System", "shared_proto_db",
   "Sync Data", CACHE_SESSION_LOCK_NAME,
};

/* The side files that a database keeps beside its main file. */
const std::vector<std::string> &
ProtectedSideFileSuffixes()
{
   // Built on the first call and then shared by reference. The entries are matched as endings of a
   // file name, so each must keep its leading "-".
   static const std::vector<std::string> suffixes = {"-journal", "-wal", "-shm"};
   return suffixes;
}

// The width that %llu expects; uint64_t may be a different type of the same size, so every logged
// count is cast to this.
typedef unsigned long long ULL;

// A profile subfolder that phase 1 may remove whole. The server folder travels with it so that its
// session lock can be tested again right before the removal.
struct CacheDirCandidate {
   fs::path target;
   fs::path serverDir;
   // Bytes measured when the candidate was listed; this amount is taken off the running count,
   // without measuring again at the removal.
   uint64_t size;
};

// A single file that phase 2 may remove, with the server folder whose lock guards it.
struct CacheFileCandidate {
   fs::path file;
   fs::path serverDir;
   uint64_t size;
   // Last write in nanoseconds since the file clock's epoch. The value serves to order files among
   // themselves, so the epoch itself does not matter.
   int64_t modified;
};

bool
IsDirectory(const fs::path &path)
{
   // The overload with an error code does not throw: a missing or unreadable path simply gives
   // false. Links are followed.
   std::error_code error;
   return fs::is_directory(path, error);
}

bool
IsOwnServerDir(const fs::path &dir, const std::string &ownServerId)
{
   // An empty ID matches no folder, so a caller without one has every folder treated as foreign.
   return !ownServerId.empty() && dir.filename().string() == ownServerId;
}

/* The server-ID folder's age mark: its "Default" folder's last write, or its own without one. */
bool
ServerDirTime(const fs::path &dir, fs::file_time_type *time)
{
   std::error_code error;
   fs::path profile = dir / CACHE_PROFILE_DIR_NAME;
   *time = IsDirectory(profile) ? fs::last_write_time(profile, error) : fs::last_write_time(dir, error);
   // When the time could not be read the caller must skip the folder, since *time then holds no
   // usable age.
   return !error;
}

/* The direct child folders of dir (links followed), in listing order. */
std::vector<fs::path>
ChildDirs(const fs::path &dir)
{
   // Collected into a vector before anything is removed, so that no caller deletes entries from a
   // folder it is still iterating over.
   std::vector<fs::path> children;
   // Opening or advancing the iterator can still throw, for example when dir is missing; the entry
   // points catch that. A folder refused for lack of permission just yields no children.
   for (const fs::directory_entry &child : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
      std::error_code error;
      if (child.is_directory(error)) {
         children.push_back(child.path());
      }
   }
   return children;
}

// Subtracts without wrapping below zero. Sizes are measured at different moments while browsers
// may be writing, so freed can exceed size: 10 less 12 gives 0 here, where plain unsigned
// arithmetic would give a number near the 64-bit maximum.
uint64_t
Reduced(uint64_t size, uint64_t freed)
{
   return freed >= size ? 0 : size - freed;
}

/* The root without a trailing "/". */
fs::path
NormalisedRoot(const std::string &rootDir)
{
   fs::path root(rootDir);
   // A path ending in "/" has an empty file name, so "/var/cache/" becomes "/var/cache". The root
   // "/" is its own parent and stays as it is.
   if (!root.has_filename() && root.has_parent_path()) {
      root = root.parent_path();
   }
   return root;
}

/* Evicts the oldest foreign inactive server-ID folder; true when that brought the cache within the limit. */
bool
EvictOldestForeignDir(std::vector<fs::path> &cleanable, const std::string &ownServerId, uint64_t limit,
                      uint64_t *size)
{
   const fs::path *oldest = nullptr;
   // Starting from the present means that a folder dated in the future is never chosen as the
   // oldest.
   fs::file_time_type oldestTime = fs::file_time_type::clock::now();
   for (const fs::path &dir : cleanable) {
      fs::file_time_type time;
      // The cheap name test comes first, then the lock, then the time. A folder whose time cannot
      // be read is passed over rather than taken for old.
      if (IsOwnServerDir(dir, ownServerId) || IsSessionActive(dir) || !ServerDirTime(dir, &time)) {
         continue;
      }
      if (time < oldestTime) {
         oldest = &dir;
         oldestTime = time;
      }
   }
   // Not an error: the later phases still trim inside the folders.
   if (oldest == nullptr) {
      return false;
   }
   // A copy, because oldest points into cleanable and the erase below moves that vector's
   // elements.
   fs::path victim = *oldest;
   std::string name = victim.filename().string();
   // Second test of the lock, as a browser may have started while the other folders were examined.
   // The folder stays in cleanable, where the later phases test it again.
   if (IsSessionActive(victim)) {
      ThreadLog_Info("EnforceBCRCacheSizeLimit: Phase 0 skipped %s (session became active)", name.c_str());
      return false;
   }
   // Measured before the removal, as nothing is left to measure afterwards.
   uint64_t freed = GetCacheDirectorySize(victim);
   std::error_code error;
   fs::remove_all(victim, error);
   // A failed removal may have deleted part of the folder, yet the count is left alone: it may
   // then be too high, which leads to more trimming and not to an early stop.
   if (error) {
      ThreadLog_Info("EnforceBCRCacheSizeLimit: Phase 0 failed to evict %s (%s)", name.c_str(),
                     error.message().c_str());
      return false;
   }
   *size = Reduced(*size, freed);
   ThreadLog_Info("EnforceBCRCacheSizeLimit: Phase 0 evicted oldest foreign serverID %s (%llu bytes), remaining: %llu",
                  name.c_str(), (ULL)freed, (ULL)*size);
   // The later phases must not look for a profile in a folder that is gone.
   cleanable.erase(std::remove(cleanable.begin(), cleanable.end(), victim), cleanable.end());
   if (limit >= *size) {
      ThreadLog_Info("EnforceBCRCacheSizeLimit: Within limit after phase-0 eviction");
      return true;
   }
   return false;
}

/* Removes the largest unprotected folders inside "Default" while over the limit; false when a removal failed. */
bool
TrimProfileDirs(const std::vector<fs::path> &cleanable, const std::string &ownServerId, uint64_t limit,
                uint64_t *size)
{
   std::vector<CacheDirCandidate> candidates;
   for (const fs::path &serverDir : cleanable) {
      fs::path profile = serverDir / CACHE_PROFILE_DIR_NAME;
      // A server folder without a profile offers nothing to this phase.
      if (!IsDirectory(profile)) {
         continue;
      }
      for (const fs::path &child : ChildDirs(profile)) {
         // The test is on the exact name of the direct child, which is enough here because the
         // child is removed with everything below it.
         if (!IsProtectedProfileName(child.filename().string())) {
            candidates.push_back({child, serverDir, GetCacheDirectorySize(child)});
         }
      }
   }
   ThreadLog_Info("EnforceBCRCacheSizeLimit: Collected %zu deletable dirs from %zu cleanable server-ID dirs",
                  candidates.size(), cleanable.size());
   // Largest first, so that few folders are lost. With a limit of 100, a count of 150 and folders
   // of 40, 30, 20 and 0, the count goes to 110 and then 80; the 20 stays and the empty one is
   // removed.
   std::sort(candidates.begin(), candidates.end(),
             [](const CacheDirCandidate &a, const CacheDirCandidate &b) { return a.size > b.size; });
   bool anyFailure = false;
   for (const CacheDirCandidate &candidate : candidates) {
      // Empty folders go even once the limit is reached.
      if (!(*size > limit || candidate.size == 0)) {
         // Not a break, because the empty folders sort last and must still be reached.
         continue;
      }
      // The caller's own folder is trimmed even while its lock is held; a foreign one is left
      // alone once a session has started in it.
      if (!IsOwnServerDir(candidate.serverDir, ownServerId) && IsSessionActive(candidate.serverDir)) {
         continue;
      }
      std::error_code error;
      fs::remove_all(candidate.target, error);
      if (error) {
         ThreadLog_Info("EnforceBCRCacheSizeLimit: Failed to remove %s (%s)",
                        candidate.target.filename().string().c_str(), error.message().c_str());
         // One failure is enough to make the caller run phase 2, but the remaining folders are
         // still tried.
         anyFailure = true;
      } else {
         *size = Reduced(*size, candidate.size);
      }
   }
   return !anyFailure;
}

/* Removes the oldest unprotected files inside the profiles' folders while over the limit. */
void
TrimProfileFiles(const std::vector<fs::path> &cleanable, const std::string &ownServerId, uint64_t limit,
                 uint64_t *size)
{
   std::vector<CacheFileCandidate> candidates;
   for (const fs::path &serverDir : cleanable) {
      fs::path profile = serverDir / CACHE_PROFILE_DIR_NAME;
      if (!IsDirectory(profile)) {
         continue;
      }
      for (const fs::directory_entry &entry :
           fs::recursive_directory_iterator(profile, fs::directory_options::skip_permission_denied)) {
         std::error_code error;
         // Files lying directly in the profile folder are left alone, protected name or not; this
         // phase takes files from its subfolders. The protection test may throw, which ends the
         // whole clean-up through the entry point's catch.
         if (!entry.is_regular_file(error) || entry.path().parent_path() == profile ||
             IsProtectedProfileEntry(entry.path(), profile)) {
            continue;
         }
         // A file may vanish between listing and reading; one whose size or time cannot be read is
         // no candidate.
         uint64_t fileSize = entry.file_size(error);
         if (error) {
            continue;
         }
         fs::file_time_type modified = entry.last_write_time(error);
         if (error) {
            continue;
         }
         candidates.push_back({entry.path(), serverDir, fileSize,
                               (int64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  modified.time_since_epoch()).count()});
      }
   }
   // Oldest first, unlike phase 1, which goes by size.
   std::sort(candidates.begin(), candidates.end(),
             [](const CacheFileCandidate &a, const CacheFileCandidate &b) { return a.modified < b.modified; });
   // Reduced() yields the excess here: a count of 150 with a limit of 100 logs 50.
   ThreadLog_Info("EnforceBCRCacheSizeLimit: Phase 2 (fallback) collected %zu deletable files, need to free %llu bytes",
                  candidates.size(), (ULL)Reduced(*size, limit));
   for (const CacheFileCandidate &candidate : candidates) {
      if (*size <= limit) {
         break;
      }
      if (!IsOwnServerDir(candidate.serverDir, ownServerId) && IsSessionActive(candidate.serverDir)) {
         continue;
      }
      std::error_code error;
      // The call returns false without an error for a file that is already gone, and then nothing
      // is taken off the count.
      if (fs::remove(candidate.file, error) && !error) {
         *size = Reduced(*size, candidate.size);
      }
   }
}

/* The verdict on the profile folders alone: within the limit, or a message naming the limit to configure. */
bool
ProfilesWithinLimit(const fs::path &root, int limitMB, uint64_t limit)
{
   // Measured afresh over all server folders, those with live sessions included. Content outside
   // "Default" is not counted, so the result can be true while the whole tree is still over the
   // limit.
   uint64_t profileSize = 0;
   for (const fs::path &child : ChildDirs(root)) {
      fs::path profile = child / CACHE_PROFILE_DIR_NAME;
      if (IsDirectory(profile)) {
         profileSize += GetCacheDirectorySize(profile);
      }
   }
   ThreadLog_Info("EnforceBCRCacheSizeLimit: Final Default/ size: %llu bytes, total tree: %llu bytes (limit: %llu)",
                  (ULL)profileSize, (ULL)GetCacheDirectorySize(root), (ULL)limit);
   if (profileSize > limit) {
      // The suggested value is whole megabytes doubled, the division coming first: 157286400 bytes
      // give 150 and so 300. The limit is at least 1 MB here, so the suggestion is at least 2.
      ThreadLog_Info("EnforceBCRCacheSizeLimit: After deleting all non-protected content, remaining size (%llu bytes) "
                     "still exceeds limit (%llu bytes / %d MB). Protected content alone is larger than the "
                     "configured limit. Increase html5mmr.bcr.cacheSizeLimitMB to at least %llu MB or set to 0 "
                     "(unlimited).",
                     (ULL)profileSize, (ULL)limit, limitMB, (ULL)(profileSize / BYTES_PER_MB * 2));
      return false;
   }
   return true;
}

}  // namespace

// Probes the lock by trying to take it without waiting. flock belongs to the open file and not to
// the process, so a lock that this very process holds through another descriptor counts as active
// too.
bool
IsSessionActive(const fs::path &dir)
{
   fs::path lockPath = dir / CACHE_SESSION_LOCK_NAME;
   // Opened without O_CREAT, so that probing leaves no lock file behind in a folder that has none.
   // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
   int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   bool active = false;
   if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Released at once: the lock was taken just to learn whether it was free, and keeping it
      // would make the folder look active to others.
      flock(fd, LOCK_UN);
   } else if (errno == EWOULDBLOCK) {
      active = true;
   } else {
      ThreadLog_Info("IsSessionActive: Unexpected flock error %d on %s \xE2\x80\x94 treating as inactive", errno,
                     lockPath.c_str());
   }
   close(fd);
   return active;
}

// Adds up file sizes, not disk blocks. A single file that cannot be read is left out, while an
// error of the iteration itself drops the partial sum and gives 0.
uint64_t
GetCacheDirectorySize(const fs::path &dir)
{
   try {
      if (!fs::is_directory(dir)) {
         return 0;
      }
      uint64_t total = 0;
      for (const fs::directory_entry &entry :
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
         std::error_code error;
         if (entry.is_regular_file(error)) {
            uint64_t size = entry.file_size(error);
            if (!error) {
               total += size;
            }
         }
      }
      return total;
   } catch (const std::exception &e) {
      ThreadLog_Info("GetCacheDirectorySize failed(%s)", e.what());
      return 0;
   }
}

bool
IsProtectedProfileName(const std::string &name)
{
   return ProtectedProfileNames.count(name) != 0;
}

bool
IsProtectedProfileEntry(const fs::path &entry, const fs::path &profileDir)
{
   // Both paths are resolved first, so that links or ".." parts do not hide the top-level entry.
   // For "Default/IndexedDB/a/b" the relative path starts with "IndexedDB", which protects the
   // file.
   fs::path relative = fs::weakly_canonical(entry).lexically_relative(fs::weakly_canonical(profileDir));
   // An empty path has no first element to dereference.
   std::string top = relative.empty() ? std::string() : relative.begin()->string();
   if (IsProtectedProfileName(top)) {
      return true;
   }
   // The file's own name counts at any depth, so a "History" inside an unprotected folder is kept
   // as well.
   std::string name = entry.filename().string();
   if (IsProtectedProfileName(name)) {
      return true;
   }
   for (const std::string &suffix : ProtectedSideFileSuffixes()) {
      // The length test keeps the subtraction from wrapping and demands a name before the suffix.
      // "Cookies-journal" has 15 characters; without the 8 of "-journal" it is "Cookies", which is
      // protected.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          IsProtectedProfileName(name.substr(0, name.size() - suffix.size()))) {
         return true;
      }
   }
   return false;
}

uint64_t
EvictStaleBCRServerDirs(const std::string &rootDir, int maxAgeDays, const std::string &ownServerId)
{
   if (maxAgeDays <= 0) {
      return 0;
   }
   uint64_t removed = 0;
   try {
      fs::path root(rootDir);
      if (!IsDirectory(root)) {
         ThreadLog_Info("EvictStaleBCRServerDirs: Directory (%s) doesn't exist", rootDir.c_str());
         return 0;
      }
      // Taken once, so that all folders are judged against the same moment however long the
      // removals take.
      fs::file_time_type now = fs::file_time_type::clock::now();
      // An age of 30 days is 2592000 seconds; the 64-bit product cannot overflow for any int.
      std::chrono::seconds maxAge(SECONDS_PER_DAY * maxAgeDays);
      for (const fs::path &dir : ChildDirs(root)) {
         fs::file_time_type time;
         // A folder exactly maxAge old is removed, and one dated in the future has a negative age
         // and stays. The lock is tested last a second time, directly before the removal.
         if (IsOwnServerDir(dir, ownServerId) || IsSessionActive(dir) || !ServerDirTime(dir, &time) ||
             now - time < maxAge || IsSessionActive(dir)) {
            continue;
         }
         std::error_code error;
         fs::remove_all(dir, error);
         if (error) {
            ThreadLog_Info("EvictStaleBCRServerDirs: Failed to remove %s (%s)", dir.filename().string().c_str(),
                           error.message().c_str());
         } else {
            removed++;
         }
      }
   } catch (const std::exception &e) {
      // Folders removed before the error still count in the result.
      ThreadLog_Info("EvictStaleBCRServerDirs failed(%s)", e.what());
   }
   return removed;
}

bool
EnforceHTML5MMRCacheSizeLimit(const std::string &rootDir, int limitMB)
{
   if (limitMB <= 0) {
      return true;
   }
   try {
      fs::path root(rootDir);
      if (!IsDirectory(root)) {
         ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Directory (%s) doesn't exist", rootDir.c_str());
         return true;
      }
      // Computed in 64 bits, since 2048 MB is already 2147483648 bytes and would not fit an int.
      uint64_t limit = (uint64_t)limitMB * BYTES_PER_MB;
      uint64_t size = GetCacheDirectorySize(root);
      ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Cache size %llu bytes, limit %llu bytes", (ULL)size, (ULL)limit);
      if (size <= limit) {
         ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Cache size within limit, no cleanup needed");
         return true;
      }
      std::vector<fs::path> candidates;
      // The per-process folders lie two levels down, and each has its own lock; the first-level
      // folders themselves are kept.
      for (const fs::path &first : ChildDirs(root)) {
         for (const fs::path &processDir : ChildDirs(first)) {
            if (!IsSessionActive(processDir)) {
               candidates.push_back(processDir);
            }
         }
      }
      if (candidates.empty()) {
         ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: No cleanable dirs (all sessions active)");
         return false;
      }
      ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Found %zu cleanable (inactive) PID directories",
                     candidates.size());
      // All inactive folders go, without stopping once the limit is met.
      for (const fs::path &candidate : candidates) {
         std::string text;
         // A path that cannot be turned into text is still removed; the log line then shows the
         // placeholder.
         try {
            text = candidate.string();
         } catch (const std::exception &e) {
            ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Failed to stringify path (%s)", e.what());
            text = "<unprintable path>";
         }
         if (IsSessionActive(candidate)) {
            continue;
         }
         std::error_code error;
         fs::remove_all(candidate, error);
         if (error) {
            ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Failed to remove %s (%s)", text.c_str(),
                           error.message().c_str());
         }
      }
      // Measured anew instead of estimated, so failed removals and files written meanwhile are
      // included in the verdict.
      size = GetCacheDirectorySize(root);
      ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit: Final cache size: %llu bytes (limit: %llu)", (ULL)size,
                     (ULL)limit);
      return size <= limit;
   } catch (const std::exception &e) {
      ThreadLog_Info("EnforceHTML5MMRCacheSizeLimit failed(%s)", e.what());
      return false;
   }
}

bool
EnforceBCRCacheSizeLimit(const std::string &rootDir, int limitMB, const std::string &ownServerId)
{
   if (limitMB < 1) {
      return true;
   }
   try {
      fs::path root = NormalisedRoot(rootDir);
      ThreadLog_Info("EnforceBCRCacheSizeLimit: rootDir=%s, limitMB=%d, ownServerID=%s", root.c_str(), limitMB,
                     ownServerId.empty() ? "(none)" : ownServerId.c_str());
      if (!IsDirectory(root)) {
         ThreadLog_Info("EnforceBCRCacheSizeLimit: Directory (%s) doesn't exist", root.c_str());
         return true;
      }
      uint64_t limit = (uint64_t)limitMB * BYTES_PER_MB;
      uint64_t size = GetCacheDirectorySize(root);
      ThreadLog_Info("EnforceBCRCacheSizeLimit: Total cache size %llu bytes (limit %llu bytes)", (ULL)size,
                     (ULL)limit);
      if (limit >= size) {
         ThreadLog_Info("EnforceBCRCacheSizeLimit: Cache size within limit, no cleanup needed");
         return true;
      }
      ThreadLog_Info("EnforceBCRCacheSizeLimit: Cache exceeds limit by %llu bytes, beginning tiered cleanup",
                     (ULL)(size - limit));
      std::vector<fs::path> cleanable;
      for (const fs::path &dir : ChildDirs(root)) {
         // The own folder is listed even with a live session, because it can be trimmed inside;
         // phase 0 excludes it by name.
         if (IsOwnServerDir(dir, ownServerId) || !IsSessionActive(dir)) {
            cleanable.push_back(dir);
         }
      }
      if (cleanable.empty()) {
         ThreadLog_Info("EnforceBCRCacheSizeLimit: No cleanable dirs found (all sessions active)");
         return false;
      }
      // Phase 0 removes at most one folder per call, and none when just one is cleanable: that one
      // is merely trimmed.
      if (cleanable.size() >= 2 && EvictOldestForeignDir(cleanable, ownServerId, limit, &size)) {
         return true;
      }
      bool trimmedAll = TrimProfileDirs(cleanable, ownServerId, limit, &size);
      if (limit >= size) {
         ThreadLog_Info("EnforceBCRCacheSizeLimit: Within limit after phase-1 cleanup");
         return true;
      }
      // The files phase 2 looks for lie inside folders that phase 1 removes whole, so it is a
      // fallback for folders that could not be removed.
      if (trimmedAll) {
         ThreadLog_Info("EnforceBCRCacheSizeLimit: Phase 1 had no failures, skipping Phase 2");
      } else {
         TrimProfileFiles(cleanable, ownServerId, limit, &size);
      }
      return ProfilesWithinLimit(root, limitMB, limit);
   } catch (const std::exception &e) {
      ThreadLog_Info("EnforceBCRCacheSizeLimit failed(%s)", e.what());
      return false;
   }
}
