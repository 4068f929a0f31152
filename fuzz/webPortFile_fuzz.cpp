// The port line of the port file on arbitrary text: the port handed out is 1
// to 5 digits of a value in 1..65535, the rest of the first line that begins
// with "secureWebPort="; lines of other keys before it change nothing, and a
// port line put first decides.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "extensionBridge/webPortFile.h"
#include "fuzzCheck.h"

namespace {

/* The rest of the first line that begins with the key; false when there is none. */
bool
FirstPortLine(const std::string &text, std::string *rest)
{
   const std::string key = WEB_PORT_LINE_KEY;
   for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.compare(0, key.size(), key) == 0) {
         *rest = line.substr(key.size());
         return true;
      }
      if (end == std::string::npos) {
         break;
      }
      at = end + 1;
   }
   return false;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string text(reinterpret_cast<const char *>(data), size);
   const std::string port = WebPortFile_ParsePort(text);
   std::string rest;
   bool hasLine = FirstPortLine(text, &rest);
   if (!port.empty()) {
      FuzzCheck(hasLine && port == rest);
      FuzzCheck(port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos);
      unsigned long value = strtoul(port.c_str(), nullptr, 10);
      FuzzCheck(value >= 1 && value <= 65535);
   } else if (hasLine && !rest.empty() && rest.size() <= 5 &&
              rest.find_first_not_of("0123456789") == std::string::npos) {
      // Refused digits are out of range.
      unsigned long value = strtoul(rest.c_str(), nullptr, 10);
      FuzzCheck(value == 0 || value > 65535);
   }
   FuzzCheck(WebPortFile_ParsePort("HttpsPort=443\n" + text) == port);
   FuzzCheck(WebPortFile_ParsePort(WEB_PORT_LINE_KEY "8443\n" + text) == "8443");
   return 0;
}
