/*
 * Shared pieces of the TLS benchmarks: the one certificate and key
 * (RSA-2048 for localhost, made once per run in a folder removed at exit),
 * with the process set up for the TLS module (preferences in that folder,
 * the TLS library, the default poll loop, and no log writers: the servers'
 * info lines are not what is measured); our server context over them, and
 * the same protocol settings for a reference's context; and a plain
 * loopback connection.
 */
#ifndef QV_BENCH_BENCHTLS_H
#define QV_BENCH_BENCHTLS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <string>

#include "config/config.h"
#include "log/log.h"
#include "support/loopback.h"
#include "pollDefault/pollDefault.h"
#include "ssl/ssl.h"

struct Keys {
   std::string dir;
   std::string cert;
   std::string key;
   SSL_CTX *client = nullptr;
   bool ready = false;
};

inline Keys &
SharedKeys()
{
   static Keys k;
   static bool made = false;
   if (!made) {
      made = true;
      signal(SIGPIPE, SIG_IGN);
      char pattern[] = "/tmp/qvbench-tls-XXXXXX";
      k.dir = mkdtemp(pattern);
      atexit([] { (void)system(("rm -rf " + SharedKeys().dir).c_str()); });
      k.cert = k.dir + "/cert.pem";
      k.key = k.dir + "/key.pem";
      std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + k.key +
                            " -out " + k.cert + " >/dev/null 2>&1";
      Preference_SetRootsForTest((k.dir + "/etc").c_str(), (k.dir + "/lib").c_str(), (k.dir + "/home").c_str());
      Preference_Setup();
      SSL_InitLibrary(nullptr, 0, 0);
      PollDefault_Install(nullptr);
      Log_DetachAll();  // the servers' info lines are not what is measured
      k.client = SSL_CTX_new(TLS_client_method());
      k.ready = system(command.c_str()) == 0 && k.client != nullptr;
   }
   return k;
}

/* The module's default server context with the shared certificate and key. */
inline SSL_CTX *
OurServerContext(const Keys &k)
{
   SSL_CTX *ctx = SSL_NewDefaultServerContext();
   SSL_CTX_use_certificate_file(ctx, k.cert.c_str(), SSL_FILETYPE_PEM);
   SSL_CTX_use_PrivateKey_file(ctx, k.key.c_str(), SSL_FILETYPE_PEM);
   return ctx;
}

/*
 * Gives a reference server's context the protocols, ciphers and curves our
 * server offers (its option bits: TLS 1.2 only by default), so that both
 * sides speak the same protocol to the same client. False when OpenSSL
 * refuses one of them.
 */
inline bool
UseOurTlsSettings(SSL_CTX *ctx)
{
   const TlsSettings *ours = SSL_GetServerSettings();
   SSL_CTX_clear_options(ctx, SSL_DEFAULT_PROTOCOL_DISABLE_BITS);
   SSL_CTX_set_options(ctx, ours->options);
   return SSL_CTX_set_cipher_list(ctx, ours->ciphers) == 1 && SSL_CTX_set_ciphersuites(ctx, ours->cipherSuites) == 1 &&
          SSL_CTX_set1_groups_list(ctx, ours->curves) == 1;
}

#endif
