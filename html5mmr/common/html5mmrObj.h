/*
 * The channel objects of the client channel: each is one object of the
 * protocol service library that carries RPC commands. The server channel owns
 * two: the main object "HTML5MMRMainObj", and the side object, which asks the
 * library for a side channel of its own and carries bulk data.
 *
 * Threads. Creation, state handling and release run on the main thread (the
 * library's pump). InvokeCmd runs on whichever thread sends: senders hold the
 * object through an RCPtr taken from the channel under its small object lock,
 * so an object never dies under a send. The library's handle is another
 * matter: nothing promises that a destroyed handle is refused rather than
 * freed memory or the next connection's object, so a send holds the handle
 * (shared) from CreateContext to Invoke, and DestroyHandle takes it
 * exclusively: it waits for the sends in progress, and a send that comes
 * after finds no handle and answers false. The state and the options are
 * atomics, read by the senders unlocked.
 *
 * The library's callbacks reach an object through a token, not its address:
 * a callback that was already on its way when the object went finds no
 * object and is dropped.
 */
#ifndef QV_HTML5MMR_COMMON_HTML5MMROBJ_H
#define QV_HTML5MMR_COMMON_HTML5MMROBJ_H

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <shared_mutex>
#include <string>

#include "html5mmr/common/channelThunk.h"
#include "html5mmr/common/html5mmrMsg.h"
#include "object/rcObject.h"

/* Object states that the library reports. */
enum : int32_t {
   OBJECT_STATE_UNKNOWN = -1,
   OBJECT_STATE_DISCONNECTED = 0,
   OBJECT_STATE_PENDING = 1,
   OBJECT_STATE_CONNECTED = 2,
   OBJECT_STATE_SIDE_CHANNEL_CONNECTED = 4,
};

/* Side channels an object may ask for. */
enum : uint32_t {
   SIDE_CHANNEL_NATIVE = 1,
   SIDE_CHANNEL_TCP = 2,
};

/* What a channel object is made from. */
struct ChannelObjectParams {
   void *channelContext;
   const char *name;
   bool isSideChannel;
   bool baseOption;            // adds creation option 1
   uint32_t sideChannelType;   // SIDE_CHANNEL_NATIVE or SIDE_CHANNEL_TCP
};

namespace util {

/*
 * A reader-writer lock whose waiting writer goes before new readers, so that
 * threads sending without pause cannot keep the teardown out. Not recursive:
 * a holder must not take it again.
 */
class HandleLock {
public:
   HandleLock();
   ~HandleLock();
   HandleLock(const HandleLock &) = delete;
   HandleLock &operator=(const HandleLock &) = delete;
   void lock();
   void unlock();
   void lock_shared();
   void unlock_shared();

private:
   pthread_rwlock_t lock_;
};

/* The library's handle of one object, destroyed with the holder when still held. */
class ChannelObjectHandle : public ThunkBase<NQSChannelObjectInterface> {
public:
   ~ChannelObjectHandle() override;
   /* The handle as it is now, for the main thread (which alone destroys it). */
   NQS_HANDLE Handle() const { return handle_.load(); }
   /* Destroys the library object when one is held, once no thread uses its
    * handle any more; the handle is 0 afterwards. */
   void DestroyHandle();

protected:
   ChannelObjectHandle();
   void SetHandle(NQS_HANDLE handle) { handle_.store(handle); }
   /* Runs use(handle) with the handle kept from destruction for the whole
    * call (0 when none is held); any number of threads at once. use must not
    * destroy the handle or come back here. */
   template <typename Use>
   bool WithHandle(Use use)
   {
      std::shared_lock<HandleLock> hold(handleLock_);
      return use(handle_.load());
   }

private:
   HandleLock handleLock_;
   std::atomic<NQS_HANDLE> handle_{0};
};

} // namespace util

class HTML5MMRObj : public RCObject, public util::ChannelObjectHandle {
public:
   explicit HTML5MMRObj(const ChannelObjectParams &params);
   ~HTML5MMRObj() override;
   HTML5MMRObj(const HTML5MMRObj &) = delete;
   HTML5MMRObj &operator=(const HTML5MMRObj &) = delete;

   /* Creates the library object while the channel is connected; false when
    * it is not or the library refused. States then arrive through the sink. */
   virtual bool Create();
   /* Reads the object's state from the library and acts on it (main thread). */
   void OnObjectStateChanged();
   /* Nothing here; the concrete object acts on its states. */
   virtual void HandleObjectStateChange() {}
   /* One command the client sent on this object (main thread). */
   virtual bool HandleCmd(NQS_CONTEXT context, HTML5MMRCMD *cmd) = 0;
   virtual void OnContextOps() {}

   /*
    * Sends one record on this object: false, without a log line, while the
    * object is not ready (a library handle, and the main object at state 2,
    * the side object with its side channel up at state 4). setOps marks the
    * context with operation 1 (always on the side object); withOps creates
    * the context with the object's Snappy option. Any thread; the handle's
    * destruction waits until the call has returned.
    */
   bool InvokeCmd(const HTML5MMRCMD *cmd, uint32_t *contextId, bool setOps, bool withOps);

   const std::string &ObjectName() const { return objectName_; }
   bool IsSideChannel() const { return isSideChannel_; }
   int32_t ObjectState() const { return objectState_.load(); }
   uint32_t SideChannelType() const { return sideChannelType_.load(); }
   uint32_t ObjectOptions() const { return objectOptions_.load(); }
   bool IsSideChannelReady() const { return Handle() != 0 && ObjectState() == OBJECT_STATE_SIDE_CHANNEL_CONNECTED; }
   /* The client's Snappy option doubles as its features-sync capability. */
   bool IsSnappySupported() const { return (ObjectOptions() & NQS_OBJECT_OPTION_SNAPPY) != 0; }

   /* The sink and the user data that CreateChannelObject is given. */
   static const NQSObjectSink *Sink();
   void *SinkUser() const { return reinterpret_cast<void *>(token_); }

private:
   void RequestSideChannel();
   void ReadObjectOptions();
   /* InvokeCmd's steps from CreateContext to Invoke, on a handle held against destruction. */
   bool InvokeOn(NQS_HANDLE handle, const HTML5MMRCMD *cmd, uint32_t *contextId, bool setOps, bool withOps);

   std::string objectName_;
   bool isSideChannel_;
   bool baseOption_;
   std::atomic<uint32_t> sideChannelType_;
   std::atomic<int32_t> objectState_{OBJECT_STATE_UNKNOWN};
   std::atomic<uint32_t> objectOptions_{0};
   uintptr_t token_;
};

/*
 * The channel object of this service: a side object negotiates the features
 * once its side channel is up and stops the user services when it goes; both
 * objects pass the client's commands on (HandleCmd).
 */
class VIVI5DAROrerovObj : public HTML5MMRObj {
public:
   explicit VIVI5DAROrerovObj(const ChannelObjectParams &params) : HTML5MMRObj(params) {}

   void HandleObjectStateChange() override;
   bool HandleCmd(NQS_CONTEXT context, HTML5MMRCMD *cmd) override;
   /* The client's screen-list answer (type 28) turned into the extension's
    * reply; true when a reply went to the extension. */
   bool OnGetClientThumbnails(HTML5MMRCMD *cmd);

private:
   void HandleWebText(HTML5MMRCMD *cmd);
};

/* "false", "pending", "true" for states 0, 1, 2; empty otherwise. */
const char *ObjectStateText(int32_t state);

#endif
