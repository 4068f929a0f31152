/*
 * Ties each accepted browser connection to one heap-allocated context and routes the connection's
 * events through it. The accept callback is called with the hub as its user pointer; the text,
 * binary, close and header callbacks get the context that the hub made at accept. Text goes to the
 * command dispatch, binary data to the main channel, and a close goes back to the hub, which frees
 * the context and reports the disconnect. The header check tests the page's origin against the map
 * that RetrieveWhitelistedOrigins fills when the hub is constructed.
 */
#include "html5mmr/server/html5Context.h"

#include <stdlib.h>

#include <json/json.h>

#include "config/config.h"

#include "html5mmr/common/serverChannel.h"
#include "html5mmr/server/buildSettings.h"
#include "html5mmr/server/commandDispatch.h"
#include "html5mmr/server/mediaHub.h"
#include "hubBridge/allowListOrigin.h"
#include "object/stringUtils.h"
#include "object/threadLogLine.h"
#include "server/websocket/webLogLine.h"

HTML5Context::HTML5Context(uint32_t sockId, MediaHub *owner, WebSocketConn *conn)
   : socketId(sockId), service(owner), connection(conn)
{
}

HTML5Context::~HTML5Context()
{
   // MediaHub::Stop sets this pointer to null when the server has already deleted the connection,
   // so the destructor must not touch it then.
   if (connection != nullptr) {
      connection->ClearCallbacks();
      connection->SetUserData(nullptr);
   }
}

bool
OnAcceptWebSocketConnCb(WebSocketConn *conn, void *user)
{
   return user != nullptr && static_cast<MediaHub *>(user)->OnAcceptWebSocketConn(conn);
}

void
OnTextCb(int sockId, const char *data, int length, void *user)
{
   if (user != nullptr) {
      OnText(static_cast<HTML5Context *>(user), static_cast<uint32_t>(sockId), data, length);
   }
}

void
OnBinaryCb(int sockId, bool isLast, const char *data, int length, void *user)
{
   // A negative length would become a huge count in the unsigned cast below.
   if (user == nullptr || length < 0) {
      return;
   }
   MainChannel *channel = GetMainChannel();
   if (channel != nullptr) {
      channel->SendBinaryData(static_cast<uint32_t>(sockId), 1, isLast ? 1 : 0,
                              reinterpret_cast<const uint8_t *>(data), static_cast<uint32_t>(length));
   }
}

void
OnCloseCb(int sockId, int /*reason*/, void *user)
{
   ThreadLog_Info("[sockId=%d] Close\n", sockId);
   if (user != nullptr) {
      HTML5Context *context = static_cast<HTML5Context *>(user);
      // The context is freed inside this call, so nothing here may use it afterwards.
      context->service->OnWebSocketConnClosed(static_cast<uint32_t>(sockId), context);
   }
}

bool
OnCheckHeaderCb(int sockId, WebSocketHeaders *headers, void *user)
{
   return user != nullptr && IsOriginAllowed(static_cast<HTML5Context *>(user), static_cast<uint32_t>(sockId), headers);
}

bool
IsOriginAllowed(HTML5Context *context, uint32_t sockId, WebSocketHeaders *headers)
{
   // With null headers the iterator is only a placeholder: the test below stops at the null check
   // and never compares it.
   auto found = headers == nullptr ? WebSocketHeaders::const_iterator() : headers->find("Origin");
   if (headers == nullptr || found == headers->end()) {
      ThreadLog_Info("[sockId=%d] Request has no origin header.\n", sockId);
      return false;
   }
   const std::string &value = found->second;
   // Stored before the decision, so the context of a refused page holds its origin too.
   context->origin = value;
   // While the service does not list https origins, this prefix alone decides and the map is not
   // consulted. Otherwise an https origin has to pass the same lookup as any other.
   if (!context->service->ListHttpsOrigins() && value.compare(0, 8, "https://") == 0) {
      ThreadLog_Info("[sockId=%d] HTTPS URL = %s is allowed by default.\n", sockId, value.c_str());
      return true;
   }
   // The configured entries were folded by the same function when the map was filled; both sides
   // have to keep using it.
   bool allowed = IsURLAllowed(AllowList_FoldOriginCase(value), &context->service->AllowedOrigins());
   ThreadLog_Info("[sockId=%d] URL = %s is %s.\n", sockId, value.c_str(), allowed ? "allowed" : "blocked");
   return allowed;
}

