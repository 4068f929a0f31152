/*
 * The users tracker: the file in the plug-in folder that lists every user
 * who received a per-user entry, so that uninstall can take those entries
 * away again. "[URLRedirectionUsers]", then one "user=<name>" line per user.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_USERTRACKER_H
#define QV_LINKDISPATCHER_INSTALL_USERTRACKER_H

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
 * Adds the user to the tracker unless listed already; true when listed
 * afterwards. Only a name without white space or control characters that
 * names an account is tracked. The tracker is written anew beside itself
 * and renamed in (root's, keeping its mode; a new one gets the default
 * mode), so it never holds a cut line, and what it held stays as it was
 * when the write fails (a full disk): a text that does not end in a line
 * feed gets one before the new line. Root's runs read, check and write one
 * at a time, under a lock file of root's beside the tracker
 * (USERS_TRACKER_LOCK_PATH) that no user can open, so concurrent runs
 * neither lose nor repeat lines and no user can hold a run up; under it,
 * what a write cut short by a kill left beside the tracker is removed.
 * Where that lock cannot be had the user is tracked all the same (a
 * concurrent run may then lose or repeat a line).
 *
 * Lock order: a user's lock (UserFoldersLock), then the tracker's. The
 * caller holds the user's lock from its work on the user's entry to this
 * call, so that an uninstall's walk sees the entry and its line together
 * (CleanupTrackedUsers). The tracker's lock is held for file work only,
 * never across a tool or a wait for another lock.
 */
bool TrackUserForURLRedirection(const std::string &userName);

/*
 * The tracker's names (logged one by one); empty when the file cannot be
 * read or is not a regular file of root's (opened without following a link).
 */
std::vector<std::string> GetTrackedUsersForURLRedirection();

/* Removes the tracker file when there is one (the uninstall removes the moved file instead). */
void CleanupUserTrackerFile();

/*
 * The uninstall's part for the users. Under the tracker's lock, the tracker
 * is moved aside (USERS_TRACKER_ASIDE_PATH) and its names read; without
 * that lock, each user's entry is removed and that user's MIME cache
 * refreshed, under the user's lock, and the moved file is removed at the
 * end. So a setup meanwhile tracks into a new tracker and waits for no
 * user's tools. A user that a setup tracked after the move counts as set up
 * after the uninstall: the walk keeps that user's entry, which the new
 * tracker names. A user whose step fails or times out is named in a
 * warning line, and the next user is handled all the same.
 *
 * Uninstalls walk one at a time (USERS_WALK_LOCK_PATH, which setups never
 * take). A moved file that an uninstall ended mid-walk left is walked
 * first. Where the tracker cannot be moved (a moved file that could not be
 * read or removed is still there, or the rename is refused), its users are
 * walked and the tracker stays for the next uninstall (logged); where a
 * lock cannot be had, the cleanup goes on without it (logged).
 */
void CleanupTrackedUsers();

#endif
