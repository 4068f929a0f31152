/*
 * The process frame of mediaHub: the one-time set-up of the libraries and
 * logs, the process's TLS server context, the GLib main loop and the
 * shutdown. Everything here runs on the main thread, before the main loop
 * runs or after it returned, except GetSslCtx, which the web front also calls
 * from the loop's callbacks on that thread.
 */
#ifndef QV_HTML5MMR_SERVER_SERVICESTARTUP_H
#define QV_HTML5MMR_SERVER_SERVICESTARTUP_H

#include <glib.h>
#include <openssl/ssl.h>

#include <set>
#include <string>

/* The names of the two logs: the system log file and the object logger's file writer. */
#define MEDIAHUB_SYSTEM_LOG_NAME "mediaHub-extra"
#define MEDIAHUB_OBJECT_LOGGER_NAME "toviLibs"
#define MEDIAHUB_OBJECT_LOGGER_MODULE "mediaHub"
#define MEDIAHUB_LOG_TRAILER "*** LOG FILE COMPLETE ***"
/* Bytes per second the system log file is held to unless html5mmr.log.nothrottle is set. */
#define MEDIAHUB_LOG_THROTTLE_BPS 10240

/*
 * Product identity, preferences, panic settings, poll loop, asynchronous
 * sockets and TLS (ends the process with status 255 on too old an OpenSSL),
 * the main loop with SIGTERM, SIGINT and SIGHUP quitting it (SIGPIPE
 * ignored), the system log file, TraceLogFlags with the WebRTC settings,
 * and the object logger (once per process). Always true.
 */
bool InitializeProcess(void);

/*
 * A TLS server context with TLS 1.2 as its lowest version and the PEM
 * certificate and key (which must match); otherwise OpenSSL's defaults.
 * Null after a logged failure. The caller owns the context.
 */
SSL_CTX *LoadSslCtx(const char *certPath, const char *keyPath);

/*
 * The process's context, loaded from html5mmr.certpath and html5mmr.keypath
 * on the first call that finds none; null while loading fails (each call
 * tries again). Owned by the process until ShutdownProcess.
 */
SSL_CTX *GetSslCtx(void);

/* The process's main loop; null before InitializeProcess and after ShutdownProcess. */
GMainLoop *GetMainLoop(void);

/*
 * Tears down in this order: preferences, the system log outputs, the TLS
 * context, the main loop and its signal sources, the object logger (which
 * writes its trailer).
 */
void ShutdownProcess(void);

/* A new copy of the key's configured text (the caller frees it), logged when set; null when unset. */
char *GetConfigValue(const char *key);
/* disableGPU.html5mmr reads "true" in any case. No caller. */
bool IsGpuDisabled(void);
/* Logs and quits the main loop when there is one. No caller. */
void NotifyServerExit(void);
/* html5mmr.bcr.enableBCR (default false). No caller. */
bool IsBcrEnabled(void);

/* The script paths the web front's HTTPS server answers, filled before main. */
const std::set<std::string> &ServedScriptPaths(void);

#endif
