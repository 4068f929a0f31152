/*
 * A channel object of the client channel: one object of the protocol service
 * library that carries RPC commands. The server channel owns two of them and
 * makes them through its object factory; this is what it needs of them.
 */
#ifndef QV_HTML5MMR_COMMON_HTML5MMROBJ_H
#define QV_HTML5MMR_COMMON_HTML5MMROBJ_H

#include <cstdint>

/* What a channel object is made from. */
struct ChannelObjectParams {
   void *channelContext;
   const char *name;
   bool isSideChannel;
   bool baseOption;            // adds creation option 1
   uint32_t sideChannelType;   // 1 native, 2 tcp
};

class HTML5MMRObj {
public:
   /* Destroys the library object when it still exists. */
   virtual ~HTML5MMRObj() = default;
   /* Creates the library object; false when the library refused. */
   virtual bool Create() = 0;
};

#endif
