/*
 * The port file through which extensionBridge finds the web front: one file
 * per display, "secureWebPort=<port>\nHttpsPort=<port>\n", mode 0444.
 *
 * The file is written in place (never renamed into place), because its
 * reader watches the file's inode. A file of ours left by a killed run is
 * replaced; a link or a file of another user at the path is never followed
 * or overwritten.
 *
 * The port folder is shared by the sessions of every user, so another user
 * can hold the name before the session starts. When the name is held by
 * something of a user that is neither ours nor root, the file is written
 * instead in the runtime folder that XDG_RUNTIME_DIR names, provided it is
 * a folder of ours that no one else may write (so no other user can make an
 * entry in it), at RuntimePortFile_Path of the display number
 * (object/runtimePortFile.h). extensionBridge, started by the same user's
 * browser, reads that file whenever the shared name holds no file of its
 * user or root.
 */
#ifndef QV_HTML5MMR_SERVER_WEBPORTFILE_H
#define QV_HTML5MMR_SERVER_WEBPORTFILE_H

#include <stdint.h>

#include <string>

/* The path for the display in DISPLAY (the text after its first ":", or the
 * whole value); empty, with a log line, when DISPLAY is unset or empty. */
std::string GetWebPortPath(void);

/*
 * The path in the runtime folder for the same display; empty when DISPLAY
 * or XDG_RUNTIME_DIR is unset or empty, XDG_RUNTIME_DIR is not absolute, or
 * the display number holds a "/". The folder is checked when it is written.
 */
std::string GetPrivateWebPortPath(void);

/* The file's exact content for the two ports. */
std::string WebPortFileContent(uint16_t webSocketPort, uint16_t httpsPort);

/*
 * Writes the port file, at GetWebPortPath or, when another user's entry
 * holds that name, at GetPrivateWebPortPath (logged). False when it cannot
 * be created or written whole, with a log line, or, when failure is given,
 * with the reason there instead (what stands at the path, or the system's
 * error, and why the runtime folder could not take it) and nothing logged.
 */
bool WriteWebPortFile(uint16_t webSocketPort, uint16_t httpsPort, std::string *failure = nullptr);

/*
 * Removes the port file that the last successful write made (the shared
 * path when there was none); a link there is removed, not its target.
 * False, logged, on failure.
 */
bool RemoveWebPortFile(void);

/* Lets a test put port files in its own folder; empty restores the system folder. */
void SetWebPortDirForTest(const std::string &dir);

#endif
