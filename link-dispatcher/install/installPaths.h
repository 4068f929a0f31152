/*
 * The fixed places of link-dispatcher's installation: its plug-in folder,
 * the handler's desktop entry, the users tracker and the browsers' folders.
 * None comes from configuration.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_INSTALLPATHS_H
#define QV_LINKDISPATCHER_INSTALL_INSTALLPATHS_H

/* Holds the program, the shipped browser files and the users tracker. */
#define PLUGIN_FOLDER "/usr/lib/quorvane/deskhost/KCX/vchan_plugins/urlRedirection"

/* The handler's desktop entry: its name, the system's folder, a user's folder below the home. */
#define DESKTOP_ENTRY_NAME "meridia_urlfilter.desktop"
#define SYSTEM_APPLICATIONS_FOLDER "/usr/share/applications"
#define SYSTEM_DESKTOP_ENTRY_PATH SYSTEM_APPLICATIONS_FOLDER "/" DESKTOP_ENTRY_NAME
#define USER_APPLICATIONS_RELATIVE ".local/share/applications"

/* The users that received a per-user entry, for the uninstall. */
#define USERS_TRACKER_NAME "urlredir_users.ini"
#define USERS_TRACKER_PATH PLUGIN_FOLDER "/" USERS_TRACKER_NAME

/*
 * Where an uninstall moves the tracker before it walks the users, so that
 * setups meanwhile track into a new tracker. It goes when the walk is done;
 * one that an uninstall ended mid-walk left is walked by the next uninstall.
 */
#define USERS_TRACKER_ASIDE_PATH PLUGIN_FOLDER "/.urlredir_users.uninstalling"

/*
 * Root's locks around its work in one user's folders: one file per account,
 * "<uid>.lock" (mode 0600), in this folder of root's (made 0700). A uid is a
 * number that no user picks, so no name can reach outside the folder or
 * share another account's file; names that share a uid share its folders.
 * The files stay when the handler is uninstalled: a lock file removed while
 * a run waits on it would let that run and the next, on a new file, work in
 * one user's folders at once. They are bounded by the accounts.
 */
#define USER_FOLDER_LOCKS_FOLDER PLUGIN_FOLDER "/.urlredir_user_locks"

/*
 * Root's lock around the tracker's read, check and rewrite, and around the
 * uninstall's move of the tracker aside: a file apart from the tracker,
 * which every user may read (and so flock). Held only for that file work.
 */
#define USERS_TRACKER_LOCK_PATH PLUGIN_FOLDER "/.urlredir_users.lock"

/* Root's lock around an uninstall's walk of the users, from the move aside to the removal of the moved file. */
#define USERS_WALK_LOCK_PATH PLUGIN_FOLDER "/.urlredir_uninstall.lock"

/* The shipped browser files and the browsers' machine-wide folders. */
#define NATIVE_HOST_MANIFEST_NAME "meridia_url_native_host.json"
#define URL_ALLOWLIST_NAME "meridia-urlAllowlist.json"
#define CHROME_NATIVE_HOSTS_FOLDER "/etc/opt/chrome/native-messaging-hosts"
#define EDGE_NATIVE_HOSTS_FOLDER "/etc/opt/edge/native-messaging-hosts"
#define CHROME_MANAGED_POLICIES_FOLDER "/etc/opt/chrome/policies/managed"
#define EDGE_MANAGED_POLICIES_FOLDER "/etc/opt/edge/policies/managed"

/* The desktop's tools, by absolute path: a root run never searches PATH. */
#define XDG_MIME_PATH "/usr/bin/xdg-mime"
#define SUDO_PATH "/usr/bin/sudo"
#define UPDATE_DESKTOP_DATABASE_PATH "/usr/bin/update-desktop-database"

#endif
