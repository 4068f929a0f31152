/*
 * What the redirection service core calls of the client channel. The service
 * core includes only this header of the channel; the program's main wires
 * the two sides together.
 */
#ifndef QV_HTML5MMR_COMMON_SERVERCHANNEL_H
#define QV_HTML5MMR_COMMON_SERVERCHANNEL_H

/* Brings the channel up when the policy gate is open; false when it is
 * closed or the protocol service library cannot carry the channel. The
 * optional pointer receives the library's channel context. */
bool StartServerChannel(void **channelContext = nullptr);

/* Disconnects and deletes the channel, then shuts the library down. */
void StopServerChannel(void);

#endif
