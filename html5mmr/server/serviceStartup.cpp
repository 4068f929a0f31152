/*
 * Sets the process up and takes it down around a GLib main loop that is created here but run by
 * the caller. InitializeProcess orders its steps so that later ones can lean on earlier ones:
 * product identity is set before the system log reads it, and the loop exists before the signal
 * sources that quit it. The shared state is a few variables in which null, zero or false means not
 * set up, and start and shutdown both test them. The TLS context stands apart, as it is loaded on
 * first demand. Quitting the loop releases nothing, so ShutdownProcess has to follow.
 */
#include "html5mmr/server/serviceStartup.h"

#include <signal.h>
#include <stdlib.h>
#include <strings.h>

#include <glib-unix.h>
#include <openssl/err.h>

#include "asyncsocket/asyncsocket.h"
#include "config/config.h"
#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/webrtcSettings.h"
#include "log/fileOutput.h"
#include "log/log.h"
#include "misc/panic.h"
#include "misc/thread.h"
#include "object/logWriter.h"
#include "object/logger.h"
#include "object/objectLog.h"
#include "object/threadLogLine.h"
#include "pollDefault/pollDefault.h"
#include "productState/productState.h"
#include "ssl/ssl.h"
#include "string/str.h"
#include "user/dictionary.h"

namespace {

const char kMainThreadName[] = "vivi5darOrerov";
/* Room of the formatted log names, NUL included. */
const size_t kLogNameSize = 128;

SSL_CTX *sslCtx = nullptr;
GMainLoop *mainLoop = nullptr;
bool logOutputCreated = false;
bool objectLoggerConfigured = false;  // under the log mutex
// GLib source ids at the same index as kQuitSignals; 0 marks a slot without a source, since GLib
// hands out ids above 0.
guint quitSignalSources[3] = {0, 0, 0};
const int kQuitSignals[3] = {SIGTERM, SIGINT, SIGHUP};

// GLib calls this from an iteration of the main loop and not inside the signal handler, so logging
// is allowed here. A signal that arrives before the loop runs stays pending until its first
// iteration.
gboolean
QuitOnSignal(gpointer data)
{
   ThreadLog_Info("Signal %d received, leaving the main loop.\n", GPOINTER_TO_INT(data));
   if (mainLoop != nullptr) {
      g_main_loop_quit(mainLoop);
   }
   // Keeps the source attached, so that its stored id stays valid for RemoveQuitSignals.
   return G_SOURCE_CONTINUE;
}

/*
 * A signal that ends the service must still let the shutdown run (the web
 * front removes its port file, the logs are closed), so these signals only
 * quit the loop; a peer that goes away must not end the process.
 */
void
InstallQuitSignals(void)
{
   signal(SIGPIPE, SIG_IGN);
   for (int i = 0; i < 3; i++) {
      // A filled slot is kept, so a repeated start does not attach a second source for the same
      // signal.
      if (quitSignalSources[i] == 0) {
         quitSignalSources[i] = g_unix_signal_add(kQuitSignals[i], QuitOnSignal, GINT_TO_POINTER(kQuitSignals[i]));
      }
   }
}

void
RemoveQuitSignals(void)
{
   for (guint &source : quitSignalSources) {
      if (source != 0) {
         g_source_remove(source);
         // Zeroed so that a second removal skips the slot and a later start can fill it again.
         source = 0;
      }
   }
}

void
OpenSystemLog(void)
{
   // The key is phrased as a negative: unset reads as false, so throttling is the default.
   bool throttled = !Config_GetBoolFmt(false, "%s", "html5mmr.log.nothrottle");
   char configKey[kLogNameSize];
   Str_Format(configKey, sizeof configKey, "%s.log.fileName", MEDIAHUB_SYSTEM_LOG_NAME);

   Dictionary *dictionary = Dictionary_New();
   Dictionary_SetInt32Fmt(dictionary, LOG_TRIVIA, "%s", "log.logMinLevel");
   Dictionary_SetStringFmt(dictionary, configKey, "%s", "log.config");
   Dictionary_SetStringFmt(dictionary, MEDIAHUB_SYSTEM_LOG_NAME, "%s", "log.suffix");
   Dictionary_SetInt32Fmt(dictionary, throttled ? MEDIAHUB_LOG_THROTTLE_BPS : -1, "%s", "log.throttleBytesPerSec");
   Log_SetProductInfo(ProductState_ProductName(), ProductState_VersionText(), ProductState_BuildNumberText(),
                      ProductState_BuildTypeText());
   LogOutput *output =
      Log_CreateFileOutput(MEDIAHUB_SYSTEM_LOG_NAME, dictionary, Log_DefaultConfigAccessors(), false);
   Dictionary_Delete(dictionary);
   // Remembered so that ShutdownProcess detaches the log outputs only if this one was made.
   logOutputCreated = output != nullptr;
   if (throttled) {
      ThreadLog_Info("The log file is throttled at %d bps\n", MEDIAHUB_LOG_THROTTLE_BPS);
   }
}

void
SettleTraceFlags(void)
{
   TraceLogFlags = 0;
   char *level = GetConfigValue("loglevel.html5mmr");
   if (level != nullptr && strcasecmp(level, "trace") == 0) {
      ThreadLog_Info("Setting log options to ENABLE_TRACK_ALL\n");
      TraceLogFlags = TRACE_ALL;
   }
   free(level);
   // Comes after the level was applied and gets the flags by address, so any change it makes lands
   // on top of that choice.
   LoadWebRTCSettings(&TraceLogFlags);
}

void
StartObjectLogger(void)
{
   RtMutexLock lock(GetLogMutex());
   if (objectLoggerConfigured) {
      return;
   }
   // Set before the steps that can fail: a missing logger or writer is not tried again, and
   // ShutdownProcess still shuts the logger manager down.
   objectLoggerConfigured = true;
   RCPtr<Logger> logger =
      LoggerManager::GetLogger(MEDIAHUB_OBJECT_LOGGER_NAME, MEDIAHUB_OBJECT_LOGGER_MODULE, true);
   if (!logger) {
      return;
   }
   RCPtr<LogWriter> writer = logger->AddWriter(LOG_WRITER_FILE);
   if (!writer) {
      return;
   }
   char fileName[kLogNameSize];
   Str_Format(fileName, sizeof fileName, "%s-%s", MEDIAHUB_OBJECT_LOGGER_NAME, MEDIAHUB_OBJECT_LOGGER_MODULE);
   writer->SetProperty("filename", fileName);
   // Written last, so a log that ends without it was cut short.
   writer->SetTrailer(MEDIAHUB_LOG_TRAILER);
   logger->Start();
}

}  // namespace

