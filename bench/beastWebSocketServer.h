/*
 * The benchmarks' reference WebSocket server over TLS: Boost.Beast on one
 * thread of its own, on 127.0.0.1 and a port the system picks, set up as its
 * users run it against ours: the TLS protocol, ciphers and curves of our
 * server, and accepted sockets without Nagle's delay, as ours sends. Each
 * text or binary message is answered with what the reply function makes of
 * it (the message itself when there is none), in the message's own kind.
 */
#ifndef QV_BENCH_BEASTWEBSOCKETSERVER_H
#define QV_BENCH_BEASTWEBSOCKETSERVER_H

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "benchTls.h"

namespace beastbench {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

typedef std::function<std::string(const std::string &)> ReplyFunction;

class BeastSession : public std::enable_shared_from_this<BeastSession> {
public:
   BeastSession(tcp::socket &&socket, net::ssl::context &ctx, const ReplyFunction &reply)
      : ws_(std::move(socket), ctx), reply_(reply)
   {
   }
   void Run()
   {
      auto self = shared_from_this();
      ws_.next_layer().async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
         if (!ec) {
            self->ws_.async_accept([self](beast::error_code ec2) {
               if (!ec2) {
                  self->Read();
               }
            });
         }
      });
   }

private:
   void Read()
   {
      auto self = shared_from_this();
      ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
         if (ec) {
            return;
         }
         self->ws_.text(self->ws_.got_text());
         if (self->reply_) {
            self->answer_ = self->reply_(beast::buffers_to_string(self->buffer_.data()));
            self->buffer_.consume(self->buffer_.size());
            self->Write(net::buffer(self->answer_));
         } else {
            self->Write(self->buffer_.data());
         }
      });
   }
   template <class Buffers>
   void Write(const Buffers &buffers)
   {
      auto self = shared_from_this();
      ws_.async_write(buffers, [self](beast::error_code ec, size_t) {
         if (!ec) {
            self->buffer_.consume(self->buffer_.size());
            self->Read();
         }
      });
   }

   beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
   beast::flat_buffer buffer_;
   std::string answer_;
   ReplyFunction reply_;
};

class BeastServer {
public:
   explicit BeastServer(ReplyFunction reply = ReplyFunction()) : reply_(std::move(reply)) {}

   /* The port it listens on; 0 when the TLS settings are refused. */
   int Start(const std::string &certPath, const std::string &keyPath)
   {
      if (!UseOurTlsSettings(ctx_.native_handle())) {
         return 0;
      }
      ctx_.use_certificate_chain_file(certPath);
      ctx_.use_private_key_file(keyPath, net::ssl::context::pem);
      acceptor_.open(tcp::v4());
      acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      acceptor_.listen();
      Accept();
      thread_ = std::thread([this] { io_.run(); });
      return acceptor_.local_endpoint().port();
   }
   ~BeastServer()
   {
      io_.stop();
      if (thread_.joinable()) {
         thread_.join();
      }
   }

private:
   void Accept()
   {
      acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
         if (!ec) {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<BeastSession>(std::move(socket), ctx_, reply_)->Run();
         }
         Accept();
      });
   }

   ReplyFunction reply_;
   net::io_context io_{1};
   net::ssl::context ctx_{net::ssl::context::tls_server};
   tcp::acceptor acceptor_{io_};
   std::thread thread_;
};

}  // namespace beastbench

#endif
