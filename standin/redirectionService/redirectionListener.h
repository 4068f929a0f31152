/*
 * Our own end of the agent's redirection service socket (the real service is
 * not on this machine): it binds a path, and on its own thread takes each
 * connection, reads it to its end and splits what came into request frames.
 * The program redirectionService and the tests' peer are both this code.
 */
#ifndef QV_STANDIN_REDIRECTIONLISTENER_H
#define QV_STANDIN_REDIRECTIONLISTENER_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RedirectionFrame {
   uint32_t cmdType = 0;
   uint32_t cbData = 0;
   /* The cbData payload bytes, the URL's NUL included. */
   std::string payload;
   /* The payload up to its first NUL. */
   std::string Url() const;
};

struct RedirectionConnection {
   /* Everything read before the end of the stream. */
   std::string bytes;
   /* The whole frames in it, in order. */
   std::vector<RedirectionFrame> frames;
};

enum class ListenerMode {
   ReadToEnd,   // read each connection to its end
   CloseAtOnce, // accept and close before reading anything
   NeverAccept, // listen with the smallest backlog and take no connection
};

class RedirectionListener {
public:
   /* Called on the listener's thread for each connection once it has ended. */
   using ConnectionDone = std::function<void(const RedirectionConnection &)>;

   /* Binds path (an old file there is removed first); Ok() tells whether it listens. */
   RedirectionListener(const std::string &path, ListenerMode mode, ConnectionDone onDone = ConnectionDone());
   ~RedirectionListener();
   RedirectionListener(const RedirectionListener &) = delete;
   RedirectionListener &operator=(const RedirectionListener &) = delete;

   bool Ok() const { return listenFd_ != -1; }
   const std::string &Error() const { return error_; }
   const std::string &Path() const { return path_; }

   /* Waits up to timeoutMs until count connections have ended; whether they have. */
   bool WaitFor(size_t count, int timeoutMs);
   std::vector<RedirectionConnection> Connections();
   /* The frames of every ended connection, in order. */
   std::vector<RedirectionFrame> Frames();
   /* Connections accepted so far (also those still being read). */
   size_t Accepted();

private:
   void Serve();
   void Finish(RedirectionConnection connection);

   std::string path_;
   ListenerMode mode_;
   ConnectionDone onDone_;
   std::string error_;
   int listenFd_ = -1;
   int wakeFds_[2] = {-1, -1};
   std::thread thread_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<RedirectionConnection> connections_;
   size_t accepted_ = 0;
};

/* Splits bytes into the whole frames at its start; a cut frame at the end is left out. */
std::vector<RedirectionFrame> SplitRedirectionFrames(const std::string &bytes);

/* The text with backslash, bytes below 0x20 and from 0x7F up as \xHH, for one-line output. */
std::string EscapeForLine(const std::string &text);

#endif
