/*
 * The stand-in's test knobs, read from the environment by NQSService_ServerInit2:
 *   NQS_STANDIN_SOCKET  the peer's Unix socket
 *   NQS_STANDIN_DENY    interface ids the query refuses, e.g. "0018,0F83"
 *   NQS_STANDIN_NULL    entries left empty, "table:index" with table one of
 *                       channel, object, context, variant, e.g. "channel:8"
 *   NQS_STANDIN_FAIL    entry names that answer false, e.g. "Invoke,CreateContext"
 *   NQS_STANDIN_TRACE   a file that gets one line per entry call
 */
#ifndef QV_STANDIN_NQSSERVICE_STANDINKNOBS_H
#define QV_STANDIN_NQSSERVICE_STANDINKNOBS_H

#include <cstdint>
#include <string>

namespace standin {

void KnobsLoad();
std::string KnobSocketPath();
bool KnobDenied(uint16_t iid);
bool KnobNulled(const char *table, int index);
bool KnobFails(const char *entry);
/* Appends "name[ detail]" to the trace file, when one is set. */
void Trace(const char *name, const std::string &detail = std::string());

} // namespace standin

#endif
