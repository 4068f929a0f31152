/*
 * What the agent keeps of the environment its parent gave it. The parent may
 * pass on a session's environment, and the libraries the agent calls read
 * variables that name code to load, a program to run or a file to trust
 * (the table in screenTap/README.md): none of those is taken from the
 * parent. PATH is the system's, and HOME stays only where it is the
 * process's own.
 */
#ifndef QV_SCREENTAP_INHERITEDENVIRONMENT_H
#define QV_SCREENTAP_INHERITEDENVIRONMENT_H

#include <string>

/* Where programs started by name (by a shell, by a library) are looked for. */
#define INHERITED_ENVIRONMENT_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

/*
 * Keeps one entry of each name (the first, which getenv answers), removes
 * the variables of the table, sets PATH to INHERITED_ENVIRONMENT_PATH
 * and settles HOME: kept when TrustedFolder_Check passes it for the real uid,
 * else the account's home of the real uid when that passes, else
 * SESSION_ENVIRONMENT_NO_HOME. Call before any other code runs (glibc reads
 * some of them at its first conversion), while the process has one thread.
 * What it changed goes to *report, for the log once there is one (empty
 * when nothing). False where a change could not be made (*report says
 * which): the agent must not go on with the environment as it is.
 */
bool InheritedEnvironment_Clear(std::string *report);

#endif
