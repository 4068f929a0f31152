/*
 * SettingsReader: a source of named settings that the object logger reads its
 * settings from. ConfigSettingsReader (object/configSettingsReader.h) is the
 * file-based one.
 */
#ifndef QV_OBJECT_SETTINGSREADER_H
#define QV_OBJECT_SETTINGSREADER_H

#include <stdint.h>

#include <string>

#include "object/rcObject.h"

class SettingsReader : public RCObject {
public:
   /* Whether the settings come from a file (the logger then skips registry-style values). */
   virtual bool IsFileBased() = 0;
   /* The reader's name, shown as the function of the logger's "changed to" lines. */
   virtual std::string GetName() = 0;
   /* True, with the value copied to value, when the setting is present; value unchanged otherwise. */
   virtual bool GetString(const std::string &name, bool flag, std::string &value, bool secondFlag) = 0;
   virtual bool GetUInt(const std::string &name, uint32_t &value) = 0;
   virtual bool GetBool(const std::string &name, bool &value) = 0;
   /* Where a setting of that name is read from, for the logger's "(read from %s)" lines. */
   virtual std::string DescribeSource(const std::string &name) = 0;
};

#endif
