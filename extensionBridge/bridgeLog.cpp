#include "extensionBridge/bridgeLog.h"

#include "object/logWriter.h"
#include "object/logger.h"

bool
InitLogging()
{
   // Refused before any logger exists, so no configuration can make a writer
   // that would put text between the browser's frames.
   LoggerManager::SetStdoutReserved(true);
   RCPtr<Logger> logger = LoggerManager::GetLogger("log", "vodi5riz_oda", true);
   if (!logger) {
      return false;
   }
   if (!logger->AddWriter(LOG_WRITER_FILE)) {
      return false;
   }
   if (!logger->Start()) {
      return false;
   }
   BRIDGE_LOG(LOGGER_INFO, "The logger was successfully started.");
   return true;
}

namespace {

/* Bytes of the character that starts at text[at]: a UTF-8 lead byte takes its continuation bytes along. */
size_t
CharacterLength(const std::string &text, size_t at)
{
   size_t end = at + 1;
   if (static_cast<unsigned char>(text[at]) >= 0xC0) {
      while (end < text.size() && end - at < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
         end++;
      }
   }
   return end - at;
}

void
AppendHex(std::string *out, unsigned char byte)
{
   static const char kDigits[] = "0123456789abcdef";
   out->append("\\x");
   out->push_back(kDigits[byte >> 4]);
   out->push_back(kDigits[byte & 0xF]);
}

/* The escaped form of the character of length bytes at text[at]. */
std::string
EscapedCharacter(const std::string &text, size_t at, size_t length)
{
   unsigned char byte = static_cast<unsigned char>(text[at]);
   std::string out;
   switch (byte) {
   case '\\':
      return "\\\\";
   case '\n':
      return "\\n";
   case '\r':
      return "\\r";
   case '\t':
      return "\\t";
   default:
      break;
   }
   if (byte < 0x20 || byte == 0x7F) {
      AppendHex(&out, byte);
   } else if (byte == 0xC2 && length == 2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
      // U+0080..U+009F: readers that decode UTF-8 may take NEL (U+0085) for a line end.
      AppendHex(&out, byte);
      AppendHex(&out, static_cast<unsigned char>(text[at + 1]));
   } else {
      out.assign(text, at, length);
   }
   return out;
}

}  // namespace

std::string
BridgeLog_Text(const std::string &text)
{
   const std::string cutMark = "... (" + std::to_string(text.size()) + " bytes)";
   std::string out;
   size_t cutAt = 0;  // the longest whole-character prefix of out that leaves room for the mark
   for (size_t at = 0; at < text.size();) {
      size_t length = CharacterLength(text, at);
      out += EscapedCharacter(text, at, length);
      at += length;
      if (out.size() > BRIDGE_LOG_TEXT_MAX_BYTES) {
         return out.substr(0, cutAt) + cutMark;
      }
      if (out.size() + cutMark.size() <= BRIDGE_LOG_TEXT_MAX_BYTES) {
         cutAt = out.size();
      }
   }
   return out;
}
