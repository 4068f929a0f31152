/*
 * What the message tests share: a fixture that starts each test with the
 * message module set up afresh and an in-memory log output, and reads back
 * the lines logged since the last look.
 */
#ifndef QV_TESTS_USER_MSGTESTLOG_H
#define QV_TESTS_USER_MSGTESTLOG_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "user/msg.h"
#include "support/takeText.h"
#include "support/logCapture.h"

class MsgLogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Exit();
      log_ = std::make_unique<LogCapture>();
   }
   void TearDown() override
   {
      log_.reset();
      Msg_Exit();
   }

   /* The lines logged since the last call, without the configuration's early-lookup lines. */
   std::vector<std::string> Logged()
   {
      std::vector<std::string> all;
      for (const std::string &text : log_->NewLines()) {
         if (text.compare(0, 5, "PREF ") != 0) {
            all.push_back(text);
         }
      }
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
   std::unique_ptr<LogCapture> log_;
};

#endif
