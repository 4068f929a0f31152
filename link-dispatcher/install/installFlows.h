/*
 * The install, setup and uninstall flows behind the three root modes, which
 * the entry calls through modes.h. Each logs its own lines; the entry turns
 * the results into the exit status.
 */
#ifndef QV_LINKDISPATCHER_INSTALL_INSTALLFLOWS_H
#define QV_LINKDISPATCHER_INSTALL_INSTALLFLOWS_H

#include <string>

/* Mode "install", as root: the system's handler entry, registrations and browser files. */
bool SetupDesktopEntryAndRegisterHandler();

/* Mode "setup", as root: the handler entry and registrations of one user (name as given). */
bool SetupDesktopEntryAndRegisterHandlerForLoggedInUser(const std::string &userName);

/* Mode "uninstall", as root: removes what install and setup made; reports nothing back. */
void CleanupURLRedirectionFiles();

#endif
