/*
 * A small HTTP/1.1 server for a fixed set of paths, over plain TCP or TLS, on
 * the asynchronous sockets.
 *
 * Contract:
 * - Requests carry no body; each has one header block; a connection serves
 *   any number of requests one after another (answered in order). A request
 *   head is at most 2047 bytes. A malformed head or a body closes the
 *   connection without an answer, once the answers queued before it have
 *   been sent (a peer that does not read them is closed after
 *   HTTP_CLOSE_DRAIN_LIMIT).
 * - Subscribed paths go to the one request callback; every other path gets
 *   the 404 page. The request and response live only during the callback,
 *   which writes its whole answer before it returns; nothing is added to it.
 * - Every callback runs on the thread that runs the poll loop serving the
 *   server; nothing here takes a lock. The server listens on loopback
 *   addresses only.
 */
#ifndef QV_SERVER_HTTP_HTTPSERVER_H
#define QV_SERVER_HTTP_HTTPSERVER_H

#include <stdint.h>

#include <map>
#include <set>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

class HttpConnection;

class HttpRequest {
public:
   virtual ~HttpRequest() {}
   virtual const std::string &GetPath() = 0;
   virtual const std::string &GetFullPath() = 0;
   virtual const std::string &GetMethod() = 0;
   virtual const std::string &GetQueryString() = 0;
   /* Names exactly as received (case kept), each with its last value. */
   virtual const std::map<std::string, std::string> &GetHeaders() = 0;
   /* Exact, case-sensitive; false leaves value alone. */
   virtual bool GetHeader(const std::string &name, std::string &value) = 0;
};

class HttpResponse {
public:
   virtual ~HttpResponse() {}
   /* The reason text stays as it is ("OK" unless SendErrorPage set another). */
   virtual void SetStatus(int status) = 0;
   virtual int GetStatus() = 0;
   /* A complete error response: the status line, its two headers and a 31-byte page. */
   virtual void SendErrorPage(int status, const char *reason) = 0;
   virtual void SetHeader(const std::string &name, const std::string &value) = 0;
   /*
    * The status line and the headers (in byte-wise order of their names),
    * then the empty line. They leave together with the next SendBody (one
    * write), or alone when the callback returns without one.
    */
   virtual void SendResponse() = 0;
   /* False when the connection is gone or the socket refuses the bytes (with them a waiting head). */
   virtual bool SendBody(const std::string &body) = 0;
   virtual bool SendBody(const char *data, int length) = 0;
};

typedef void (*HttpRequestCallback)(HttpRequest *request, HttpResponse *response, void *userData);

class HttpServer {
public:
   virtual ~HttpServer() {}
   /* Closes the listener, pending TLS accepts and every connection; always true; a second call does nothing. */
   virtual bool StopServer() = 0;
   virtual uint16_t GetPort() = 0;
   /* Adds the paths (exact match) and makes callback the one callback of all of them; answers -1. */
   virtual int Subscribe(const std::set<std::string> &paths, HttpRequestCallback callback, void *userData) = 0;
   /* Requests for subscribed paths then get no answer. */
   virtual void ClearCallback() = 0;
   virtual HttpConnection *FindConnection(uint32_t sockId) = 0;

   /*
    * A server on host (empty: "127.0.0.1"; a loopback host only) and port
    * (0: the system chooses). Never null: a failed start shows in the port
    * and the log. The caller deletes it.
    */
   static HttpServer *CreateAndStart(const std::string &host, uint16_t port, bool ownPollThread,
                                     SSL_CTX *tlsContext);
};

#endif
