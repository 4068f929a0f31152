#include "support/clientPeer.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "html5mmr/common/serviceInterfaces.h"
#include "support/commandNames.h"
#include "support/oneLine.h"
#include "support/regionBlock.h"
#include "support/rpcParams.h"
#include "support/rtRectTesting.h"

ClientPeer::ClientPeer(const std::string &socketPath, const nqswire::Hello *hello)
   : path_(socketPath)
{
   if (hello != nullptr) {
      sendHello_ = true;
      hello_ = *hello;
   }
   sockaddr_un addr{};
   if (path_.size() >= sizeof addr.sun_path) {
      throw std::runtime_error("socket path too long: " + path_);
   }
   unlink(path_.c_str());
   listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
   if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(listenFd_, 4) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen at " + path_);
   }
   thread_ = std::thread(&ClientPeer::Run, this);
}

ClientPeer::~ClientPeer()
{
   char stop = 's';
   (void)!write(wakeFd_[1], &stop, 1);
   thread_.join();
   if (connFd_ >= 0) {
      close(connFd_);
   }
   close(listenFd_);
   close(wakeFd_[0]);
   close(wakeFd_[1]);
   unlink(path_.c_str());
}

void ClientPeer::Run()
{
   nqswire::FrameParser parser;
   for (;;) {
      int conn;
      {
         std::lock_guard<std::mutex> hold(lock_);
         conn = connFd_;
      }
      pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {conn >= 0 ? conn : listenFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         continue;
      }
      if (fds[0].revents != 0) {
         char c;
         (void)!read(wakeFd_[0], &c, 1);
         std::lock_guard<std::mutex> hold(lock_);
         if (!dropRequested_) {
            return;
         }
         dropRequested_ = false;
         if (connFd_ >= 0) {
            close(connFd_);
            connFd_ = -1;
         }
         changed_.notify_all();
         continue;
      }
      if (fds[1].revents == 0) {
         continue;
      }
      if (conn < 0) {
         int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         parser = nqswire::FrameParser();
         bool sendHello;
         nqswire::Hello hello;
         {
            std::lock_guard<std::mutex> hold(lock_);
            connFd_ = fd;
            connections_++;
            sendHello = sendHello_;
            hello = hello_;
         }
         if (sendHello) {
            SendHello(hello);
         }
         changed_.notify_all();
         continue;
      }
      char buffer[65536];
      ssize_t n = read(conn, buffer, sizeof buffer);
      std::vector<nqswire::Frame> arrived;
      std::function<void(bool, const nqswire::Frame &)> observer;
      bool scripted;
      {
         std::lock_guard<std::mutex> hold(lock_);
         if (n <= 0) {
            close(connFd_);
            connFd_ = -1;
         } else {
            parser.Feed(buffer, static_cast<size_t>(n));
            nqswire::Frame frame;
            while (parser.Next(frame)) {
               frames_.push_back(frame);
               arrived.push_back(frame);
            }
         }
         observer = observer_;
         scripted = scripted_;
      }
      changed_.notify_all();
      // Outside the lock: reacting sends, and the observer may take its time.
      for (const nqswire::Frame &frame : arrived) {
         if (observer) {
            observer(false, frame);
         }
         if (scripted) {
            React(frame);
         }
      }
   }
}

bool ClientPeer::SendFrame(uint8_t kind, const std::string &body)
{
   std::string frame;
   nqswire::AppendFrame(frame, kind, body);
   std::function<void(bool, const nqswire::Frame &)> observer;
   bool sent;
   {
      std::lock_guard<std::mutex> sending(sendLock_);
      int fd;
      {
         std::lock_guard<std::mutex> hold(lock_);
         fd = connFd_;
         observer = observer_;
      }
      sent = fd >= 0 && nqswire::WriteAll(fd, frame.data(), frame.size());
   }
   if (sent && observer) {
      nqswire::Frame copy;
      copy.kind = kind;
      copy.body = body;
      observer(true, copy);
   }
   return sent;
}

