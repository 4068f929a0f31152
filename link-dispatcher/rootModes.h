/*
 * The handlers of the three modes that only root may run. Each checks the
 * real user id (not the effective one: a set-uid copy must not pass), logs
 * its lines and runs its flow (link-dispatcher/modes.h).
 */
#ifndef QV_LINKDISPATCHER_ROOTMODES_H
#define QV_LINKDISPATCHER_ROOTMODES_H

#include <string>

/* Needs root and an enabled configuration; true when the install flow succeeded. */
bool HandleInstallMode();

/* Needs root and an enabled configuration; true when the user's setup flow succeeded. */
bool SetupForLoggedInUserForApplicationFlow(const std::string &userName);

/* Needs root; runs the removal and answers true whatever it removed. */
bool HandleUninstallMode();

#endif
