/*
 * Log redaction of the web texts that pass between the browser extension and
 * the remote client (RedactMessageForLog and ShortenClientScriptForLog are
 * declared in serviceCore.h), with the two tables it reads. The tables are
 * made before main and never changed, so any thread reads them without a
 * lock.
 */
#ifndef QV_HTML5MMR_SERVER_LOGREDACTION_H
#define QV_HTML5MMR_SERVER_LOGREDACTION_H

#include <stdint.h>

#include <map>
#include <string>

#include "html5mmr/server/serviceCore.h"

/* What a masked value shows. */
extern const char *const kLogMask;

/* The WebRTC message ids whose texts are logged only as {"cmd":"<name>", ...}. */
const std::map<uint32_t, std::string> &MessageNameMap(void);
/* The high-rate ids that the throttle switch drops from the log (only membership counts). */
const std::map<uint32_t, std::string> &ThrottledMessageIds(void);

/*
 * Replaces in text the value of every occurrence of the member "member" by
 * replacement; true when something was replaced. The text is not parsed: a
 * quoted value is replaced with its quotes up to its closing unescaped quote
 * (to the end of the text when there is none), so no part of a secret is
 * left; any other value up to the next ',' (else ']', else '}'), whatever
 * lies before it. A member without a colon or an end stops the scan.
 */
bool MaskJsonMemberForLog(const std::string &member, const std::string &replacement, std::string &text);

/* One info line of the first 21 bytes (at most) as upper-case hex pairs joined by ','. No caller. */
const unsigned kLogHexBytesMax = 21;
void LogHexBytes(const uint8_t *data, unsigned length);

#endif
