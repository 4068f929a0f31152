/*
 * What the program entry calls of the two other halves of link-dispatcher:
 * the redirect decision (HandleRedirectMode, redirect/redirectDecision.h), and
 * the install, setup and uninstall flows (install/installFlows.h). Each logs
 * its own lines; the entry turns the results into the exit status.
 */
#ifndef QV_LINKDISPATCHER_MODES_H
#define QV_LINKDISPATCHER_MODES_H

#include "link-dispatcher/install/installFlows.h"
#include "link-dispatcher/redirect/redirectDecision.h"

#endif
