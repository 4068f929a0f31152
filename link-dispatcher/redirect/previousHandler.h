/*
 * The application that handled a URL scheme before link-dispatcher took it
 * over, found through GIO's application registry: the scheme's default
 * application, else the first other one registered for
 * "x-scheme-handler/<scheme>". This system's own entry, and any entry that
 * runs this very program, never count: launching them would loop.
 */
#ifndef QV_LINKDISPATCHER_REDIRECT_PREVIOUSHANDLER_H
#define QV_LINKDISPATCHER_REDIRECT_PREVIOUSHANDLER_H

#include <string>

/* The handler desktop entry of this system. */
#define URL_FILTER_DESKTOP_ID "meridia_urlfilter.desktop"

/* The cleaned command line of the scheme's previous handler; empty when there is none. */
std::string GetUrlPreviousHandler(const char *url);

/*
 * The command line with the first occurrence of each field code ("%u",
 * "%U", "%f", "%F", "%i", "%c", "%k", in that order) removed and trailing
 * blanks and tabs cut. Null gives empty text.
 */
std::string CleanHandlerCommandLine(const char *commandLine);

#endif
