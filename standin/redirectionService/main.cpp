/*
 * redirectionService: stands in for the agent's redirection service. It
 * listens on the socket path that link-dispatcher uses for this process's
 * DISPLAY and prints one line per ended connection and per frame in it:
 *
 *    listening on /tmp/mrd-ipctoviSvc_47
 *    connection 1: 10 bytes
 *    frame cmdType=2 cbData=2 url=a
 *
 * (URL bytes escaped as \xHH where they are not plain printable ASCII). It
 * runs until SIGTERM or SIGINT.
 */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "link-dispatcher/redirect/redirectionClient.h"
#include "redirectionService/redirectionListener.h"

int
main()
{
   sigset_t stop;
   sigemptyset(&stop);
   sigaddset(&stop, SIGTERM);
   sigaddset(&stop, SIGINT);
   pthread_sigmask(SIG_BLOCK, &stop, nullptr);

   int count = 0;
   std::string path = GetToviSocketPath();
   RedirectionListener listener(path, ListenerMode::ReadToEnd, [&count](const RedirectionConnection &connection) {
      printf("connection %d: %zu bytes\n", ++count, connection.bytes.size());
      for (const RedirectionFrame &frame : connection.frames) {
         printf("frame cmdType=%u cbData=%u url=%s\n", frame.cmdType, frame.cbData,
                EscapeForLine(frame.Url()).c_str());
      }
      fflush(stdout);
   });
   if (!listener.Ok()) {
      fprintf(stderr, "redirectionService: %s\n", listener.Error().c_str());
      return 1;
   }
   printf("listening on %s\n", path.c_str());
   fflush(stdout);
   int signal = 0;
   sigwait(&stop, &signal);
   return 0;
}
