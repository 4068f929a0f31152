/*
 * Hands sends and disconnects from producer threads to the poll thread, and received bytes to a
 * derived class. Each request becomes a heap item that AddToPollLoop appends under queueLock_;
 * ProxyQueueCallback later calls ProcessQueue, which the derived class supplies, to consume the
 * items. In the other direction ReadFromSock posts a receive and ProxyReceiveCallback passes its
 * result to OnDataReceived. A SocketConn owns its socket, so deleting the entry in sockets_ also
 * closes the connection.
 */
#include "server/proxy/proxyManager.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "log/logAux.h"
#include "object/platform.h"
#include "string/str.h"

namespace {

void
EmitLine(LogLine *line, const char *format, va_list args)
{
   // Formatted in full first and then appended through "%s", so a percent sign in an argument is
   // not read as a format again.
   char *message = Str_VFormatAllocOrDie(nullptr, format, args);
   LogLine_Append(line, "%s", message);
   free(message);
   LogLine_Emit(line, LOG_INFO);
}

void QV_PRINTF_FORMAT(3, 4)
LogMethod(const char *method, const void *self, const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X][%s] this = 0x%p ", static_cast<unsigned>(CurrentThreadId()), method, self);
   va_list args;
   va_start(args, format);
   EmitLine(line, format, args);
   va_end(args);
}

void QV_PRINTF_FORMAT(1, 2)
LogPlain(const char *format, ...)
{
   LogLine *line = LogLine_Create();
   LogLine_Append(line, "[0x%08X] = ", static_cast<unsigned>(CurrentThreadId()));
   va_list args;
   va_start(args, format);
   EmitLine(line, format, args);
   va_end(args);
}

} // namespace

/* --- SocketConn --- */

SocketConn::SocketConn(AsyncSocket *socket)
   : socket_(socket), targetHost_(kTargetHostSize, 0), dataBuffer_(kDataBufferSize, 0)
{
}

SocketConn::~SocketConn()
{
   // Whoever deletes a SocketConn must not close its socket as well. Pending callbacks are not
   // cancelled here; CloseClearFromSockMap does that beforehand when asked.
   if (socket_ != nullptr) {
      AsyncSocket_CloseSocket(socket_);
   }
}

bool SocketConn::IsFlagSet() { return flag_; }
// Lasts for the life of the object, as no member clears it.
void SocketConn::SetFlag() { flag_ = true; }
AsyncSocket *SocketConn::GetSocket() { return socket_; }
uint8_t *SocketConn::GetDataBuffer() { return dataBuffer_.data(); }
int SocketConn::GetTargetPort() { return targetPort_; }
uint8_t *SocketConn::GetTargetHost() { return targetHost_.data(); }
int SocketConn::DefaultQuery() { return 0; }

void
SocketConn::SetSocket(AsyncSocket *socket)
{
   if (socket == nullptr) {
      LogMethod("SetSocket", this, "Input socket is null\n");
      return;
   }
   if (socket_ != nullptr) {
      LogMethod("SetSocket", this, "Closing current socket (%d) before assigning new (%d)\n",
                (int)AsyncSocket_GetId(socket_), (int)AsyncSocket_GetId(socket));
      AsyncSocket_CloseSocket(socket_);
   }
   // Only the socket changes; the flag, the parsed target and the buffer contents stay as they
   // were.
   socket_ = socket;
}

bool
SocketConn::ParseSocksCmd(uint32_t length, const uint8_t *data)
{
   // Bytes 0 to 7 are read below: version, command, two for the port and four for the address. All
   // checks come before the first write, so a refused request leaves the earlier target in place.
   if (length <= 7 || data == nullptr) {
      LogMethod("ParseSocksCmd", this, "Data length %d is less than minimum length %d\n", (int)length, 8);
      return false;
   }
   if (data[0] != 4) {
      LogMethod("ParseSocksCmd", this, "SOCKS version %d is not supported\n", data[0]);
      return false;
   }
   if (data[1] != 1) {
      return false;  // only CONNECT; BIND is refused too
   }
   // The high byte comes first: bytes 1 and 187 give 1 * 256 + 187 = 443.
   targetPort_ = data[2] * 256 + data[3];
   std::fill(targetHost_.begin(), targetHost_.end(), 0);
   snprintf(reinterpret_cast<char *>(targetHost_.data()), kTargetHostSize, "%d.%d.%d.%d", data[4], data[5], data[6],
            data[7]);
   LogMethod("ParseSocksCmd", this, "Connection will be made to %s:%d\n",
             reinterpret_cast<const char *>(targetHost_.data()), targetPort_);
   return true;
}

/* --- ProxyManagerImpl --- */

bool
ProxyManagerImpl::Send(uint32_t sid, uint32_t size, const void *data, bool flag)
{
   return AddSendToPollLoop(sid, data, size, flag);
}

bool
ProxyManagerImpl::Disconnect(uint32_t sid, uint32_t unused, uint32_t reason)
{
   (void)unused;
   // The reason goes to the log only and is not part of the queued item.
   LogMethod("Disconnect", this, "[SID: %d] connection disconnected for reason %d\n", (int)sid, (int)reason);
   return QueueDisconnect(sid);
}

