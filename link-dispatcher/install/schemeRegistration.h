/*
 * Makes the handler's entry the default of each URL scheme through the
 * desktop's xdg-mime: as root for root's own settings, or as a user
 * through sudo for that user's. xdg-mime answers 0 even when it wrote
 * nothing, so a registration counts only when the account's
 * "~/.config/mimeapps.list" names the entry for the scheme afterwards. A
 * missing "~/.config" is made before the tool runs, as the account's own
 * (mode 0700, accountFiles.h): xdg-utils 1.2 records nothing in a
 * folder that it has to make itself. Where it cannot be made, a line says
 * why and the registration goes on (and is then found missing).
 */
#ifndef QV_LINKDISPATCHER_INSTALL_SCHEMEREGISTRATION_H
#define QV_LINKDISPATCHER_INSTALL_SCHEMEREGISTRATION_H

#include <string>
#include <vector>


/*
 * How much of an account's mimeapps.list root reads to check a
 * registration: a real one is a few KiB; the rest of a larger file is not
 * read (and a line says so), so a user's huge file cannot cost root memory.
 */
#define MIME_APPS_READ_LIMIT (1024 * 1024)

/* The two schemes always registered, first and in this order. */
#define FIXED_SCHEME_FIRST "tessary-pane-url-launch"
#define FIXED_SCHEME_SECOND "meridia-pane-url-launch"

/* xdg-mime default for the scheme, as the running account. A scheme that is no valid name runs nothing: false. */
bool RegisterProtocol(const std::string &scheme);

/*
 * The same as the named user, through "sudo -n -H -u #<uid> --". False,
 * with nothing run, for an empty name or scheme, a name that is no account
 * and a scheme that is no valid name.
 */
bool RegisterProtocolForUser(const std::string &scheme, const std::string &userName);

/*
 * The two fixed schemes, then every item of the list ("x-scheme-handler/"
 * taken off, empty items skipped); every registration runs, the result is
 * the AND of all.
 */
bool RegisterAllProtocols(const std::string &list);

/* The same for a user; true with nothing done for an empty name. */
bool RegisterAllProtocolsForUser(const std::string &list, const std::string &userName);

/*
 * The schemes of a list: split at every ";", "x-scheme-handler/" taken off
 * the front of an item, empty items skipped; order and repeats kept.
 */
std::vector<std::string> SchemesOfList(const std::string &list);

/* Whether mimeapps.list text names the entry as the default of the scheme in [Default Applications]. */
bool MimeAppsNamesDefault(const std::string &text, const std::string &scheme, const std::string &entryName);

#endif
