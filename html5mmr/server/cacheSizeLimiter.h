/*
 * Keeps browser caches on disk under a size limit and removes stale ones.
 * Two layouts are known:
 * - browser content redirection: a root with one folder per server ID, each
 *   holding the profile folder "Default" and the session lock ".cef_lock";
 * - HTML5 multimedia redirection: a root with first-level folders, each
 *   holding per-process folders with their own ".cef_lock".
 *
 * A live browser holds an advisory flock on ".cef_lock"; a folder is tested
 * when listed and again right before anything of it is removed (a session
 * that starts in between is not protected against). Protected profile data
 * (cookies, history, storage, extensions, ...) is never removed by the
 * tiered clean-up. The caller's own server ID is trimmed like the others
 * but never evicted whole.
 *
 * Free functions on the calling thread, no locks, no state between calls
 * but the protected-name tables. Every failure is logged and reported
 * through the result; none is thrown out of the entry points.
 */
#ifndef QV_HTML5MMR_SERVER_CACHESIZELIMITER_H
#define QV_HTML5MMR_SERVER_CACHESIZELIMITER_H

#include <stdint.h>

#include <filesystem>
#include <string>

/* The lock file a live browser session holds, and the profile folder of a server ID. */
#define CACHE_SESSION_LOCK_NAME ".cef_lock"
#define CACHE_PROFILE_DIR_NAME "Default"

/* Whether a live session holds dir/.cef_lock; a lock file that cannot be opened or tested counts as none. */
bool IsSessionActive(const std::filesystem::path &dir);

/* Bytes of all regular files below dir (links to files followed, to folders not); 0 when missing or unreadable. */
uint64_t GetCacheDirectorySize(const std::filesystem::path &dir);

/* Whether a profile entry of this exact name is protected data. */
bool IsProtectedProfileName(const std::string &name);

/*
 * Whether a file below profileDir is protected: everything below a
 * protected top-level entry, a protected file name, or such a name with
 * "-journal", "-wal" or "-shm" after it. Throws std::filesystem_error when
 * the paths cannot be resolved.
 */
bool IsProtectedProfileEntry(const std::filesystem::path &entry, const std::filesystem::path &profileDir);

/*
 * Removes every inactive server-ID folder of rootDir (other than
 * ownServerId) whose "Default" (or, without one, the folder itself) was last
 * written maxAgeDays or more ago. The number removed; 0 for an age of 0 or
 * below.
 */
uint64_t EvictStaleBCRServerDirs(const std::string &rootDir, int maxAgeDays, const std::string &ownServerId);

/*
 * Over the limit, removes every inactive per-process folder of the HTML5
 * multimedia layout. True when the cache is (or was left) within the limit
 * or there is nothing to do (a limit of 0 or below, no root).
 */
bool EnforceHTML5MMRCacheSizeLimit(const std::string &rootDir, int limitMB);

/*
 * The tiered clean-up of the browser content redirection layout, run only
 * while the cache exceeds limitMB: the oldest foreign inactive server-ID
 * folder goes first, then the largest unprotected folders inside "Default",
 * then, only after a removal there failed, the oldest unprotected files.
 * True when within the limit afterwards or nothing was to be done; false
 * when no folder could be cleaned, on a failure, or when the protected
 * content alone exceeds the limit (logged with the limit to configure).
 * ownServerId may be empty.
 */
bool EnforceBCRCacheSizeLimit(const std::string &rootDir, int limitMB, const std::string &ownServerId);

#endif