bool ClientPeer::SendHello(const nqswire::Hello &hello)
{
   return SendFrame(nqswire::KIND_HELLO, nqswire::EncodeHello(hello));
}

bool ClientPeer::SendChannelState(int32_t state)
{
   std::string body;
   nqswire::PutU32(body, static_cast<uint32_t>(state));
   return SendFrame(nqswire::KIND_CHANNEL_STATE, body);
}

bool ClientPeer::SendObjectState(uint32_t objectId, int32_t state)
{
   std::string body;
   nqswire::PutU32(body, objectId);
   nqswire::PutU32(body, static_cast<uint32_t>(state));
   return SendFrame(nqswire::KIND_OBJECT_STATE, body);
}

bool ClientPeer::SendInvoke(const nqswire::Invoke &invoke)
{
   return SendFrame(nqswire::KIND_INVOKE, nqswire::EncodeInvoke(invoke));
}

bool ClientPeer::SendInvokeDone(uint32_t contextId)
{
   std::string body;
   nqswire::PutU32(body, contextId);
   return SendFrame(nqswire::KIND_INVOKE_DONE, body);
}

void ClientPeer::Drop()
{
   {
      std::lock_guard<std::mutex> hold(lock_);
      dropRequested_ = true;
   }
   char c = 'd';
   (void)!write(wakeFd_[1], &c, 1);
   std::unique_lock<std::mutex> hold(lock_);
   changed_.wait_for(hold, std::chrono::seconds(10), [this] { return !dropRequested_; });
}

std::vector<nqswire::Frame> ClientPeer::Frames() const
{
   std::lock_guard<std::mutex> hold(lock_);
   return frames_;
}

void ClientPeer::ClearFrames()
{
   std::lock_guard<std::mutex> hold(lock_);
   frames_.clear();
}

size_t ClientPeer::Count(uint8_t kind) const
{
   std::lock_guard<std::mutex> hold(lock_);
   size_t n = 0;
   for (const nqswire::Frame &f : frames_) {
      n += f.kind == kind;
   }
   return n;
}

std::vector<nqswire::Invoke> ClientPeer::Invokes() const
{
   std::vector<nqswire::Invoke> invokes;
   for (const nqswire::Frame &f : Frames()) {
      nqswire::Invoke invoke;
      if (f.kind == nqswire::KIND_INVOKE && nqswire::DecodeInvoke(f.body, invoke)) {
         invokes.push_back(std::move(invoke));
      }
   }
   return invokes;
}

int ClientPeer::Connections() const
{
   std::lock_guard<std::mutex> hold(lock_);
   return connections_;
}

bool ClientPeer::WaitFor(const std::function<bool(const std::vector<nqswire::Frame> &)> &done,
                         int timeoutMs) const
{
   std::unique_lock<std::mutex> hold(lock_);
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done(frames_); });
}

bool ClientPeer::WaitForCount(uint8_t kind, size_t count, int timeoutMs) const
{
   return WaitFor([kind, count](const std::vector<nqswire::Frame> &frames) {
      size_t n = 0;
      for (const nqswire::Frame &f : frames) {
         n += f.kind == kind;
      }
      return n >= count;
   }, timeoutMs);
}

bool ClientPeer::WaitForConnections(int count, int timeoutMs) const
{
   std::unique_lock<std::mutex> hold(lock_);
   return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return connections_ >= count; });
}

bool ClientPeer::Send(uint32_t objectId, uint32_t command, const std::vector<nqswire::Param> &params)
{
   nqswire::Invoke invoke;
   invoke.objectId = objectId;
   invoke.command = command;
   invoke.params = params;
   return SendInvoke(invoke);
}

bool ClientPeer::Send(uint32_t objectId, const HTML5MMRCMD &record)
{
   if (!ServiceInterfacesBound()) {
      BindServiceInterfaces(1, NQSStandIn_QueryFunction());
   }
   NQS_CONTEXT context = NQSStandIn_ContextNew(record.type);
   bool encoded = EncodeHtml5mmrCmd(context, &record);
   char *body = nullptr;
   size_t size = 0;
   if (!NQSStandIn_ContextTakeInvokeBody(context, objectId, &body, &size)) {
      return false;
   }
   bool sent = encoded && SendFrame(nqswire::KIND_INVOKE, std::string(body, size));
   free(body);
   return sent;
}

