/*
 * What the message tests share: a fixture that starts each test with the
 * message module set up afresh and an in-memory log output, and reads back
 * the lines logged since the last look.
 */
#ifndef QV_TESTS_USER_MSGTESTLOG_H
#define QV_TESTS_USER_MSGTESTLOG_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "log/memOutput.h"
#include "user/msg.h"

/* The text as a string (null shown as "<null>"), freed. */
inline std::string
Take(char *text)
{
   std::string s = text != nullptr ? text : "<null>";
   free(text);
   return s;
}

class MsgLogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Exit();
      Log_DetachAll();
      out_ = MemOutput_Create(LOG_OUTPUT_TYPE_3, "msg", 5, true);
      ASSERT_TRUE(Log_AddOutput(out_));
      base_ = MemOutput_Count(out_);
   }
   void TearDown() override
   {
      Log_DetachAll();
      Msg_Exit();
   }

   /* The lines logged since the last call, without the configuration's early-lookup lines. */
   std::vector<std::string> Logged()
   {
      std::vector<std::string> all;
      for (size_t i = base_; i < MemOutput_Count(out_); i++) {
         std::string text = Take(MemOutput_Text(out_, i));
         if (text.compare(0, 5, "PREF ") != 0) {
            all.push_back(text);
         }
      }
      base_ = MemOutput_Count(out_);
      return all;
   }

   /* Whether one of the lines logged since the last look begins with prefix. */
   bool LoggedLine(const std::string &prefix)
   {
      for (const std::string &line : Logged()) {
         if (line.compare(0, prefix.size(), prefix) == 0) {
            return true;
         }
      }
      return false;
   }

private:
   LogOutput *out_ = nullptr;
   size_t base_ = 0;
};

#endif
