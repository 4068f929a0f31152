/*
 * Who the desktop of a display belongs to, from the agent's desktop-id files,
 * and handing a file to that user. Nothing in the program calls these yet.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_DESKTOPUSER_H
#define QV_LINKDISPATCHER_INSTALL_DESKTOPUSER_H

#include <string>

/* The agent's per-display file that names the desktop's user: this, then the display number. */
#define DESKTOP_ID_FILE_PREFIX "/var/quorvane/mrd_desktop/mrd_desktopid."

/*
 * The first non-empty "USERNAME=" value (trailing white space removed) of the
 * desktop-id file of the display; lines are read after their leading white
 * space, "#" starts a comment line. Empty when there is none or no file.
 * Only a regular file is read, never through a link, and only its first
 * 64 KiB: the agent's folder is one that the session's users write.
 */
std::string GetDesktopUserName(const std::string &displayNumber);
/* The same reading from a file at another path. */
std::string GetDesktopUserNameIn(const std::string &path);

/* The one or more ASCII digits after the last '_' of the text; else empty. */
std::string DisplayNumberFromSuffix(const std::string &text);

/* GetDesktopUserName of DisplayNumberFromSuffix of the text; empty when there is no number. */
std::string GetDesktopUserNameFromSuffix(const std::string &text);

/*
 * Gives path (never a link it names: a link itself is changed, not its
 * target) to the account's user and group; its folder is reached by the
 * walk of folderWalk.h, which follows no link below a folder that someone
 * but root may write. False for empty texts, an unknown account, a system
 * account (uid 999 or lower), a folder that cannot be reached so, or a
 * failed change.
 */
bool ChownToUser(const std::string &path, const std::string &userName);

#endif