namespace {

bool IsFeaturesSync(const nqswire::Invoke &invoke)
{
   return invoke.command == HTML5MMR_CMD_WEBTEXT && invoke.params.size() >= 3 &&
          invoke.params[2].number == 17;
}

} // namespace

bool ClientPeer::AnswerFeatures(const std::string &json)
{
   uint32_t target = 0;
   {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = frames_.rbegin(); it != frames_.rend() && target == 0; ++it) {
         nqswire::Invoke invoke;
         if (it->kind == nqswire::KIND_INVOKE && nqswire::DecodeInvoke(it->body, invoke) &&
             IsFeaturesSync(invoke)) {
            target = invoke.objectId;
         }
      }
      for (auto it = frames_.rbegin(); it != frames_.rend() && target == 0; ++it) {
         nqswire::Reader r(it->body);
         uint32_t id = r.U32();
         r.U32();
         if (it->kind == nqswire::KIND_CREATE_OBJECT && r.Text().find("SideChannel") != std::string::npos) {
            target = id;
         }
      }
   }
   return target != 0 && SendWebTextOn(target, 0, 18, json);
}

bool ClientPeer::SendWebTextOn(uint32_t objectId, uint32_t instanceId, uint32_t webCommandId, const std::string &json)
{
   return Send(objectId, HTML5MMR_CMD_WEBTEXT,
               {NumberParam(instanceId), NumberParam(0), NumberParam(webCommandId), TextParam(json)});
}

bool ClientPeer::SendWebText(uint32_t instanceId, uint32_t webCommandId, const std::string &json)
{
   uint32_t main = ObjectId("HTML5MMRMainObj");
   return main != 0 && SendWebTextOn(main, instanceId, webCommandId, json);
}

nqswire::Hello ClientPeer::DefaultHello()
{
   nqswire::Hello hello;
   hello.transport = 0;
   hello.sideTypeMask = 1u << 2;
   hello.objectOptions = NQS_OBJECT_OPTION_SNAPPY;
   return hello;
}

const char *ClientPeer::DefaultFeaturesAnswer()
{
   return "{\"features\":{\"browserRedir\":{\"status\":\"enabled\"}}}";
}

void ClientPeer::RunDefault(const nqswire::Hello &hello)
{
   bool connected;
   {
      std::lock_guard<std::mutex> hold(lock_);
      scripted_ = true;
      sendHello_ = true;
      hello_ = hello;
      connected = connFd_ >= 0;
   }
   if (connected) {
      SendHello(hello);
   }
}

void ClientPeer::React(const nqswire::Frame &frame)
{
   nqswire::Reader r(frame.body);
   switch (frame.kind) {
   case nqswire::KIND_CONNECT:
      SendChannelState(2);
      break;
   case nqswire::KIND_CREATE_OBJECT:
      SendObjectState(r.U32(), 2);
      break;
   case nqswire::KIND_REQUEST_SIDE:
      SendObjectState(r.U32(), 4);
      break;
   case nqswire::KIND_INVOKE: {
      nqswire::Invoke invoke;
      if (nqswire::DecodeInvoke(frame.body, invoke) && IsFeaturesSync(invoke)) {
         AnswerFeatures(DefaultFeaturesAnswer());
      }
      break;
   }
   default:
      break;
   }
}

void ClientPeer::SetObserver(std::function<void(bool sent, const nqswire::Frame &frame)> observer)
{
   std::lock_guard<std::mutex> hold(lock_);
   observer_ = std::move(observer);
}

uint32_t ClientPeer::ObjectId(const std::string &name) const
{
   std::lock_guard<std::mutex> hold(lock_);
   uint32_t found = 0;
   for (const nqswire::Frame &f : frames_) {
      nqswire::Reader r(f.body);
      uint32_t id = r.U32();
      r.U32();
      if (f.kind == nqswire::KIND_CREATE_OBJECT && r.Text() == name && !r.Failed()) {
         found = id;
      }
   }
   return found;
}

