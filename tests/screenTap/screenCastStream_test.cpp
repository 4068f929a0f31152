// The PipeWire part of a screen cast against a daemon of the test's own: a
// stream that cannot be made ends that attempt, logged, with nothing of it
// left behind, so that the capture thread can try again.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "screenTap/screenCast.h"
#include "support/logCapture.h"
#include "support/pipewireServer.h"
#include "support/runInChild.h"
#include "support/scopedEnv.h"
#include "support/scratchDir.h"

namespace {

void (*gFreeProperties)(pw_properties *);

pw_properties *
NoProperties(const char *, ...)
{
   errno = ENOMEM;
   return nullptr;
}

/* As pw_stream_new fails: the properties it was given are freed. */
pw_stream *
NoStream(pw_core *, const char *, pw_properties *props)
{
   gFreeProperties(props);
   errno = ENOMEM;
   return nullptr;
}

TEST(ScreenCastStreamTest, StreamThatCannotBeMadeEndsTheAttemptAndLeavesNothing)
{
   ScratchDir dir;
   PipewireServer server(dir.Path());
   ASSERT_TRUE(server.Start()) << "PipeWire did not come up; logs in " << dir.Path();
   ScopedEnv env;
   env.SetEntries(server.ClientEnv());
   env.Set("PIPEWIRE_REMOTE", nullptr);

   struct Case {
      const char *what;
      void (*fail)(PipewireApi *api);
      const char *line;
   } cases[] = {
      {"no properties", [](PipewireApi *api) { api->pw_properties_new = NoProperties; },
       "[Meta-0] Failed to create stream properties: errno=12\n"},
      {"no stream", [](PipewireApi *api) { api->pw_stream_new = NoStream; },
       "[Meta-0] Failed to create pw_stream: errno=12\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // In a child: a table entry used unchecked ends the process.
      ChildResult child = RunInChild([&] {
         LogCapture log;
         log.EchoToStdout();
         CaptureContext context;
         snprintf(context.connector, sizeof context.connector, "Meta-0");
         void *library = nullptr;
         if (LoadPipewireApi(&library, &context.api) != 0) {
            _exit(2);
         }
         gFreeProperties = reinterpret_cast<void (*)(pw_properties *)>(dlsym(library, "pw_properties_free"));
         c.fail(&context.api);
         context.nodeId = 4242;
         if (ScreenCast_RunStream(&context) != 0) {
            _exit(3);
         }
         if (!log.Contains(c.line)) {
            _exit(4);
         }
         if (context.stream != nullptr || context.core != nullptr || context.pwContext != nullptr ||
             context.threadLoop != nullptr) {
            _exit(5);
         }
         _exit(0);
      });
      EXPECT_TRUE(child.exited) << "ended by signal " << child.signal << "\n" << child.out << child.err;
      EXPECT_EQ(child.exitStatus, 0) << child.out << child.err;
   }
}

}  // namespace
