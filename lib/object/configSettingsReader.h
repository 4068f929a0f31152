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
 * Getters read without a lock: one thread uses a reader at a time.
 */
#ifndef QV_OBJECT_CONFIGSETTINGSREADER_H
#define QV_OBJECT_CONFIGSETTINGSREADER_H

#include <stdint.h>

#include <string>

#include "object/rtPropertyManager.h"
#include "object/settingsReader.h"

class ConfigSettingsReader : public SettingsReader {
public:
   /* Reads the file once. */
   ConfigSettingsReader(const std::string &section, const std::string &path);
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

private:
   std::string section;
   std::string path;
   RtPropertyManager values;
};

#endif
