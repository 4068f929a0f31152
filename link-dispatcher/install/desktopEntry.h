/*
 * The handler's desktop entry: its text, the system's copy, a user's copy,
 * and the refresh of the desktop's MIME cache that makes GIO and the
 * desktop see it. Root modes only; every operation logs its own lines under
 * its own name.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_DESKTOPENTRY_H
#define QV_LINKDISPATCHER_INSTALL_DESKTOPENTRY_H

#include <sys/types.h>

#include <memory>
#include <string>

class RootLock;

/*
 * The entry's template: seven lines, the "%u" of Exec is the desktop's URL
 * field code, the "%s" of MimeType stands for the configured scheme list.
 */
extern const char DESKTOP_FILE_TEMPLATE[];

/*
 * The entry's text as this run writes it: the template until
 * PrepareDesktopFileContent puts the list in place of its first "%s".
 */
extern std::string DESKTOP_FILE_CONTENT;

/*
 * Reads the configured scheme list into list ("x-scheme-handler/<s>;" per
 * scheme; only valid scheme names stay, so the same items reach the
 * MimeType line and the registrations) and substitutes it, as text, for
 * the first "%s" of DESKTOP_FILE_CONTENT. False, content unchanged, when
 * no list could be read.
 */
bool PrepareDesktopFileContent(std::string &list);

/*
 * (Re)writes the system entry (content and one more line feed) in place,
 * making its folder when missing, then refreshes the system MIME cache.
 */
bool CreateDesktopEntryInSystem();

/*
 * Root's runs do a user's part (the entry, the scheme registrations through
 * xdg-mime, the refresh of the user's MIME cache) one run at a time for that
 * user, under that account's lock of root's that no user can open (its
 * uid's file in USER_FOLDER_LOCKS_FOLDER): two runs at once would take each
 * other's temporary entry for a leftover, and their xdg-mime runs would
 * write the user's mimeapps.list over each other. Runs for other accounts
 * do not wait: a user's tools, which root runs for up to their time-out
 * each, hold up only the runs for that user. The lock is held from
 * construction to destruction; a hold taken while another of the same
 * process for the same account is alive shares it. Where the lock cannot
 * be had, the work goes on without it (logged once) and leftovers are kept;
 * a name of no account takes no lock (the steps log the missing account).
 *
 * Lock order: a user's hold, then the tracker's lock, which is held for
 * file work only; setup tracks the user under the hold, and the uninstall
 * walks the users without the tracker's lock (userTracker.h).
 */
class UserFoldersLock {
public:
   UserFoldersLock(const char *name, const std::string &userName);
   ~UserFoldersLock();
   UserFoldersLock(const UserFoldersLock &) = delete;
   UserFoldersLock &operator=(const UserFoldersLock &) = delete;

   bool Held() const;

private:
   uid_t uid_ = 0;
   /* The hold that took the lock: this one, an outer one for the same account, or null (no account). */
   const UserFoldersLock *taker_ = nullptr;
   /* The hold that was the innermost when this one was made. */
   const UserFoldersLock *outer_ = nullptr;
   std::unique_ptr<RootLock> lock_;
};

/*
 * Makes the user's entry (content exactly, owner root, mode 0644) in the
 * user's existing ".local/share/applications", reached by the link-free
 * walk of accountFiles.h (a home swapped for a link: ELOOP). An entry that already holds the content stays untouched; any
 * other file there (a cut or an older entry) is replaced whole through a
 * temporary file, so a crash never leaves a cut entry. A link at the
 * entry's path is refused (logged, false) and left as it is. Temporary
 * entries that a cut write left are removed first, under UserFoldersLock
 * (taken here unless the caller holds it): a second run never removes the
 * temporary entry of a live one; without the lock the leftovers stay.
 */
bool CreateDesktopEntryFile(const std::string &userName);

/*
 * Removes whatever non-folder stands at the user's entry path (a link
 * itself, never its target), and the leftovers of cut writes, under the
 * same lock. False when something there could not be removed or the user
 * has no home.
 */
bool RemoveDesktopEntryFileForUser(const std::string &userName);

/* update-desktop-database over the system's folder; true when it exited with status 0. */
bool UpdateSystemMimeDB();

/*
 * update-desktop-database over the user's folder, run as that user; its
 * exit status is not examined. False when it could not be started, ended
 * at the time-out, or the user has no home.
 */
bool UpdateMimeDBForUser(const std::string &userName);

#endif
