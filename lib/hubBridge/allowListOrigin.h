/*
 * The allow-list origin core: how one configured allow-list entry is reduced
 * to its origin, and how a ";"-separated list of entries is converted for the
 * texts that carry it to the browser extension or the client. Every program
 * that reads an allow list calls this one core and adds its own log lines.
 *
 * Stateless and thread-free; nothing here logs or throws.
 */
#ifndef QV_HUBBRIDGE_ALLOWLISTORIGIN_H
#define QV_HUBBRIDGE_ALLOWLISTORIGIN_H

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

/* Why an entry has no origin. */
enum class AllowListFault {
   NONE,
   NO_PROTOCOL,  // no "://" in the entry
   NO_HOST,      // nothing (but white space) between "://" and the first "/"
};

struct AllowListOrigin {
   /* Scheme, "://" and host, as written (not case-folded); the whole entry
    * when it holds "<all_urls>" in any case; empty when the entry has none. */
   std::string origin;
   /* Where the rest of the entry after the origin begins: its path, as
    * written. Equal to the entry's length when nothing follows. */
   size_t restOffset = 0;
   AllowListFault fault = AllowListFault::NONE;
};

/*
 * The origin of one entry: an empty entry has none (fault NONE); an entry
 * holding "<all_urls>" is its own origin; otherwise the text before the first
 * "://" (trimmed) is the scheme and the text after it up to the first "/"
 * (trimmed) the host. A port, user part or query before that "/" stays in the
 * host; an empty scheme is not refused.
 */
AllowListOrigin AllowList_FindOrigin(const std::string &entry);

/*
 * One entry converted for a list: the trimmed entry (normalise false); the
 * trimmed entry in ASCII lower case (normalise and lowerWholeEntry); or its
 * origin in ASCII lower case followed by the rest of the entry as written
 * (normalise alone). Empty when the entry is dropped; *fault then says why
 * (NONE for an entry that is empty or all white space).
 */
std::string AllowList_ConvertEntry(const std::string &entry, bool normalise, bool lowerWholeEntry,
                                   AllowListFault *fault);

/*
 * The URL or origin with its scheme and host (everything before the first
 * "/" after "://") in ASCII lower case, the rest as written; unchanged
 * without "://". Both sides of an origin comparison go through it, since
 * scheme and host do not depend on case.
 */
std::string AllowList_FoldOriginCase(const std::string &url);

/* Called for each entry dropped for a fault, with the trimmed entry. */
typedef std::function<void(AllowListFault fault, const std::string &entry)> AllowListDropSink;

/*
 * The converted entries of a ";"-separated list, in order, empty ones left
 * out. onDropped may be empty.
 */
std::vector<std::string> AllowList_ConvertList(const std::string &list, bool normalise, bool lowerWholeEntry,
                                               const AllowListDropSink &onDropped);

#endif
