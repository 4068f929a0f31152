/*
 * The features sync with the client: once the side channel is up the
 * service offers its features (web command 17, with the versions and the
 * allow lists of browser redirection) and the client answers which it
 * enables (web command 18); an accepted feature starts the user services.
 * Main thread.
 */
#ifndef QV_HTML5MMR_COMMON_FEATURESYNC_H
#define QV_HTML5MMR_COMMON_FEATURESYNC_H

#include <string>

#include <json/value.h>

#include "html5mmr/common/html5mmrMsg.h"

class HTML5MMRObj;

/* Web command ids of the exchange. */
enum : uint32_t {
   HTML5MMR_WEB_COMMAND_FEATURES_SYNC = 17,
   HTML5MMR_WEB_COMMAND_FEATURES_SYNC_RESULT = 18,
};

/* The request text for the process's channel (what SendFeaturesSync sends). */
std::string FeaturesSyncText(void);

/* Sends the request on object; false when there is no channel or the send failed. */
bool SendFeaturesSync(HTML5MMRObj &object);

/* How much of the client's "clientInfo" the acceptance's log line shows; the mark ends a cut text. */
#define FEATURE_SYNC_CLIENT_INFO_LOG_MAX 4096
#define FEATURE_SYNC_CUT_MARK "... (cut)"

/*
 * Acts on the client's answer: an offered feature is accepted when its
 * "status" is exactly "enabled"; a refused html5mmr or browserRedir is no
 * longer offered. Any acceptance starts the user services. An answer that is
 * no JSON object, or lacks a "features" object, is logged and ignored.
 */
void ReceiveFeaturesSyncResult(HTML5MMRObj &object, const HTML5MMRCMD *cmd);

/*
 * The allow-list text of a configuration key: a JSON array of the converted
 * entries as text, "[]" when the key is missing or empty. Entries are
 * converted as extensionBridge converts them (normalise: the origin in lower
 * case and the rest as written; with lowerWholeEntry all of it in lower
 * case) and quoted as JSON strings, so an entry holding a quote or a
 * backslash cannot break the array.
 */
std::string RetrieveWhitelist(const char *key, bool normalise, bool lowerWholeEntry);

/* Adds "mcVersion", "mcId", "maVersion" (from the environment, when set) and
 * "agentOsVersion" to object. Always true. */
bool FillAgentInfo(Json::Value &object);

#endif
