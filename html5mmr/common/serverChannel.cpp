/*
 * Bringing the client channel up and down: the policy gate, the protocol
 * service library's start-up and tables, the one MainServerChannel and the
 * 200 ms timer that pumps the library on the GLib main loop.
 */
#include "html5mmr/common/serverChannel.h"

#include <unistd.h>

#include <atomic>

#include "config/config.h"
#include "html5mmr/common/channelLog.h"
#include "html5mmr/common/mainServerChannel.h"
#include "html5mmr/common/serviceInterfaces.h"
#include "object/objectLog.h"

namespace {

const char kStartName[] = "Bool StartServerChannel(void**)";
const guint kPumpIntervalMs = 200;

std::atomic<MainServerChannel *> gChannel{nullptr};
std::atomic<MainChannel *> gChannelForTest{nullptr};
guint gPumpSource = 0;
bool gPumpMissingLogged = false;

} // namespace

MainServerChannel *GetMainServerChannel(void)
{
   return gChannel.load();
}

MainChannel *GetMainChannel(void)
{
   if (MainChannel *double_ = gChannelForTest.load()) {
      return double_;
   }
   return gChannel.load();
}

void SetMainChannelForTest(MainChannel *channel)
{
   gChannelForTest.store(channel);
}

gboolean PumpServiceEvents(gpointer)
{
   void (*pump)(void) = GetChannelInterfaceTable()->PumpEvents;
   if (pump != nullptr) {
      pump();
   } else if (!gPumpMissingLogged) {
      // Five times a second for the process's life: said once.
      gPumpMissingLogged = true;
      ChannelLog_NotInitialized("PumpEvents");
   }
   return TRUE;
}

bool StartServerChannel(void **channelContext)
{
   pid_t processGroup = getpgrp();
   if (!Config_GetBoolFmt(false, "html5mmr.bcr.enableBCR")) {
      ChannelLog_Plain("No features enabled through policy.");
      return false;
   }
   if (MainServerChannel *running = gChannel.load()) {
      ChannelLog_Plain("The server channel is already started.\n");
      if (channelContext != nullptr) {
         *channelContext = running->GetChannelContext();
      }
      return true;
   }
   LogPrintfIfEnabled(kStartName, LOGGER_INFO, "Begin StartServerChannel\n");

   NQSServiceInfo info{};
   void *context = nullptr;
   NQSService_ServerInit2(processGroup, "HTML5MMR", &info, &context);
   BindServiceInterfaces(info.value, info.query);
   // Without these tables no command can pass: a channel that idles forever
   // would only hide that.
   if (!ServiceInterfacesBound() || *MissingRequiredInterfaces() != '\0') {
      ChannelLog_Plain("The protocol service library lacks the required interfaces: %s\n",
                       ServiceInterfacesBound() ? MissingRequiredInterfaces() : "no query function");
      NQSService_ServerExit();
      return false;
   }

   MainServerChannel *channel = new MainServerChannel(context);
   gChannel.store(channel);
   channel->IsConnected();
   if (channelContext != nullptr) {
      *channelContext = context;
   }
   gPumpMissingLogged = false;
   gPumpSource = g_timeout_add(kPumpIntervalMs, PumpServiceEvents, nullptr);
   LogPrintfIfEnabled(kStartName, LOGGER_INFO, "End StartServerChannel\n");
   return true;
}

void StopServerChannel(void)
{
   // The library is shut down below; a pump after that would start over.
   if (gPumpSource != 0) {
      g_source_remove(gPumpSource);
      gPumpSource = 0;
   }
   // Cleared first, so no other thread finds a channel that is going away.
   MainServerChannel *channel = gChannel.exchange(nullptr);
   if (channel != nullptr) {
      channel->Disconnect();
      delete channel;
   }
   NQSService_ServerExit();
}
