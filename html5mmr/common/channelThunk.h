/*
 * The C++ face of the protocol service library's channel: a holder keeps its
 * own copy of a bound table and calls through it, so an entry the library
 * left empty is found, logged and answered with a fallback at each call.
 *
 *   ThunkBase<Table>    the copy of one table
 *   ChannelInterface    the channel operations, each checking its entry
 *   ChannelImpl<T>      T's notify sink, registered with a second copy
 */
#ifndef QV_HTML5MMR_COMMON_CHANNELTHUNK_H
#define QV_HTML5MMR_COMMON_CHANNELTHUNK_H

#include <cstdint>

#include "html5mmr/common/channelLog.h"
#include "html5mmr/common/nqsservice.h"
#include "html5mmr/common/serviceInterfaces.h"

namespace util {

template <typename Table>
class ThunkBase {
public:
   virtual ~ThunkBase() = default;

protected:
   explicit ThunkBase(const Table &table) : table_(table) {}
   const Table &Entries() const { return table_; }

private:
   Table table_;
};

/* The channel operations; a missing entry is logged and gives the fallback
 * named at each operation. */
class ChannelInterface : public ThunkBase<NQSChannelInterface> {
public:
   /* The library's channel context: kept, never interpreted. */
   void SetChannelContext(void *context) { channelContext_ = context; }
   void *GetChannelContext() const { return channelContext_; }

   bool Connect();                 // false
   bool Disconnect();              // false
   int32_t GetConnectionState();   // -1
   int32_t GetChannelState();      // -1
   int32_t GetTransport();         // -1

protected:
   ChannelInterface() : ThunkBase(*GetChannelInterfaceTable()) {}

private:
   void *channelContext_ = nullptr;
};

/*
 * Delivers the library's channel notifications to T's
 * OnConnectionStateChanged and OnChannelStateChanged. T registers the sink
 * once it is fully built, so no notification reaches a half-made object;
 * the sink is unregistered when this base goes.
 */
template <typename T>
class ChannelImpl : public ChannelInterface {
public:
   ~ChannelImpl() override
   {
      if (sinkId_ == kUnregistered) {
         return;
      }
      if (sinkTable_.UnregisterChannelNotifySink == nullptr) {
         ChannelLog_NotInitialized("UnregisterChannelNotifySink");
      } else {
         sinkTable_.UnregisterChannelNotifySink(sinkId_);
      }
   }

   bool SinkRegistered() const { return sinkId_ != kUnregistered; }

protected:
   ChannelImpl() : sinkTable_(*GetChannelInterfaceTable()) {}

   void RegisterNotifySink(T *self)
   {
      if (sinkTable_.RegisterChannelNotifySink == nullptr) {
         ChannelLog_NotInitialized("RegisterChannelNotifySink");
         return;
      }
      uint32_t id = kUnregistered;
      if (sinkTable_.RegisterChannelNotifySink(&kSink, self, &id)) {
         sinkId_ = id;
      }
   }

private:
   static const uint32_t kUnregistered = UINT32_MAX;

   static void OnConnectionStateChangedCb(void *user) { static_cast<T *>(user)->OnConnectionStateChanged(); }
   static void OnChannelStateChangedCb(void *user) { static_cast<T *>(user)->OnChannelStateChanged(); }
   static void IgnoreCb(void *) {}

   static const NQSChannelNotifySink kSink;

   NQSChannelInterface sinkTable_;
   uint32_t sinkId_ = kUnregistered;
};

template <typename T>
const NQSChannelNotifySink ChannelImpl<T>::kSink = {1, &ChannelImpl<T>::OnConnectionStateChangedCb,
                                                    &ChannelImpl<T>::OnChannelStateChangedCb,
                                                    &ChannelImpl<T>::IgnoreCb};

} // namespace util

#endif
