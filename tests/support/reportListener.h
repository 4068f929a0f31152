/*
 * A loopback HTTP listener that a browser extension under test talks to: it
 * records every POST (path and body, in arrival order) and answers a GET of
 * /next with the oldest queued order, holding the request open (long poll)
 * until one is queued or some seconds passed (then 204, and the extension
 * asks again). One thread serves all requests; every answer closes its
 * connection.
 */
#ifndef QV_TESTS_SUPPORT_REPORTLISTENER_H
#define QV_TESTS_SUPPORT_REPORTLISTENER_H

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PostedReport {
   /* The request path without its leading "/". */
   std::string path;
   std::string body;
};

class ReportListener {
public:
   ReportListener();
   ~ReportListener();
   ReportListener(const ReportListener &) = delete;
   ReportListener &operator=(const ReportListener &) = delete;

   /* 0 when the listener could not be set up. */
   int Port() const { return port_; }
   std::vector<PostedReport> Reports() const;
   /* Queues an order (a JSON text), the body of the answer to the next GET /next. */
   void Queue(const std::string &order);

private:
   void Serve();
   void Answer(int client);
   void HandOutOrders();

   int fd_ = -1;
   int wake_[2] = {-1, -1};
   int port_ = 0;
   std::atomic<bool> stop_{false};
   std::thread thread_;
   mutable std::mutex lock_;
   std::vector<PostedReport> reports_;
   std::deque<std::string> orders_;
   /* Requests for /next waiting for an order, with the time they came. */
   struct Waiting {
      int fd;
      long long sinceMs;
   };
   std::vector<Waiting> waiting_;
};

#endif
