/*
 * A socket proxy's shared base: proxied connections kept by socket id, and
 * work handed to the poll loop through a locked queue whose poll callback is
 * registered once each time the queue stops being empty. SocketConn is one
 * proxied connection with the target a SOCKS version 4 CONNECT request names.
 *
 * Send, Disconnect, AddSendToPollLoop and QueueDisconnect answer false when
 * the item was queued and true when an allocation failed: callers rely on
 * this inverted sense, so both halves keep it.
 *
 * Producers may queue from any thread; the callbacks, the socket map,
 * FindSocketConn and CloseClearFromSockMap belong to the poll thread.
 */
#ifndef QV_SERVER_PROXY_PROXYMANAGER_H
#define QV_SERVER_PROXY_PROXYMANAGER_H

#include <stdint.h>

#include <deque>
#include <map>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "object/rtMutex.h"

enum ProxyPollKind { PROXY_POLL_SEND = 1, PROXY_POLL_DISCONNECT = 2 };

/* One queued item, malloc'ed; the consumer frees it and its data. */
struct ProxyPollData {
   int kind;
   uint32_t sid;
   void *data;  // a malloc'ed copy of the bytes to send; null for a disconnect
   uint32_t size;
   bool flag;
};

class SocketConn {
public:
   explicit SocketConn(AsyncSocket *socket);
   virtual ~SocketConn();
   SocketConn(const SocketConn &) = delete;
   SocketConn &operator=(const SocketConn &) = delete;

   virtual bool IsFlagSet();
   virtual void SetFlag();
   virtual AsyncSocket *GetSocket();
   /* Replaces (and closes) the current socket; null changes nothing. */
   virtual void SetSocket(AsyncSocket *socket);
   virtual uint8_t *GetDataBuffer();
   virtual int GetTargetPort();
   /* The dotted IPv4 text after a successful parse. */
   virtual uint8_t *GetTargetHost();
   /* A SOCKS version 4 CONNECT request (at least 8 bytes; the user id is not read). */
   virtual bool ParseSocksCmd(uint32_t length, const uint8_t *data);
   virtual int DefaultQuery();

   static const size_t kTargetHostSize = 64;
   static const size_t kDataBufferSize = 16384;

private:
   bool flag_ = false;
   AsyncSocket *socket_;
   int targetPort_ = 0;
   std::vector<uint8_t> targetHost_;
   std::vector<uint8_t> dataBuffer_;
};

class ProxyManagerBase {
public:
   virtual ~ProxyManagerBase() = default;
};

class ProxyManagerImpl : public ProxyManagerBase {
public:
   ProxyManagerImpl() : queueLock_(false, "ProxyQueueLock") {}
   ~ProxyManagerImpl() override = default;

   virtual bool Send(uint32_t sid, uint32_t size, const void *data, bool flag);
   virtual bool Disconnect(uint32_t sid, uint32_t unused, uint32_t reason);
   virtual bool AddSendToPollLoop(uint32_t sid, const void *data, uint32_t size, bool flag);
   virtual bool ReadFromSock(AsyncSocket *socket, void *buffer, int length);
   virtual SocketConn *FindSocketConn(uint32_t sid);
   virtual bool CloseClearFromSockMap(uint32_t sid, bool closeSocket);
   virtual bool OnDataReceived(void *buffer, int length, AsyncSocket *socket) = 0;
   /* Takes the items under queueLock_ and frees them; clears callbackRegistered_. */
   virtual void ProcessQueue() = 0;
   virtual void AddToPollLoop(ProxyPollData *item);
   virtual bool QueueDisconnect(uint32_t sid);

protected:
   std::deque<ProxyPollData *> queue_;
   RtMutex queueLock_;
   bool callbackRegistered_ = false;
   std::map<uint32_t, SocketConn *> sockets_;
};

void ProxyReceiveCallback(void *buffer, int length, AsyncSocket *socket, void *manager);
void ProxyQueueCallback(void *manager);

#endif
