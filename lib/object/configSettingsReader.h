/*
 * ConfigSettingsReader: the settings of one section of a configuration file
 * whose lines read "section.name = value".
 *
 * The section of a line is its key's text before the last point, compared
 * with the reader's section without regard to case; names compare exactly.
 * Blanks around the key, the name and the value are trimmed; a later line for
 * a name replaces an earlier one. There is no comment or quoting syntax:
 * lines that do not fit are skipped. A missing or unreadable file gives a
 * reader without settings; construction never fails.
 *
 * A watched reader (made with an owner logger) re-reads its file on the
 * "Logger" poll thread every kConfigWatchPeriodMs once the file's time stamp
 * or size changed, and then hands itself to the change handler, which applies
 * the settings to the owner. Re-reading and the handler run with the log
 * mutex held; a missing file changes nothing until it is back with a new
 * stamp. Destroying a watched reader takes its watcher off the poll thread
 * (waiting for a run in progress unless it is on that thread); the owner must
 * outlive the reader.
 *
 * Getters read without a lock: one thread uses a reader at a time, or a
 * watched reader's users hold the log mutex.
 */
#ifndef QV_OBJECT_CONFIGSETTINGSREADER_H
#define QV_OBJECT_CONFIGSETTINGSREADER_H

#include <stdint.h>

#include <string>

#include "object/rtPropertyManager.h"
#include "object/settingsReader.h"

class Logger;
class RtPollItem;

/* How often a watched reader looks at its file's time stamp. */
const int32_t kConfigWatchPeriodMs = 60000;

class ConfigSettingsReader : public SettingsReader {
public:
   /*
    * What a watched reader does after it re-read its changed file: the
    * logger's settings module applies the reader's settings to the owner.
    * Called on the poll thread with the log mutex held.
    */
   typedef void (*ChangeHandler)(Logger &owner, ConfigSettingsReader &reader);
   static void SetChangeHandler(ChangeHandler handler);

   /* Reads the file once. */
   ConfigSettingsReader(const std::string &section, const std::string &path);
   /* Reads the file once and watches it for the owner (a null owner: unwatched). */
   ConfigSettingsReader(Logger *owner, const std::string &section, const std::string &path);
   ~ConfigSettingsReader() override;

   ConfigSettingsReader(const ConfigSettingsReader &) = delete;
   ConfigSettingsReader &operator=(const ConfigSettingsReader &) = delete;

   /* Always true. */
   bool IsFileBased() override;
   /* "ConfigFileReader". */
   std::string GetName() override;
   /* With flag true, false without looking; secondFlag is not used. */
   bool GetString(const std::string &name, bool flag, std::string &value, bool secondFlag) override;
   /* The value read as a decimal strtoul (a sign and trailing text accepted, no digits give 0), cut to 32 bits. */
   bool GetUInt(const std::string &name, uint32_t &value) override;
   /* "true" or "false" in any case; any other value answers false with value unchanged. */
   bool GetBool(const std::string &name, bool &value) override;
   /* "<path> [<section>.<name>]". */
   std::string DescribeSource(const std::string &name) override;

   /* Re-reads the file, replacing every setting; false (and no settings) when it cannot be opened. */
   bool Parse();

   /* The watcher's poll item, empty for an unwatched reader. */
   RCPtr<RtPollItem> GetWatcher() const;

   class PollConfigFileWatcher;

private:
   void Watch();

   std::string section;
   std::string path;
   RtPropertyManager values;
   RCPtr<PollConfigFileWatcher> watcher;
   Logger *owner;
};

#endif