bool
InitializeProcess(void)
{
   ProductState_SetAll(MEDIAHUB_PRODUCT_CODE, MEDIAHUB_PRODUCT_NAME, MEDIAHUB_BUILD_VERSION, MEDIAHUB_BUILD_NUMBER,
                       (const uint64_t *)nullptr, nullptr, MEDIAHUB_PRODUCT_NAME, nullptr);
   Thread_SetCurrentName(kMainThreadName);
   Preference_Setup();
   PollDefaultSettings pollSettings = {};
   pollSettings.threadId = Thread_CurrentId();
   PollDefault_Install(&pollSettings);
   Panic_LoadSettings();
   AsyncSocket_StartUp();
   SSL_InitLibrary(nullptr, 0, 0);
   // An existing loop is kept; replacing it would leak it and strand whoever holds the pointer
   // from GetMainLoop.
   if (mainLoop == nullptr) {
      mainLoop = g_main_loop_new(nullptr, FALSE);
   }
   InstallQuitSignals();
   OpenSystemLog();
   SettleTraceFlags();
   StartObjectLogger();
   return true;
}

// Each step runs only if the one before it succeeded, and every failure drops out of the chain
// into the shared clean-up at the end. The certificate and the key must both be loaded before the
// last check can compare them.
SSL_CTX *
LoadSslCtx(const char *certPath, const char *keyPath)
{
   static const char kName[] = "LoadSslCtx";
   SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
   if (ctx == nullptr) {
      ThreadLog_Info("%s: Failed to create ssl context.\n", kName);
   } else if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      ThreadLog_Info("%s: Failed to set minimum protocol version\n", kName);
   } else if (SSL_CTX_use_certificate_file(ctx, certPath, SSL_FILETYPE_PEM) != 1) {
      ThreadLog_Info("%s: Failed to load certificate %s", kName, certPath);
   } else if (SSL_CTX_use_PrivateKey_file(ctx, keyPath, SSL_FILETYPE_PEM) != 1) {
      ThreadLog_Info("%s: Failed to load private key %s", kName, keyPath);
   } else if (SSL_CTX_check_private_key(ctx) != 1) {
      ThreadLog_Info("%s: Private key %s is invalid", kName, keyPath);
   } else {
      return ctx;
   }
   // The next TLS user must not find this failure in the thread's error queue.
   ERR_clear_error();
   // Also reached with a null ctx when the creation failed, which SSL_CTX_free ignores.
   SSL_CTX_free(ctx);
   return nullptr;
}

