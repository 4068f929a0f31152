/*
 * What the program entry calls of the two other halves of link-dispatcher:
 * the redirect decision, and the install, setup and uninstall flows. Each
 * logs its own lines; the entry turns the results into the exit status.
 */
#ifndef QV_LINKDISPATCHER_MODES_H
#define QV_LINKDISPATCHER_MODES_H

#include <string>

/*
 * Mode "redirect": sends the URL (trimmed, possibly empty) to the remote
 * client or opens it with the scheme's previous handler. True when it was
 * sent or handed to the local launch; false on an invalid URL or a failed send.
 */
bool HandleRedirectMode(const char *url);

/* Mode "install", as root: the system's handler entry, registrations and browser files. */
bool SetupDesktopEntryAndRegisterHandler();

/* Mode "setup", as root: the handler entry and registrations of one user (name as given). */
bool SetupDesktopEntryAndRegisterHandlerForLoggedInUser(const std::string &userName);

/* Mode "uninstall", as root: removes what install and setup made; reports nothing back. */
void CleanupURLRedirectionFiles();

#endif
