#include "extensionBridge/bridgeLog.h"

#include "object/logWriter.h"
#include "object/logger.h"
#include "unicode/unicodeSimpleOperations.h"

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

/*
 * Bytes of the well-formed UTF-8 character that starts at text[at], or 0 when
 * none starts there: a stray continuation byte, a lead byte that no character
 * starts with, or a sequence that is cut short, overlong, a surrogate or
 * beyond U+10FFFF. The length comes from the lead byte, so a stray
 * continuation byte after a whole character stays a byte of its own.
 */
size_t
CharacterLength(const std::string &text, size_t at, uint32_t *codePoint)
{
   int length = Utf8_DecodeChar(text.data() + at, text.data() + text.size(), codePoint);
   if (length == 0 || (*codePoint >= 0xD800 && *codePoint <= 0xDFFF) || *codePoint > 0x10FFFF) {
      return 0;
   }
   return static_cast<size_t>(length);
}

/*
 * Characters that readers decoding UTF-8 may take for a line end: the C1
 * controls U+0080..U+009F (NEL, U+0085, among them) and the line and
 * paragraph separators U+2028 and U+2029.
 */
bool
BreaksALine(uint32_t codePoint)
{
   return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029;
}

void
AppendHex(std::string *out, unsigned char byte)
{
   static const char kDigits[] = "0123456789abcdef";
   out->append("\\x");
   out->push_back(kDigits[byte >> 4]);
   out->push_back(kDigits[byte & 0xF]);
}

/*
 * The escaped form of the character codePoint, of length bytes at text[at]; a
 * length of 0 is a byte that starts no whole character, which is escaped
 * alone.
 */
std::string
EscapedCharacter(const std::string &text, size_t at, size_t length, uint32_t codePoint)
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
   if (length == 0 || byte < 0x20 || byte == 0x7F) {
      AppendHex(&out, byte);
   } else if (BreaksALine(codePoint)) {
      for (size_t i = 0; i < length; i++) {
         AppendHex(&out, static_cast<unsigned char>(text[at + i]));
      }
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
      uint32_t codePoint = 0;
      size_t length = CharacterLength(text, at, &codePoint);
      out += EscapedCharacter(text, at, length, codePoint);
      at += length == 0 ? 1 : length;
      if (out.size() > BRIDGE_LOG_TEXT_MAX_BYTES) {
         return out.substr(0, cutAt) + cutMark;
      }
      if (out.size() + cutMark.size() <= BRIDGE_LOG_TEXT_MAX_BYTES) {
         cutAt = out.size();
      }
   }
   return out;
}
