/*
 * RPC parameters as the client peer's wire carries them, for the frames a
 * test or the peer builds by hand.
 */
#ifndef QV_TESTS_SUPPORT_RPCPARAMS_H
#define QV_TESTS_SUPPORT_RPCPARAMS_H

#include <cstdint>
#include <string>

#include "html5mmr/common/nqsservice.h"
#include "nqsservice/nqsWire.h"

inline nqswire::Param NumberParam(uint32_t value)
{
   nqswire::Param p;
   p.vt = NQS_VT_UI4;
   p.number = value;
   return p;
}

inline nqswire::Param TextParam(const std::string &text)
{
   nqswire::Param p;
   p.vt = NQS_VT_LPSTR;
   p.bytes = text;
   return p;
}

inline nqswire::Param BlobParam(const std::string &bytes)
{
   nqswire::Param p;
   p.vt = NQS_VT_BLOB;
   p.bytes = bytes;
   return p;
}

#endif
