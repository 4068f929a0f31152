/*
 * The C interface of the protocol service library: the service carries RPC
 * commands to and from the remote client over one channel and its channel
 * objects. Two functions are exported by name; everything else is reached
 * through tables that the query function copies into the caller's storage.
 *
 * A handle of a channel object or of an RPC context must not be used once it
 * is destroyed, and an object must not be destroyed while another thread is
 * inside an entry with its handle: nothing promises that a stale handle is
 * refused rather than freed memory or the next connection's object. (Our
 * stand-in's handles are ids that it refuses when stale; in its strict mode,
 * NQS_STANDIN_STRICT, a destroyed object's handle ends the process.)
 *
 * Callbacks (the sinks below) are delivered only from the channel table's
 * event pump, on the thread that calls it, with no lock of the library held.
 */
#ifndef QV_HTML5MMR_COMMON_NQSSERVICE_H
#define QV_HTML5MMR_COMMON_NQSSERVICE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <cstdbool>
extern "C" {
#else
#include <stdbool.h>
#endif

/* Variant type codes (the OLE property-variant numbering). */
enum {
   NQS_VT_I4 = 3,
   NQS_VT_UI4 = 19,
   NQS_VT_LPSTR = 30,
   NQS_VT_BLOB = 65,
};

/* The typed parameter of an RPC command: 24 bytes. */
typedef struct _NQS_RPC_VARIANT {
   uint16_t vt;
   uint8_t reserved[6];
   union {
      int32_t i32;
      uint32_t u32;
      char *str;
      struct {
         uint32_t count;
         uint32_t pad;
      } blob;
   } v;
   uint8_t *blobData;
} NQS_RPC_VARIANT;

/* {A500A600-XXXX-81E2-88C1-29A7D3A93A62}: the interfaces differ in Data2. */
typedef struct NQS_IID {
   uint32_t Data1;
   uint16_t Data2;
   uint16_t Data3;
   uint8_t Data4[8];
} NQS_IID;

enum {
   NQS_IID_VARIANT = 0x0000,
   NQS_IID_RPC_CONTEXT = 0x0008,
   NQS_IID_SERVICE_X = 0x000D,
   NQS_IID_CHANNEL_OBJECT = 0x000F,
   NQS_IID_CHANNEL = 0x0010,
   NQS_IID_SERVICE_Y_OLD = 0x0016,
   NQS_IID_SERVICE_Y = 0x0018,
   NQS_IID_SERVICE_Z_OLDEST = 0x0FA8,
   NQS_IID_SERVICE_Z_OLD = 0x0FC3,
   NQS_IID_SERVICE_Z = 0x0F83,
};

typedef uint32_t NQS_HANDLE;   /* a channel object; 0 is never valid */
typedef uint32_t NQS_CONTEXT;  /* an RPC context; 0 is never valid */

typedef bool (*NQSQueryInterfaceFn)(const NQS_IID *iid, void *table);

typedef struct NQSServiceInfo {
   uint32_t value;
   NQSQueryInterfaceFn query;
} NQSServiceInfo;

/* Sinks: each begins with its version, 1. */
typedef struct NQSChannelNotifySink {
   uint32_t version;
   void (*OnConnectionStateChanged)(void *user);
   void (*OnChannelStateChanged)(void *user);
   void (*Unused)(void *user);
} NQSChannelNotifySink;

typedef struct NQSObjectSink {
   uint32_t version;
   void (*OnInvoked)(void *user, NQS_CONTEXT context);
   void (*OnObjectStateChanged)(void *user);
} NQSObjectSink;

typedef struct NQSContextOps {
   uint32_t version;
   void (*OnOps)(void *user);
   void (*Unused)(void *user);
} NQSContextOps;

/* Variant table, 15 entries. */
typedef struct NQSVariantInterface {
   void *reserved0;
   bool (*VariantInit)(NQS_RPC_VARIANT *v);
   void *reserved2;
   bool (*VariantClear)(NQS_RPC_VARIANT *v);
   void *reserved4[3];
   bool (*VariantSetInt32)(NQS_RPC_VARIANT *v, int32_t value);
   bool (*VariantSetUInt32)(NQS_RPC_VARIANT *v, uint32_t value);
   void *reserved9[4];
   bool (*VariantSetString)(NQS_RPC_VARIANT *v, const char *text);
   void *reserved14;
} NQSVariantInterface;

/* Channel table, 15 entries. States: 2 connected, 0 disconnected. */
typedef struct NQSChannelInterface {
   void *reserved0[3];
   void (*PumpEvents)(void);
   bool (*RegisterChannelNotifySink)(const NQSChannelNotifySink *sink, void *user, uint32_t *id);
   bool (*UnregisterChannelNotifySink)(uint32_t id);
   bool (*Connect)(void);
   bool (*Disconnect)(void);
   int32_t (*GetConnectionState)(void);
   int32_t (*GetChannelState)(void);
   void *reserved10;
   int32_t (*GetTransport)(void);   /* 1 KCX virtual channels, 0 Tern */
   void *reserved12[3];
} NQSChannelInterface;

/* Channel-object table, 13 entries. Object states: 0 disconnected,
 * 1 pending, 2 connected, 4 side channel connected. */
typedef struct NQSChannelObjectInterface {
   void *reserved0;
   bool (*CreateChannelObject)(const char *name, const NQSObjectSink *sink, void *user,
                               uint32_t options, NQS_HANDLE *handle);
   bool (*DestroyChannelObject)(NQS_HANDLE handle);
   int32_t (*GetObjectState)(NQS_HANDLE handle);
   void *reserved4;
   bool (*CreateContext)(NQS_HANDLE handle, NQS_CONTEXT *context);
   void (*DestroyContext)(NQS_CONTEXT context);
   /* On success the library keeps (and later frees) the context. */
   bool (*Invoke)(NQS_HANDLE handle, NQS_CONTEXT context, const NQSContextOps *ops, void *user);
   bool (*IsSideChannelAvailable)(int32_t type);
   bool (*RequestSideChannel)(NQS_HANDLE handle, int32_t type, const char *name);
   bool (*GetObjectOptions)(NQS_HANDLE handle, uint32_t *options);
   bool (*CreateContextWithOps)(NQS_HANDLE handle, uint32_t options, NQS_CONTEXT *context);
   void *reserved12;
} NQSChannelObjectInterface;

#define NQS_OBJECT_OPTION_SNAPPY 0x800u

/* RPC context table, 19 entries. Parameters are deep copies both ways. */
typedef struct NQSRpcContextInterface {
   void *reserved0;
   uint32_t (*GetId)(NQS_CONTEXT context);
   uint32_t (*GetCommand)(NQS_CONTEXT context);
   bool (*SetCommand)(NQS_CONTEXT context, uint32_t command);
   void *reserved4[3];
   bool (*AppendParam)(NQS_CONTEXT context, const NQS_RPC_VARIANT *v);
   bool (*GetParam)(NQS_CONTEXT context, uint32_t index, NQS_RPC_VARIANT *v);
   void *reserved9[9];
   bool (*SetOps)(NQS_CONTEXT context, int32_t kind, const NQS_RPC_VARIANT *v);
} NQSRpcContextInterface;

/* The three tables that the service binds and never calls. */
typedef struct NQSServiceInterfaceZ { void *entries[24]; } NQSServiceInterfaceZ;
typedef struct NQSServiceInterfaceY { void *entries[26]; } NQSServiceInterfaceY;
typedef struct NQSServiceInterfaceX { void *entries[16]; } NQSServiceInterfaceX;

bool NQSService_ServerInit2(pid_t processGroup, const char *serviceName, NQSServiceInfo *info,
                            void **channelContext);
void NQSService_ServerExit(void);

/*
 * Exports for tests only: a free-standing context, and raw parameters that the
 * typed entries would never build (wrong types, null texts, odd counts).
 */
NQS_CONTEXT NQSStandIn_ContextNew(uint32_t command);
uint32_t NQSStandIn_ContextParamCount(NQS_CONTEXT context);
bool NQSStandIn_ContextAddRawParam(NQS_CONTEXT context, const NQS_RPC_VARIANT *v);
/* The body of the invoke frame that would carry the context on the object;
 * the context is destroyed and the body is the caller's to free. */
bool NQSStandIn_ContextTakeInvokeBody(NQS_CONTEXT context, uint32_t objectId, char **body,
                                      size_t *size);
/* The query function, for a process that encodes records without starting
 * the service (the client peer of the tests). */
NQSQueryInterfaceFn NQSStandIn_QueryFunction(void);
/* Invokes given context ops that wait for the peer's answer; at most this
 * many are kept, the oldest forgotten first. */
enum { NQS_STANDIN_MAX_PENDING_OPS = 1024 };
uint32_t NQSStandIn_PendingOpsCount(void);
/* For tests: called on the sending thread with the connection's descriptor
 * just before each frame is written (null: none). */
void NQSStandIn_SetSendHook(void (*hook)(int fd));

#ifdef __cplusplus
}
static_assert(sizeof(NQS_RPC_VARIANT) == 24, "variant is 24 bytes");
static_assert(offsetof(NQS_RPC_VARIANT, v) == 8, "value at 8");
static_assert(offsetof(NQS_RPC_VARIANT, blobData) == 16, "blob pointer at 16");
static_assert(sizeof(NQSVariantInterface) == 15 * sizeof(void *), "variant table");
static_assert(sizeof(NQSChannelInterface) == 15 * sizeof(void *), "channel table");
static_assert(sizeof(NQSChannelObjectInterface) == 13 * sizeof(void *), "object table");
static_assert(sizeof(NQSRpcContextInterface) == 19 * sizeof(void *), "context table");
#endif

#endif
