/*
 * A logind session of an account of the row's own, as a user of a booted
 * machine has one: where the machine runs systemd with logind and its name
 * service reads systemd's user records (nss-systemd), a record of the
 * account in /run/userdb, and a unit of the manager's that runs a long
 * sleep as the account under PAM's "login" stack, so that logind registers
 * a session and gives the account its runtime folder /run/user/UID. The
 * object stops the unit and removes the record; logind then ends the
 * session and removes the folder. Start it before a child takes private
 * mounts: the folder is mounted in the machine's namespace.
 *
 *    LoginSession session;
 *    std::string why;
 *    if (!session.Start(64961, why)) { ...a stand-in runtime folder, and why... }
 */
#ifndef QV_TESTS_SUPPORT_LOGINSESSION_H
#define QV_TESTS_SUPPORT_LOGINSESSION_H

#include <sys/types.h>

#include <string>

class LoginSession {
public:
   LoginSession() = default;
   ~LoginSession();
   LoginSession(const LoginSession &) = delete;
   LoginSession &operator=(const LoginSession &) = delete;

   /* Makes the account "qvrow" and uid (its group of the same id) and its session; false with why. */
   bool Start(uid_t uid, std::string &why);
   void Stop();

   /* The account's runtime folder, "" without a session. */
   const std::string &RuntimeFolder() const { return runtime_; }

private:
   uid_t uid_ = 0;
   std::string unit_;
   std::string runtime_;
   bool recorded_ = false;
};

#endif
