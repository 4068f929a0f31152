/*
 * Checks how a process ends when a check fails or a panic is raised, with and without an installed
 * panic routine. The failing calls run in child processes, because a panic does not return; the
 * parent then looks at the exit status and the captured output. Checks that hold are called
 * directly in the test process.
 */
#include "misc/panicRoutine.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "public/verify.h"
#include "support/panicCapture.h"
#include "support/runInChild.h"

static void
WriteExitMarker()
{
   fputs("atexit ran\n", stdout);
}

TEST(PanicRoutine, PanicExitRunsExitHandlersAndPrintsNothing)
{
   ChildResult r = RunInChild([] {
      atexit(WriteExitMarker);
      fputs("buffered ", stdout);  // still in the stdio buffer when the panic comes
      Panic("VERIFY %s:%d\n", "lib/x", 1);
   });
   EXPECT_TRUE(r.exited);
   EXPECT_EQ(255, r.exitStatus);
   EXPECT_EQ("buffered atexit ran\n", r.out);
   EXPECT_EQ("", r.err);
}

TEST(PanicRoutine, InstalledRoutineReceivesTheCheckFormats)
{
   struct Case {
      const char *name;
      void (*fail)();
      std::string expected;
   };
   // Must name the line of the VERIFY row, the second one below; a line inserted between them
   // makes the expected message wrong.
   const int verifyLine = __LINE__ + 2;
   static const Case cases[] = {
      {"VERIFY", [] { VERIFY(1 + 1 == 3); }, "VERIFY tests/misc/panicRoutine_test:" + std::to_string(verifyLine) + "\n"},
      {"VERIFY_BUG", [] { VERIFY_BUG(1234, false); }, "bugNr=1234\n"},
      {"NOT_IMPLEMENTED", [] { NOT_IMPLEMENTED(); }, "NOT_IMPLEMENTED tests/misc/panicRoutine_test:"},
      {"NOT_REACHED", [] { NOT_REACHED(); }, "NOT_REACHED tests/misc/panicRoutine_test:"},
      {"MEM_ALLOC", [] { void *p = nullptr; MEM_ALLOC(p); }, "MEM_ALLOC tests/misc/panicRoutine_test:"},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild([&] {
         PanicCapture_Install();
         c.fail();
      });
      EXPECT_EQ(kPanicCaptureStatus, r.exitStatus) << c.name;
      EXPECT_NE(std::string::npos, r.err.find(c.expected)) << c.name << ": " << r.err;
   }
}

TEST(PanicRoutine, PassingChecksDoNothing)
{
   VERIFY(true);
   VERIFY_BUG(1, 2 > 1);
   int x = 1;
   MEM_ALLOC(&x);
}

static void
ReturningRoutine(const char *, va_list)
{
}

TEST(PanicRoutine, RoutineThatReturnsStillEndsTheProcess)
{
   ChildResult r = RunInChild([] {
      // A routine that returns must not let the code after the panic go on, so the status is still
      // 255.
      Panic_SetRoutine(ReturningRoutine);
      Panic("x");
   });
   EXPECT_EQ(255, r.exitStatus);
}
