/*
 * The port file through which extensionBridge finds the web front: one file
 * per display, "secureWebPort=<port>\nHttpsPort=<port>\n", mode 0444.
 *
 * The file is written in place (never renamed into place), because its
 * reader watches the file's inode. A file of ours left by a killed run is
 * replaced; a link or a file of another user at the path is never followed
 * or overwritten.
 */
#ifndef QV_HTML5MMR_SERVER_WEBPORTFILE_H
#define QV_HTML5MMR_SERVER_WEBPORTFILE_H

#include <stdint.h>

#include <string>

/* The path for the display in DISPLAY (the text after its first ":", or the
 * whole value); empty, with a log line, when DISPLAY is unset or empty. */
std::string GetWebPortPath(void);

/* The file's exact content for the two ports. */
std::string WebPortFileContent(uint16_t webSocketPort, uint16_t httpsPort);

/*
 * Writes the port file; false when it cannot be created or written whole,
 * with a log line, or, when failure is given, with the reason there instead
 * (what stands at the path, or the system's error) and nothing logged.
 */
bool WriteWebPortFile(uint16_t webSocketPort, uint16_t httpsPort, std::string *failure = nullptr);

/* Removes the port file (a link there is removed, not its target); false, logged, on failure. */
bool RemoveWebPortFile(void);

/* Lets a test put port files in its own folder; empty restores the system folder. */
void SetWebPortDirForTest(const std::string &dir);

#endif
