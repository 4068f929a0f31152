/*
 * The remote client's end of the protocol service stand-in, for tests: it
 * listens on a Unix socket, takes one connection at a time, records every
 * frame it receives in order and sends what the test scripts.
 */
#ifndef QV_TESTS_SUPPORT_CLIENTPEER_H
#define QV_TESTS_SUPPORT_CLIENTPEER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "html5mmr/common/html5mmrMsg.h"
#include "nqsservice/nqsWire.h"

class ClientPeer {
public:
   /* Listens at socketPath (replacing a stale socket file). When hello is
    * given, it is sent at once on every new connection. */
   explicit ClientPeer(const std::string &socketPath, const nqswire::Hello *hello = nullptr);
   ~ClientPeer();
   ClientPeer(const ClientPeer &) = delete;
   ClientPeer &operator=(const ClientPeer &) = delete;

   const std::string &Path() const { return path_; }

   /* Sending fails when no connection is open. */
   bool SendHello(const nqswire::Hello &hello);
   bool SendChannelState(int32_t state);
   bool SendObjectState(uint32_t objectId, int32_t state);
   bool SendInvoke(const nqswire::Invoke &invoke);
   bool SendInvokeDone(uint32_t contextId);
   /* A command on an object: a record goes through the codec (the process's
    * tables, or the stand-in's when none are bound yet); raw parameters go
    * as given, so that wrong types and odd counts can be sent. */
   bool Send(uint32_t objectId, const HTML5MMRCMD &record);
   bool Send(uint32_t objectId, uint32_t command, const std::vector<nqswire::Param> &params);
   /* The client's features answer, web command 18, on the object that sent
    * the last features sync (web command 17), else on the side object. */
   bool AnswerFeatures(const std::string &json);
   /* A web text (RPC 22) of an instance, as the client answers one, on the
    * main object ("HTML5MMRMainObj"); false before that object exists. */
   bool SendWebText(uint32_t instanceId, uint32_t webCommandId, const std::string &json);

   /*
    * From now on answers as a willing client does: the hello (the default
    * one unless given) on every connection; CONNECT -> channel state 2; each CREATE_OBJECT ->
    * its object state 2; REQUEST_SIDE -> that object's state 4; a features
    * sync -> the answer that accepts browser redirection.
    */
   void RunDefault(const nqswire::Hello &hello = DefaultHello());
   static nqswire::Hello DefaultHello();
   static const char *DefaultFeaturesAnswer();

   /* Called for every frame received (sent false) and sent (sent true), on
    * the thread that moved it, with no lock held. */
   void SetObserver(std::function<void(bool sent, const nqswire::Frame &frame)> observer);
   /* One line naming the frame and its fields; RPC commands and web
    * command ids carry their readable names, an overlay update's region
    * block its rectangles, texts their control bytes escaped. */
   static std::string Describe(const nqswire::Frame &frame);

   /* The id of the last object created with this name; 0 when none. */
   uint32_t ObjectId(const std::string &name) const;
   /* Closes the open connection; the stand-in sees end of file. */
   void Drop();

   /* Every frame received so far, oldest first, over all connections. */
   std::vector<nqswire::Frame> Frames() const;
   /* Forgets the frames received so far, for a long run that looks only at what comes next. */
   void ClearFrames();
   size_t Count(uint8_t kind) const;
   /* The INVOKE frames received so far, decoded; a malformed one is left out. */
   std::vector<nqswire::Invoke> Invokes() const;
   int Connections() const;
   /* Waits until the recorded frames satisfy done, up to timeoutMs. */
   bool WaitFor(const std::function<bool(const std::vector<nqswire::Frame> &)> &done, int timeoutMs) const;
   bool WaitForCount(uint8_t kind, size_t count, int timeoutMs) const;
   bool WaitForConnections(int count, int timeoutMs) const;

private:
   void Run();
   bool SendFrame(uint8_t kind, const std::string &body);
   bool SendWebTextOn(uint32_t objectId, uint32_t instanceId, uint32_t webCommandId, const std::string &json);
   void React(const nqswire::Frame &frame);

   std::string path_;
   bool sendHello_ = false;
   nqswire::Hello hello_;
   int listenFd_ = -1;
   int wakeFd_[2] = {-1, -1};
   mutable std::mutex lock_;
   mutable std::condition_variable changed_;
   std::mutex sendLock_;
   int connFd_ = -1;
   int connections_ = 0;
   bool dropRequested_ = false;
   std::vector<nqswire::Frame> frames_;
   bool scripted_ = false;
   std::function<void(bool, const nqswire::Frame &)> observer_;
   std::thread thread_;
};

#endif