bool
ProxyManagerImpl::AddSendToPollLoop(uint32_t sid, const void *data, uint32_t size, bool flag)
{
   ProxyPollData *item = static_cast<ProxyPollData *>(malloc(sizeof *item));
   // malloc(0) may return null, which would look like a failure, so an empty send still gets one
   // byte. The copy is tried only once the item exists, so on failure there is at most the item to
   // free.
   void *copy = item != nullptr ? malloc(size > 0 ? size : 1) : nullptr;
   if (item == nullptr || copy == nullptr) {
      free(item);
      LogMethod("AddSendToPollLoop", this, "[SID: %d] Failed creating poll data struct\n", (int)sid);
      return true;
   }
   *item = {PROXY_POLL_SEND, sid, copy, size, flag};
   if (size > 0) {
      memcpy(copy, data, size);
   }
   // The queue owns the item and its copy from here; the poll thread may have freed both by the
   // time this returns.
   AddToPollLoop(item);
   return false;
}

bool
ProxyManagerImpl::QueueDisconnect(uint32_t sid)
{
   ProxyPollData *item = static_cast<ProxyPollData *>(malloc(sizeof *item));
   if (item == nullptr) {
      return true;
   }
   *item = {PROXY_POLL_DISCONNECT, sid, nullptr, 0, false};
   AddToPollLoop(item);
   return false;
}

bool
ProxyManagerImpl::ReadFromSock(AsyncSocket *socket, void *buffer, int length)
{
   // Success means only that the receive was posted. The buffer and this manager must stay alive
   // until ProxyReceiveCallback has run.
   int result = AsyncSocket_RecvSome(socket, buffer, length, ProxyReceiveCallback, this);
   if (result == ASOCKERR_SUCCESS) {
      return true;
   }
   LogMethod("ReadFromSock", this, "[Socked ID: %d] Read failed with error = %d\n", (int)AsyncSocket_GetId(socket),
             result);
   return false;
}

SocketConn *
ProxyManagerImpl::FindSocketConn(uint32_t sid)
{
   auto found = sockets_.find(sid);
   return found != sockets_.end() ? found->second : nullptr;
}

bool
ProxyManagerImpl::CloseClearFromSockMap(uint32_t sid, bool closeSocket)
{
   auto found = sockets_.find(sid);
   if (found == sockets_.end() || found->second == nullptr) {
      LogMethod("CloseClearFromSockMap", this, "Invalid iterator provided\n");
      return false;
   }
   AsyncSocket *socket = found->second->GetSocket();
   // closeSocket decides only whether pending callbacks are cancelled. That has to come before the
   // deletion, which closes the socket in either case.
   if (socket != nullptr && closeSocket) {
      LogMethod("CloseClearFromSockMap", this, "[SID: %d] Closing socket\n", (int)AsyncSocket_GetId(socket));
      AsyncSocket_CancelCallbacksForClose(socket);
   }
   delete found->second;  // closes the socket whenever one is set
   sockets_.erase(found);
   return true;
}

void
ProxyManagerImpl::AddToPollLoop(ProxyPollData *item)
{
   if (item == nullptr) {
      LogMethod("AddToPollLoop", this, "Poll data is null\n");
      return;
   }
   queueLock_.Acquire(RT_INFINITE);
   // Read under the lock and before the push, so just the item that ends an empty queue registers
   // the callback: of three items queued before the poll loop runs, the first registers and the
   // others join it. ProcessQueue must therefore empty the queue, since an item left behind would
   // keep later ones from registering.
   bool wasEmpty = queue_.empty();
   queue_.push_back(item);
   // The item may be read here because the lock is still held; after the release the consumer can
   // free it.
   LogPlain("[SID: %d] Added poll data %p to queue\n", (int)item->sid, static_cast<void *>(item));
   if (wasEmpty) {
      callbackRegistered_ = true;
      LogPlain("[SID: %d] Registering poll queue callback\n", (int)item->sid);
      Poll_AddCallback(1, 0, ProxyQueueCallback, this, POLL_REALTIME, 0, nullptr);
   }
   queueLock_.Release();
}

void
ProxyReceiveCallback(void *buffer, int length, AsyncSocket *socket, void *manager)
{
   LogPlain("[SID: %d] Received %d bytes\n", (int)AsyncSocket_GetId(socket), length);
   ProxyManagerImpl *self = static_cast<ProxyManagerImpl *>(manager);
   // A false answer is only logged; nothing is closed here.
   if (self != nullptr && !self->OnDataReceived(buffer, length, socket)) {
      LogPlain("[SID: %d] Could not correctly read data\n", (int)AsyncSocket_GetId(socket));
   }
}

void
ProxyQueueCallback(void *manager)
{
   ProxyManagerImpl *self = static_cast<ProxyManagerImpl *>(manager);
   if (self == nullptr) {
      LogPlain("QTB proxy manager is invalid\n");
      return;
   }
   // Each registration is good for one call, and AddToPollLoop makes the next one when it finds
   // the queue empty again.
   self->ProcessQueue();
}
