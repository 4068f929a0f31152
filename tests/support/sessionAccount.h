/*
 * A session user for rows that switch the agent to one: an account, with a
 * home of its own in a scratch folder, that only this test process and the
 * processes it starts afterwards see. Enter gives the process a mount
 * namespace of its own in which scratch copies of the account files, the
 * account added, stand at /etc/passwd and /etc/group; the machine's own
 * accounts never change. Needs root, private mounts, and a process that has
 * one thread when it enters.
 *
 *    SessionAccount account;
 *    SKIP_UNLESS_SESSION_ACCOUNT(account);
 *    ... peers run as account.Uid(), the agent switches to it ...
 */
#ifndef QV_TESTS_SUPPORT_SESSIONACCOUNT_H
#define QV_TESTS_SUPPORT_SESSIONACCOUNT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/scratchDir.h"

class SessionAccount {
public:
   SessionAccount();

   /* Empty once the account exists for this process; else why it could not be made. Once per process. */
   std::string Enter();

   uid_t Uid() const { return uid_; }
   const std::string &Name() const { return name_; }
   /* The account's home: empty, owned by the account, mode 0755. */
   const std::string &Home() const { return home_; }

private:
   ScratchDir scratch_;
   uid_t uid_;
   std::string name_;
   std::string home_;
};

/* argv run as uid, with its group and no other groups (through setpriv). */
std::vector<std::string> RunAsUid(uid_t uid, std::vector<std::string> argv);

#define SKIP_UNLESS_SESSION_ACCOUNT(account)             \
   do {                                                  \
      std::string whyNoAccount_ = (account).Enter();     \
      if (!whyNoAccount_.empty()) {                      \
         GTEST_SKIP() << whyNoAccount_;                  \
      }                                                  \
   } while (0)

#endif
