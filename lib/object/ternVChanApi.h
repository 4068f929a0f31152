/*
 * TernVChanAPI: an adapter that keeps copies of the Tern virtual-channel
 * function tables handed to it. Nothing in the programs creates one; it
 * holds the tables and logs what it is given, and calls nothing through
 * them.
 */
#ifndef QV_OBJECT_TERNVCHANAPI_H
#define QV_OBJECT_TERNVCHANAPI_H

#include <stdint.h>

#include "object/platform.h"

const int TERN_VCHAN_INTERFACE_ENTRIES = 27;
const int TERN_VCHAN_INTERFACE_EX_ENTRIES = 28;

/* The channel interface's function table, opaque here. */
struct TernVChanInterface {
   void *entries[TERN_VCHAN_INTERFACE_ENTRIES];
};

/* The extended interface's function table, opaque here. */
struct TernVChanInterfaceEx {
   void *entries[TERN_VCHAN_INTERFACE_EX_ENTRIES];
};

class TernVChanAPI {
public:
   TernVChanAPI();
   /* Logs "sessionID(<id>)" at INFO. */
   virtual ~TernVChanAPI();

   /* Placeholders of the interface that this platform does not use. */
   virtual int32_t UnusedQuery();
   virtual void UnusedNotify();

   /* Logs "api(<table>)" at INFO and copies the table; null leaves it as it is. */
   virtual void Init(const TernVChanInterface *api);
   /* Logs at INFO, enters extended mode, copies the table and keeps the session id. */
   virtual void InitEx(DWORD sessionId, const TernVChanInterfaceEx *api);
   /* Logs at INFO; then session id -1 and every other field zero, both tables included. */
   virtual void Reset();

   virtual void UnusedOpen();
   virtual void UnusedClose();

   int32_t GetSessionId() const { return sessionId_; }
   bool IsExtended() const { return extended_; }
   const TernVChanInterface &GetInterface() const { return interface_; }
   const TernVChanInterfaceEx &GetInterfaceEx() const { return interfaceEx_; }

private:
   void Clear();

   int32_t sessionId_;
   uint32_t reserved1_;
   uint32_t reserved2_;
   uint64_t reserved3_;
   bool extended_;
   TernVChanInterface interface_;
   TernVChanInterfaceEx interfaceEx_;
   uint64_t reserved4_;
};

#endif
