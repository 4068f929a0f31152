/*
 * The environment of the session's libraries (PipeWire, GIO, and the
 * PulseAudio and ALSA clients of the sound library), entered once the agent
 * runs as the session's user and before it calls any of them. They find the
 * session's own daemons by their sockets: the bus at the address of the
 * parent's session file, PipeWire and PulseAudio in the session's runtime
 * folder. They find no folder of the user's to read configuration from: the
 * home folders name a folder that only root could make, so each library
 * reads the system's configuration alone (screenTap/README.md has the table).
 */
#ifndef QV_SCREENTAP_SESSIONENVIRONMENT_H
#define QV_SCREENTAP_SESSIONENVIRONMENT_H

#include <string>

/*
 * HOME and the XDG home folders of a process that must read no user's
 * configuration: missing, or empty, and only root may add to it.
 */
#define SESSION_ENVIRONMENT_NO_HOME "/nonexistent"
/* The PulseAudio client's configuration: the system's file. */
#define SESSION_ENVIRONMENT_PULSE_CONFIG "/etc/pulse/client.conf"

/*
 * Sets DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR to the session files'
 * values, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
 * XDG_STATE_HOME to SESSION_ENVIRONMENT_NO_HOME, and PULSE_CLIENTCONFIG to
 * SESSION_ENVIRONMENT_PULSE_CONFIG. False, with the reason logged, when
 * SESSION_ENVIRONMENT_NO_HOME is not root's alone (TrustedFolder_Check) or
 * holds anything (then nothing is changed), or when a variable cannot be
 * set; the caller must not go on to the session's libraries then.
 * Not thread-safe against getenv: call before the session's threads start.
 */
bool SessionEnvironment_Enter(const std::string &busAddress, const std::string &runtimeDir);

#endif
