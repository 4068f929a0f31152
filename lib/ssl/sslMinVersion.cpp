/*
 * The build setting of the lowest OpenSSL run-time version the module accepts,
 * alone in this source so that a program can be linked with another value.
 */
#include "ssl/ssl.h"

#ifndef QV_OPENSSL_MIN_VERSION
#define QV_OPENSSL_MIN_VERSION 0x30500000UL  // 3.5.0
#endif

unsigned long
SSL_MinimumLibraryVersion(void)
{
   return QV_OPENSSL_MIN_VERSION;
}
