/*
 * Helpers of the file module's tests.
 */
#ifndef QV_TESTS_FILE_FILETESTSUPPORT_H
#define QV_TESTS_FILE_FILETESTSUPPORT_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "log/log.h"
#include "support/logCapture.h"
#include "support/privilegedTest.h"
#include "support/runInChild.h"
#include "user/msg.h"
#include "support/takeText.h"


/* The calling thread's pending messages, taken (and so dropped). */
struct PendingMessages {
   std::string ids;   // oldest first, separated by " "
   std::string text;  // the built-in texts, one line each
};

// Detaches the calling thread's list first, reads ids and texts from it, and frees it last, so a
// second call straight afterwards returns two empty strings.
static inline PendingMessages
TakePendingMessages()
{
   PendingMessages taken;
   MsgList *list = Msg_GetMsgListAndReset();
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      taken.ids += (taken.ids.empty() ? "" : " ") + std::string(m->id);
   }
   char *text = MsgList_ToString(list);
   // A null text must not reach the assignment, as building a std::string from null is undefined;
   // text then stays empty.
   if (text != nullptr) {
      taken.text = text;
      free(text);
   }
   MsgList_Free(list);
   return taken;
}


static inline bool
IsLink(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Uses lstat, so a dangling link counts as existing here, while File_PathExists says it does not.
static inline bool
Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

static inline void
Symlink(const std::string &target, const std::string &link)
{
   // A failed ASSERT returns from this helper only; the calling test records the failure and runs
   // on.
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

static inline void
Mkdir(const std::string &path, mode_t mode = 0755)
{
   ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
}

#endif
