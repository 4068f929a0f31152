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
 */
bool TrackUserForURLRedirection(const std::string &userName);

/* The tracker's names (logged one by one); empty when the file cannot be read. */
std::vector<std::string> GetTrackedUsersForURLRedirection();

/* Removes the tracker file when there is one. */
void CleanupUserTrackerFile();

/*
 * Removes every tracked user's entry and refreshes that user's MIME cache,
 * then the tracker. A user whose step fails or times out is named in a
 * warning line, and the next user is handled all the same.
 */
void CleanupTrackedUsers();

#endif
