/*
 * Serves a loopback port from one thread, whose poll loop watches the listening socket, the read
 * end of a pipe and the connections parked for an order. A new connection is read to the end of
 * its body, then either parked or answered and closed. Queue adds an order from another thread and
 * writes a byte to the pipe, which wakes the loop to hand it out. Reports and orders are shared
 * under the lock; the parked list belongs to the serving thread until the destructor has joined
 * it.
 */
#include "support/reportListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

/* How long a GET /next is held before it is answered with 204. */
const long long kLongPollMs = 20000;

long long
NowMs()
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sends the whole answer and closes the connection, so the caller must not use client afterwards.
void
Reply(int client, const std::string &status, const std::string &body)
{
   std::string reply = "HTTP/1.1 " + status +
                       "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
   size_t done = 0;
   while (done < reply.size()) {
      ssize_t n = write(client, reply.data() + done, reply.size() - done);
      if (n <= 0) {
         break;
      }
      done += static_cast<size_t>(n);
   }
   close(client);
}

}  // namespace

ReportListener::ReportListener()
{
   fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads back.
   // If a step fails, port_ stays 0 and no thread starts.
   if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
       getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
      return;
   }
   port_ = ntohs(address.sin_port);
   thread_ = std::thread([this] { Serve(); });
}

ReportListener::~ReportListener()
{
   // Set before the wake-up byte, so the loop finds it true as soon as poll returns.
   stop_ = true;
   if (thread_.joinable()) {
      (void)!write(wake_[1], "x", 1);
      thread_.join();
   }
   for (const Waiting &w : waiting_) {
      close(w.fd);
   }
   for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) {
         close(fd);
      }
   }
}

std::vector<PostedReport>
ReportListener::Reports() const
{
   std::lock_guard<std::mutex> hold(lock_);
   return reports_;
}

void
ReportListener::Queue(const std::string &order)
{
   {
      // The lock ends before the write, so the woken thread need not wait for it.
      std::lock_guard<std::mutex> hold(lock_);
      orders_.push_back(order);
   }
   (void)!write(wake_[1], "x", 1);
}

void
ReportListener::Serve()
{
   while (!stop_) {
      std::vector<struct pollfd> fds = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const Waiting &w : waiting_) {
         fds.push_back({w.fd, POLLIN, 0});
      }
      // The 500 ms limit brings the loop round without any traffic, so that held requests can
      // reach their time-out.
      if (poll(fds.data(), fds.size(), 500) < 0) {
         continue;
      }
      if (fds[1].revents & POLLIN) {
         char drain[64];
         (void)!read(wake_[0], drain, sizeof drain);
      }
      // A held request whose browser end went away (or sent more) is dropped.
      for (size_t i = 2; i < fds.size(); i++) {
         if (fds[i].revents != 0) {
            // Looked up by descriptor, because each erase shifts the positions. This precedes the
            // accept, which may reuse a number closed here.
            for (size_t j = 0; j < waiting_.size(); j++) {
               if (waiting_[j].fd == fds[i].fd) {
                  close(waiting_[j].fd);
                  waiting_.erase(waiting_.begin() + static_cast<long>(j));
                  break;
               }
            }
         }
      }
      if (fds[0].revents & POLLIN) {
         int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
         if (client >= 0) {
            Answer(client);
         }
      }
      HandOutOrders();
   }
}

void
ReportListener::HandOutOrders()
{
   long long now = NowMs();
   // The longest waiting request comes first. The index moves on only past a request that stays,
   // since erase pulls the next one into its place.
   for (size_t i = 0; i < waiting_.size();) {
      std::string order;
      bool have = false;
      {
         std::lock_guard<std::mutex> hold(lock_);
         if (!orders_.empty()) {
            order = orders_.front();
            orders_.pop_front();
            have = true;
         }
      }
      if (have) {
         Reply(waiting_[i].fd, "200 OK", order);
      } else if (now - waiting_[i].sinceMs >= kLongPollMs) {
         Reply(waiting_[i].fd, "204 No Content", "");
      } else {
         i++;
         continue;
      }
      waiting_.erase(waiting_.begin() + static_cast<long>(i));
   }
}

void
ReportListener::Answer(int client)
{
   std::string request;
   size_t bodyStart = std::string::npos;
   size_t contentLength = 0;
   char buffer[16384];
   for (;;) {
      // With a head of 100 bytes and a content length of 20, reading stops at 120 bytes.
      if (bodyStart != std::string::npos && request.size() >= bodyStart + contentLength) {
         break;
      }
      struct pollfd wait = {client, POLLIN, 0};
      if (poll(&wait, 1, 5000) <= 0) {
         close(client);
         return;
      }
      ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) {
         close(client);
         return;
      }
      request.append(buffer, static_cast<size_t>(n));
      size_t headEnd = request.find("\r\n\r\n");
      if (bodyStart == std::string::npos && headEnd != std::string::npos) {
         bodyStart = headEnd + 4;
         std::string head = request.substr(0, bodyStart);
         for (char &c : head) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
         }
         size_t at = head.find("\r\ncontent-length:");
         // 17 is the length of the search text, whose line break ties the match to the start of a
         // header line. Without the header the body counts as empty.
         contentLength = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
      }
   }
   std::string method = request.substr(0, request.find(' '));
   size_t pathStart = request.find(' ') + 1;
   std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
   if (!path.empty() && path[0] == '/') {
      path.erase(0, 1);
   }
   if (method == "GET" && path == "next") {
      // Left open and unanswered; HandOutOrders runs later in the same round, so an order already
      // queued goes out at once.
      waiting_.push_back({client, NowMs()});
      return;
   }
   if (method == "OPTIONS") {
      Reply(client, "204 No Content", "");
      return;
   }
   {
      // Whatever is neither GET /next nor OPTIONS is recorded, whatever its method. Recording
      // before the reply means that a client holding its answer can count on the report being in
      // Reports().
      std::lock_guard<std::mutex> hold(lock_);
      reports_.push_back({path, request.substr(bodyStart, contentLength)});
   }
   Reply(client, "204 No Content", "");
}
