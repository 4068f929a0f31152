/*
 * The remote client's end of the protocol service stand-in, as a program:
 * it listens on a Unix socket, answers as a willing client does and prints
 * every frame it receives ("<-") and sends ("->").
 *
 *   demoPeer [--with-channel] [--seconds N] [SOCKET]
 *   demoPeer --session OUTDIR
 *
 * With --with-channel the program also brings the server channel up against
 * itself, so the whole exchange shows without a mediaHub; otherwise it waits
 * for one that has NQS_STANDIN_SOCKET set to SOCKET. It ends after N seconds
 * (by default when interrupted).
 *
 * With --session it runs the demonstration session instead (demoSession.h):
 * the real mediaHub and its peers, its transcript and the screen thumbnail
 * in OUTDIR.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>

#include "config/config.h"
#include "demoPeer/demoSession.h"
#include "html5mmr/common/mainServerChannel.h"
#include "support/clientPeer.h"
#include "support/libraryChannelObject.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int)
{
   gStop = true;
}

int Usage()
{
   fprintf(stderr, "usage: demoPeer [--with-channel] [--seconds N] [SOCKET]\n"
                   "       demoPeer --session OUTDIR\n");
   return 2;
}

} // namespace

int main(int argc, char **argv)
{
   bool withChannel = false;
   int seconds = 0;
   std::string path;
   std::string sessionDir;
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--session") == 0 && i + 1 < argc && argc == 3) {
         sessionDir = argv[++i];
      } else if (strcmp(argv[i], "--with-channel") == 0) {
         withChannel = true;
      } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
         seconds = atoi(argv[++i]);
      } else if (argv[i][0] != '-' && path.empty()) {
         path = argv[i];
      } else {
         return Usage();
      }
   }
   if (path.empty()) {
      const char *tmp = getenv("TMPDIR");
      path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nqs-demo-" +
             std::to_string(getpid()) + ".sock";
   }
   signal(SIGINT, OnSignal);
   signal(SIGTERM, OnSignal);
   signal(SIGPIPE, SIG_IGN);
   if (!sessionDir.empty()) {
      return RunDemoSession(sessionDir, gStop);
   }

   std::unique_ptr<ClientPeer> peer;
   try {
      peer.reset(new ClientPeer(path));
   } catch (const std::exception &e) {
      fprintf(stderr, "demoPeer: %s\n", e.what());
      return 1;
   }
   peer->SetObserver([](bool sent, const nqswire::Frame &frame) {
      printf("%s %s\n", sent ? "->" : "<-", ClientPeer::Describe(frame).c_str());
      fflush(stdout);
   });
   peer->RunDefault();
   printf("listening at %s\n", path.c_str());
   fflush(stdout);

   if (withChannel) {
      Preference_Setup();
      Preference_SetAssignment("html5mmr.bcr.enableBCR=TRUE", true);
      setenv("NQS_STANDIN_SOCKET", path.c_str(), 1);
      // Bare library objects, so that the exchange shows them being made.
      MainServerChannel::SetObjectFactory([](const ChannelObjectParams &params) {
         return RCPtr<HTML5MMRObj>(new LibraryChannelObject(params));
      });
      if (!StartServerChannel()) {
         fprintf(stderr, "demoPeer: the server channel did not start\n");
         return 1;
      }
   }
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
   while (!gStop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
      if (!g_main_context_iteration(nullptr, FALSE)) {
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
   }
   if (withChannel) {
      StopServerChannel();
      MainServerChannel::SetObjectFactory(nullptr);
      // Let the peer's thread print the last frames before it goes: the
      // disconnect and then one destroy for every object the channel made.
      peer->WaitFor(
         [](const std::vector<nqswire::Frame> &frames) {
            size_t created = 0, destroyed = 0, disconnects = 0;
            for (const nqswire::Frame &frame : frames) {
               created += frame.kind == nqswire::KIND_CREATE_OBJECT;
               destroyed += frame.kind == nqswire::KIND_DESTROY_OBJECT;
               disconnects += frame.kind == nqswire::KIND_DISCONNECT;
            }
            return disconnects > 0 && destroyed >= created;
         },
         2000);
   }
   peer.reset();
   return 0;
}
