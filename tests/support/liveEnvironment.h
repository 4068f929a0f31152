/*
 * The environment that a running process reads now. /proc/PID/environ shows
 * only the block the process started with: a later setenv builds a new array
 * in the process's own memory, which that file never shows. This follows the
 * C library's `environ` pointer through /proc/PID/mem instead, so the caller
 * needs the right to trace the process (root has it, also towards a process
 * that switched to another user).
 */
#ifndef QV_TESTS_SUPPORT_LIVEENVIRONMENT_H
#define QV_TESTS_SUPPORT_LIVEENVIRONMENT_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

/* The "NAME=value" entries of pid's environment as they are now; false when they cannot be read. */
bool LiveEnvironment(pid_t pid, std::vector<std::string> *entries);

/* The "NAME=value" entries pid started with (/proc/PID/environ); empty when it cannot be read. */
std::vector<std::string> StartingEnvironment(pid_t pid);

/* The value of name among "NAME=value" entries; none when it is not there. */
std::optional<std::string> EnvironmentValue(const std::vector<std::string> &entries, const std::string &name);

#endif
