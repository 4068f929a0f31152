/*
 * The stand-in's test knobs, read from the environment by NQSService_ServerInit2:
 *   NQS_STANDIN_SOCKET  the peer's Unix socket
 *   NQS_STANDIN_DENY    interface ids the query refuses, e.g. "0018,0F83"
 *   NQS_STANDIN_NULL    entries left empty, "table:index" with table one of
 *                       channel, object, context, variant, e.g. "channel:8"
 *   NQS_STANDIN_FAIL    entry names that answer false, e.g. "Invoke,CreateContext"
 *   NQS_STANDIN_TRACE   a file that gets one line per entry call
 *   NQS_STANDIN_STRICT  set (and not "0"): any use of a destroyed object's
 *                       handle ends the process, as it might with a library
 *                       whose handles are pointers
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
bool KnobStrict();
/* Appends "name[ detail]" to the trace file, when one is set. */
void Trace(const char *name, const std::string &detail = std::string());

} // namespace standin

#endif
