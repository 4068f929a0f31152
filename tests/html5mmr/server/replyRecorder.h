/*
 * A web front that is never started and keeps the replies the dispatch sends
 * (texts and binary messages, in order) instead of queueing frames, with a
 * browser connection's context on it: enough to drive OnText in-process.
 * ColorKeyOf reads the colour key out of a reply.
 */
#ifndef QV_TESTS_HTML5MMR_SERVER_REPLYRECORDER_H
#define QV_TESTS_HTML5MMR_SERVER_REPLYRECORDER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "html5mmr/server/commandDispatch.h"
#include "html5mmr/server/html5Context.h"
#include "html5mmr/server/mediaHub.h"

struct RecordedReply {
   uint32_t sockId;
   bool binary;
   std::string data;
};

class ReplyRecorder : public MediaHub {
public:
   bool SendText(uint32_t sockId, const std::string &text) override
   {
      replies.push_back({sockId, false, text});
      return true;
   }
   bool SendBinary(uint32_t sockId, const char *data, int length) override
   {
      replies.push_back({sockId, true, std::string(data, (size_t)length)});
      return true;
   }

   std::vector<RecordedReply> replies;
};

/* One connection's context on a recording front; Send hands it a text as the web server would. */
class RecordedConnection {
public:
   explicit RecordedConnection(uint32_t sockId = 7) : context(sockId, &hub, nullptr) {}

   void Send(const std::string &text) { OnText(&context, context.socketId, text.data(), (int)text.size()); }

   ReplyRecorder hub;
   HTML5Context context;
};

/* The "#rrggbb" value of a text's "colorKey" member (lower-case hex), or empty when it has none of that form. */
inline std::string
ColorKeyOf(const std::string &text)
{
   const std::string member = "\"colorKey\":\"";
   size_t at = text.find(member);
   if (at == std::string::npos || text.size() < at + member.size() + 8) {
      return std::string();
   }
   std::string key = text.substr(at + member.size(), 7);
   bool hex = key[0] == '#' && text[at + member.size() + 7] == '"';
   for (size_t i = 1; i < key.size(); i++) {
      hex = hex && ((key[i] >= '0' && key[i] <= '9') || (key[i] >= 'a' && key[i] <= 'f'));
   }
   return hex ? key : std::string();
}

#endif
