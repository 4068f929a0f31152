/*
 * The users tracker: the file in the plug-in folder that lists every user
 * who received a per-user entry, so that uninstall can take those entries
 * away again. "[URLRedirectionUsers]", then one "user=<name>" line per user.
 */
#ifndef QV_LINKDISPATCHER_USERTRACKER_H
#define QV_LINKDISPATCHER_USERTRACKER_H

#include <string>
#include <vector>

/* The section line, written before a user line whenever the reading before it found no user. */
#define USERS_TRACKER_SECTION "[URLRedirectionUsers]"

/*
 * The names of a tracker text, in order, repeats kept: lines that are
 * empty, begin with "[" or "#", or do not begin with "user=" are skipped;
 * a name loses every white-space character; an empty name is skipped.
 */
std::vector<std::string> TrackedUsersOfText(const std::string &text);

/*
 * Appends the user to the tracker unless listed already; true when listed
 * afterwards. Only a name without white space or control characters that
 * names an account is tracked. Root's runs read, check and append one at
 * a time, under a lock file of root's beside the tracker
 * (USERS_TRACKER_LOCK_PATH) that no user can open, so concurrent runs
 * neither lose nor repeat lines and no user can hold a run up. Where that
 * lock cannot be had the user is tracked all the same (a concurrent run may
 * then repeat a line, which the reader takes as it comes).
 *
 * Lock order: the tracker's lock first, then a user's (UserFoldersLock).
 * The caller holds no UserFoldersLock: an uninstall holds the tracker's
 * lock while it waits for each user's, so a setup that held its user's
 * lock here could wait for the uninstall that waits for it.
 */
bool TrackUserForURLRedirection(const std::string &userName);

/* The tracker's names (logged one by one); empty when the file cannot be read. */
std::vector<std::string> GetTrackedUsersForURLRedirection();

/* Removes the tracker file when there is one. */
void CleanupUserTrackerFile();

/*
 * Removes every tracked user's entry and refreshes that user's MIME cache,
 * then the tracker. A user whose step fails or times out is named in a
 * warning line, and the next user is handled all the same. The tracker's
 * lock is held from the read to the removal, so that a setup that tracks a
 * user meanwhile waits and then tracks into a new file instead of a file
 * about to go. The hold is bounded by root's own time-outs: each user's
 * tools run for at most theirs, and a user's lock is held only by a root
 * run for that user, itself bounded so and never waiting for a lock then.
 * Where the lock cannot be had, the cleanup goes on without it (logged).
 */
void CleanupTrackedUsers();

#endif
