#include "object/configSettingsReader.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "object/stringUtils.h"

namespace {

/* The name and value of a line of the section, or false for a line to skip. */
bool
ReadSettingLine(const std::string &line, const std::string &section, std::string &name,
                std::string &value)
{
   size_t equals = line.find('=');
   if (equals == std::string::npos) {
      return false;
   }
   std::string key = StringUtils::Trim(line.substr(0, equals));
   size_t point = key.rfind('.');
   if (key.empty() || point == std::string::npos) {
      return false;
   }
   if (point != section.size() || strncasecmp(key.c_str(), section.c_str(), point) != 0) {
      return false;
   }
   name = StringUtils::Trim(key.substr(point + 1));
   value = StringUtils::Trim(line.substr(equals + 1));
   return !name.empty() && !value.empty();
}

} // namespace

ConfigSettingsReader::ConfigSettingsReader(const std::string &section, const std::string &path)
   : section(section), path(path)
{
   Parse();
}

ConfigSettingsReader::~ConfigSettingsReader() = default;

bool
ConfigSettingsReader::IsFileBased()
{
   return true;
}

std::string
ConfigSettingsReader::GetName()
{
   return "ConfigFileReader";
}

bool
ConfigSettingsReader::GetString(const std::string &name, bool flag, std::string &value, bool)
{
   return !flag && values.Get(name, &value);
}

bool
ConfigSettingsReader::GetUInt(const std::string &name, uint32_t &value)
{
   std::string text;
   if (!values.Get(name, &text)) {
      return false;
   }
   value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
   return true;
}

bool
ConfigSettingsReader::GetBool(const std::string &name, bool &value)
{
   std::string text;
   if (!values.Get(name, &text)) {
      return false;
   }
   if (strcasecmp(text.c_str(), "true") == 0) {
      value = true;
      return true;
   }
   if (strcasecmp(text.c_str(), "false") == 0) {
      value = false;
      return true;
   }
   return false;
}

std::string
ConfigSettingsReader::DescribeSource(const std::string &name)
{
   return path + " [" + section + "." + name + "]";
}

bool
ConfigSettingsReader::Parse()
{
   values.Clear();
   FILE *file = fopen(path.c_str(), "re");
   if (file == nullptr) {
      return false;
   }
   char *buffer = nullptr;
   size_t capacity = 0;
   ssize_t length;
   while ((length = getline(&buffer, &capacity, file)) >= 0) {
      std::string line(buffer, static_cast<size_t>(length));
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      std::string name;
      std::string value;
      if (ReadSettingLine(line, section, name, value)) {
         values.Set(name, value);
      }
   }
   free(buffer);
   fclose(file);
   return true;
}