bool
MediaHub::OnAcceptWebSocketConn(WebSocketConn *conn)
{
   if (conn == nullptr) {
      WebLog_Method("OnAcceptWebSocketConn", this, "rejected due to invalid connection object.\n");
      return false;
   }
   uint32_t sockId = conn->GetSocketId();
   if (!conn->IsFromSameSession()) {
      WebLog_Method("OnAcceptWebSocketConn", this, "[sockId=%d] rejected due to different session.\n", sockId);
      return false;
   }
   HTML5Context *context = new HTML5Context(sockId, this, conn);
   // A context stays in this set until ForgetContext takes it out, which is how Stop finds the
   // ones whose close callback never came.
   openContexts_.insert(context);
   conn->SetUserData(context);
   conn->SetCallbacks(context, OnTextCb, OnBinaryCb, OnCloseCb, OnCheckHeaderCb, nullptr);
   WebLog_Method("OnAcceptWebSocketConn", this, "[sockId=%d, HTML5Context %lu] connected.\n", sockId,
                 reinterpret_cast<unsigned long>(context));
   return true;
}

void
MediaHub::ForgetContext(HTML5Context *context)
{
   // Has to go with each delete of a context outside Stop; a pointer left in the set would be
   // deleted a second time by Stop.
   openContexts_.erase(context);
}

void
MediaHub::OnWebSocketConnClosed(uint32_t sockId, HTML5Context *context)
{
   if (context != nullptr) {
      // From here on only sockId identifies the connection, because the context is gone before the
      // channel is told.
      ForgetContext(context);
      delete context;
   }
   MainChannel *channel = GetMainChannel();
   if (channel != nullptr) {
      channel->SendDisconnect(sockId, false);
   }
   Json::Value message(Json::objectValue);
   message["wsID"] = Json::UInt(sockId);
   message["commandId"] = 303;
   message["injectCmd"] = 100;
   message["hint"] = "wsDisconnect";
   Json::StreamWriterBuilder writer;
   // Empty indentation puts the text on one line: socket 7 gives
   // {"commandId":303,"hint":"wsDisconnect","injectCmd":100,"wsID":7}.
   writer["indentation"] = "";
   HelperSendWebText(Json::writeString(writer, message));
}

void
MediaHub::RetrieveWhitelistedOrigins()
{
   static const char *const EXTENSION_ORIGINS[] = {
      MEDIAHUB_EXTENSION_ORIGIN_1,
      MEDIAHUB_EXTENSION_ORIGIN_2,
      MEDIAHUB_EXTENSION_ORIGIN_3,
   };
   // The returned string is freed here once it is copied. A null result counts as an empty list,
   // and the extension origins are still added below.
   char *value = Config_GetStringFmt(nullptr, "%s", "html5mmr.bcr.urlWhiteList");
   std::string list = value == nullptr ? std::string() : std::string(value);
   free(value);
   std::vector<std::string> pieces;
   if (!list.empty()) {
      StringUtils::Split(list, ';', pieces);
      // A line reader gives no piece for the empty text after a final ";".
      if (!pieces.empty() && pieces.back().empty()) {
         pieces.pop_back();
      }
   }
   for (const std::string &piece : pieces) {
      std::string entry = StringUtils::Trim(piece);
      // Kept with scheme and host in lower case, as the Origin it is compared with.
      std::string origin = AllowList_FoldOriginCase(GetWhitelistUrlOrigin(entry));
      if (!origin.empty()) {
         WebLog_Method("RetrieveWhitelistedOrigins", this, "Allow origin = %s for URL = %s\n", origin.c_str(),
                       entry.c_str());
         // The origin is the key, so entries that reduce to the same origin end up as one.
         allowedOrigins_[origin] = std::string();
      }
   }
   // Added whatever the configuration holds, and stored as written, without the folding used
   // above.
   for (const char *origin : EXTENSION_ORIGINS) {
      allowedOrigins_[origin] = std::string();
   }
}