namespace {

std::string DescribeParam(const nqswire::Param &p)
{
   const size_t kShown = 200;
   switch (p.vt) {
   case NQS_VT_I4:
      return std::to_string(static_cast<int32_t>(p.number));
   case NQS_VT_LPSTR:
      if (p.isNull) {
         return "null";
      }
      return "\"" + OneLine(p.bytes, kShown) + "\"";
   case NQS_VT_BLOB:
      return "blob[" + std::to_string(p.isNull ? p.number : p.bytes.size()) + "]";
   default:
      return std::to_string(p.number);
   }
}

std::string Named(const char *name)
{
   return name != nullptr ? std::string(" [") + name + "]" : std::string();
}

/* One parameter of an invocation, with what the command makes of it: the
 * web command's name after its id, the rectangles of an overlay's regions. */
std::string DescribeParamOf(const nqswire::Invoke &invoke, size_t index)
{
   const nqswire::Param &p = invoke.params[index];
   std::string text = DescribeParam(p);
   if (invoke.command == HTML5MMR_CMD_WEBTEXT && index == 2) {
      text += Named(WebCommandName(p.number));
   } else if (invoke.command == HTML5MMR_CMD_OVERLAY_UPDATE && p.vt == NQS_VT_BLOB && !p.isNull) {
      std::ostringstream regions;
      regions << " regions";
      for (const RtRect &r : RegionsOfBlock(reinterpret_cast<const uint8_t *>(p.bytes.data()), p.bytes.size())) {
         regions << " " << r;
      }
      text += regions.str();
   }
   return text;
}

} // namespace

std::string ClientPeer::Describe(const nqswire::Frame &frame)
{
   nqswire::Reader r(frame.body);
   std::string text;
   switch (frame.kind) {
   case nqswire::KIND_HELLO: {
      nqswire::Hello hello;
      nqswire::DecodeHello(frame.body, hello);
      char line[128];
      snprintf(line, sizeof line, "HELLO transport=%d sideTypes=0x%x options=0x%x", hello.transport,
               hello.sideTypeMask, hello.objectOptions);
      return line;
   }
   case nqswire::KIND_CONNECT:
      return "CONNECT";
   case nqswire::KIND_DISCONNECT:
      return "DISCONNECT";
   case nqswire::KIND_CHANNEL_STATE:
      return "CHANNEL_STATE " + std::to_string(r.I32());
   case nqswire::KIND_CREATE_OBJECT:
      text = "CREATE_OBJECT id=" + std::to_string(r.U32());
      text += " options=" + std::to_string(r.U32());
      return text + " name=" + r.Text();
   case nqswire::KIND_DESTROY_OBJECT:
      return "DESTROY_OBJECT id=" + std::to_string(r.U32());
   case nqswire::KIND_OBJECT_STATE:
      text = "OBJECT_STATE id=" + std::to_string(r.U32());
      return text + " state=" + std::to_string(r.I32());
   case nqswire::KIND_REQUEST_SIDE:
      text = "REQUEST_SIDE id=" + std::to_string(r.U32());
      text += " type=" + std::to_string(r.U32());
      return text + " name=" + r.Text();
   case nqswire::KIND_INVOKE: {
      nqswire::Invoke invoke;
      if (!nqswire::DecodeInvoke(frame.body, invoke)) {
         return "INVOKE (malformed)";
      }
      text = "INVOKE object=" + std::to_string(invoke.objectId) + " command=" +
             std::to_string(invoke.command) + Named(RpcCommandName(invoke.command)) +
             " ops=" + std::to_string(invoke.opsFlag) + " (";
      for (size_t i = 0; i < invoke.params.size(); i++) {
         text += (i == 0 ? "" : ", ") + DescribeParamOf(invoke, i);
      }
      return text + ")";
   }
   case nqswire::KIND_INVOKE_DONE:
      return "INVOKE_DONE context=" + std::to_string(r.U32());
   default:
      return "kind " + std::to_string(frame.kind);
   }
}
