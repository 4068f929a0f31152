/*
 * Readable names of the RPC commands that pass between mediaHub and the
 * remote client, and of the web command ids that the extension's texts and
 * the client's answers carry, for transcripts and failure messages.
 */
#ifndef QV_TESTS_SUPPORT_COMMANDNAMES_H
#define QV_TESTS_SUPPORT_COMMANDNAMES_H

#include <cstdint>

/* The name of an RPC command number; nullptr when it is none of ours. */
const char *RpcCommandName(uint32_t command);

/* The name of a web command id (the RPC's u32, so -1 arrives as 0xffffffff);
 * nullptr when the system gives it no meaning. */
const char *WebCommandName(uint32_t id);

#endif