// Callers borrow the pointer and must not free it. No lock covers the test and the load, so this
// relies on being called from one thread.
SSL_CTX *
GetSslCtx(void)
{
   if (sslCtx == nullptr) {
      char *certPath = Config_GetStringFmt(MEDIAHUB_DEFAULT_CERT_PATH, "%s", "html5mmr.certpath");
      char *keyPath = Config_GetStringFmt(MEDIAHUB_DEFAULT_KEY_PATH, "%s", "html5mmr.keypath");
      sslCtx = LoadSslCtx(certPath, keyPath);
      free(certPath);
      free(keyPath);
   }
   return sslCtx;
}

GMainLoop *
GetMainLoop(void)
{
   return mainLoop;
}

void
ShutdownProcess(void)
{
   Preference_Teardown();
   if (logOutputCreated) {
      Log_DetachAll();
      logOutputCreated = false;
   }
   // Drops only the reference held here; OpenSSL keeps the context alive for connections that
   // still use it.
   SSL_CTX_free(sslCtx);
   sslCtx = nullptr;
   RemoveQuitSignals();
   if (mainLoop != nullptr) {
      g_main_loop_unref(mainLoop);
      mainLoop = nullptr;
   }
   // The flag is copied and cleared under the mutex and acted on outside it, so a repeated call
   // finds it false and does not shut the logger down twice.
   bool shutDownLogger = false;
   {
      RtMutexLock lock(GetLogMutex());
      shutDownLogger = objectLoggerConfigured;
      objectLoggerConfigured = false;
   }
   // Without the log mutex: the writers flush and write their trailers from other threads.
   if (shutDownLogger) {
      LoggerManager::Shutdown();
   }
}

char *
GetConfigValue(const char *key)
{
   // The key goes in as an argument, so a percent sign in it is not read as a format.
   char *value = Config_GetStringFmt(nullptr, "%s", key);
   if (value != nullptr) {
      ThreadLog_Info("Retrieved config value: %s\n", value);
   }
   return value;
}

bool
IsGpuDisabled(void)
{
   char *value = GetConfigValue("disableGPU.html5mmr");
   // An unset key leaves the GPU enabled, and so does any other text, such as "1" or "yes".
   bool disabled = value != nullptr && strcasecmp(value, "true") == 0;
   free(value);
   if (disabled) {
      ThreadLog_Info("Disable html5mmr GPU\n");
   }
   return disabled;
}

// Only asks a running loop to return; the clean-up is still left to ShutdownProcess.
void
NotifyServerExit(void)
{
   ThreadLog_Info("Notify html5mmr server to exit.\n");
   if (mainLoop != nullptr) {
      g_main_loop_quit(mainLoop);
   }
}

bool
IsBcrEnabled(void)
{
   return Config_GetBoolFmt(false, "%s", "html5mmr.bcr.enableBCR");
}
