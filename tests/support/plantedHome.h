/*
 * A hostile session user's home: files that name code for every library the
 * capture agent might read configuration with, each of which leaves a marker
 * in the home when what it names runs. The marker holds "uid N" of the
 * process that ran it (the agent's log, for the log file it names).
 *
 * - ~/.config/pipewire/client.conf: a module named with "../" that leaves
 *   PipeWire's module folder for the home (loaded "nofail": the client goes
 *   on as if nothing happened);
 * - ~/.asoundrc: a hook function of a plug-in library in the home, run when
 *   the configuration is read;
 * - ~/.config/pulse/client.conf: autospawn on, with a daemon binary in the home;
 * - ~/.quorvane/config: the agent's log file in the home;
 * - ~/bin/getopt, cut and tr: the tools of a script run by name, for a PATH
 *   that begins with ~/bin.
 */
#ifndef QV_TESTS_SUPPORT_PLANTEDHOME_H
#define QV_TESTS_SUPPORT_PLANTEDHOME_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/sessionAccount.h"

class PlantedHome {
public:
   /* Plants into account's home; markerLibrary is tests/support/ranMarker's file. */
   PlantedHome(const SessionAccount &account, const std::string &markerLibrary);

   /* Every marker written since the last call, with what it holds; the markers are removed. */
   std::string TakeMarkers() const;

private:
   void Write(const std::string &relative, const std::string &content, mode_t mode = 0644);

   std::string home_;
   std::vector<std::string> written_;
};

#endif
